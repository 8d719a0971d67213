// The admin page as the owner's browser and other web pages reach it: the
// real adminpage behind a real lighttpd on loopback, in front of the real
// daemon with its cloud stand-in. Requests carry exactly the headers a
// browser sends in each case; what the daemon did is read from its own
// control port.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi/lighttpd_server.h"
#include "daemon/daemon_process_fixture.h"

namespace {

using qn_daemon_test::Command;

const std::string kLoginFailure = R"({"value":"ERR","user":"", "password":""})";

std::string LoggedIn(const std::string& user) { return R"({"value":"YES","user":")" + user + R"(","password":""})"; }

// The user's "@" is sent as %40, as a form sends it.
std::string LoginQuery(const std::string& user, const std::string& password) {
  const size_t at = user.find('@');
  return "action=login&user=" + user.substr(0, at) + "%40" + user.substr(at + 1) + "&password=" + password;
}

class AdminPageWebServerTest : public qn_daemon_test::DaemonProcess {
 protected:
  void SetUp() override {
    DaemonProcess::SetUp();
    if (HasFatalFailure()) return;
    daemon_ = StartDaemon();
    ASSERT_TRUE(WaitForStatus("Online")) << Log();
    web_ = std::make_unique<qn_test::LighttpdServer>(dir / "web", control_port);
    ASSERT_TRUE(web_->Start()) << web_->ErrorLog();
    origin_ = "http://127.0.0.1:" + std::to_string(web_->port());
  }

  std::string Page(const std::string& query, const std::vector<std::string>& headerLines) {
    return web_->Page(query, headerLines);
  }
  std::string OwnHost() const { return "Host: 127.0.0.1:" + std::to_string(web_->port()); }
  std::string User() { return Command(control_port, "login_status"); }

  std::unique_ptr<qn_test::ChildProcess> daemon_;
  std::unique_ptr<qn_test::LighttpdServer> web_;
  std::string origin_;
};

// A page on another site logs the NAS into the attacker's account with
// <img src=".../adminpage?action=login&..." referrerpolicy="no-referrer">:
// the browser sends Sec-Fetch-Site but neither Origin nor Referer.
TEST_F(AdminPageWebServerTest, CrossSiteLoginIsRefusedAndTheSameLoginFromThePageWorks) {
  ASSERT_EQ(Command(control_port, "register\nother@example.org\nother-password"), LoggedIn("other@example.org"));
  ASSERT_TRUE(WaitForStatus("Online")) << Log();

  const std::string crossSite = Page(LoginQuery("demo@example.org", "demo-password"),
                                     {OwnHost(), "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"});
  EXPECT_EQ(crossSite, kLoginFailure) << web_->ErrorLog();
  EXPECT_EQ(User(), LoggedIn("other@example.org"));

  // The admin page's own request, with each kind of same-origin evidence a
  // browser may send; each one changes the user.
  const struct {
    std::string evidence;
    std::string user;
    std::string password;
  } logins[] = {{"Origin: " + origin_, "demo@example.org", "demo-password"},
                {"Referer: " + origin_ + "/admin/index.html", "other@example.org", "other-password"},
                {"Sec-Fetch-Site: same-origin", "demo@example.org", "demo-password"}};
  for (const auto& login : logins) {
    EXPECT_EQ(Page(LoginQuery(login.user, login.password), {OwnHost(), login.evidence}), LoggedIn(login.user))
        << login.evidence;
    EXPECT_EQ(User(), LoggedIn(login.user)) << login.evidence;
  }
}

// DNS rebinding: the attacker's name now resolves to the NAS, so the page's
// requests are same-origin to the browser and name the attacker's host.
TEST_F(AdminPageWebServerTest, RebindingHostIsRefused) {
  const std::string port = std::to_string(web_->port());
  const std::vector<std::string> rebound = {"Host: evil.example:" + port, "Origin: http://evil.example:" + port,
                                            "Sec-Fetch-Site: same-origin"};
  EXPECT_EQ(Page(LoginQuery("other@example.org", "pw"), rebound), kLoginFailure);
  EXPECT_EQ(Page("action=set_name&name=stolen", rebound), R"({"value":"ERR","name":""})");
  EXPECT_EQ(Page("action=get_rf_list", rebound), R"({"value":"ERR", "list":[]})");
  EXPECT_EQ(User(), LoggedIn("demo@example.org"));
  EXPECT_EQ(Command(control_port, "get_name").find("stolen"), std::string::npos);
}

// Scripts and plain HTTP clients send none of the browser's headers: the
// status is still theirs to read, with or without a Host.
TEST_F(AdminPageWebServerTest, StatusWithoutBrowserHeadersStillAnswers) {
  const std::string online = R"({"value":"YES", "stage":"IDLE", "info":{"text" : "Online"},"ready":"YES"})";
  EXPECT_EQ(Page("action=get_status", {OwnHost(), "User-Agent: curl/7.88.1", "Accept: */*"}), online);
  EXPECT_EQ(Page("action=get_status", {}), online);
  // Changing the daemon's state takes a request of the page itself.
  EXPECT_EQ(Page("action=logout", {OwnHost()}), R"({"value":"ERR"})");
  EXPECT_EQ(User(), LoggedIn("demo@example.org"));
}

}  // namespace
