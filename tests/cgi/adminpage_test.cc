// The admin page CGI program run as the web server runs it: a CGI
// environment, the form input on standard input, and a stand-in control port
// on loopback that records each request and plays the daemon's answer.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "../tools/piped_process.h"
#include "../tools/proc_state.h"
#include "control_port_fake.h"

namespace {

using namespace std::string_literals;

const std::string kHeader = "Content-type: text/plain\r\n\r\n";
const std::string kStatusConnectFailure = R"({"value":"ERR", "info":"CGI connect failure!", "ready":"NO"})";

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

const Env::value_type kSameOrigin{"HTTP_SEC_FETCH_SITE", "same-origin"};

struct PageRun {
  int exit_code = -1;
  std::string out;
};

class AdminPageTest : public ::testing::Test {
 protected:
  // Runs adminpage with `cgi` on top of a clean CGI environment aimed at the
  // stand-in (or at `port`), feeding `body` on standard input.
  PageRun Run(const Env& cgi, const std::string& body = "", int port = -1) {
    Env env = {{"REQUEST_METHOD", std::nullopt}, {"QUERY_STRING", std::nullopt},        {"CONTENT_TYPE", std::nullopt},
               {"CONTENT_LENGTH", std::nullopt}, {"HTTP_ORIGIN", std::nullopt},         {"HTTP_REFERER", std::nullopt},
               {"HTTP_HOST", std::nullopt},      {"HTTP_SEC_FETCH_SITE", std::nullopt}, {"SERVER_NAME", std::nullopt},
               {"SERVER_PORT", std::nullopt}};
    env.emplace_back("QUARNEL_CONTROL_PORT", std::to_string(port < 0 ? daemon_.port() : port));
    for (const auto& entry : cgi) {
      std::erase_if(env, [&](const auto& e) { return e.first == entry.first; });
      env.push_back(entry);
    }
    qn_test::PipedProcess page;
    PageRun run;
    if (!page.Start({{std::string(QN_BIN_DIR) + "/adminpage"}, env, std::nullopt, std::nullopt})) {
      ADD_FAILURE() << "adminpage did not start";
      return run;
    }
    page_pid_ = page.pid();
    EXPECT_TRUE(page.Feed(body));
    EXPECT_TRUE(page.WaitExit());
    run.exit_code = page.exit_code();
    run.out = page.out();
    return run;
  }

  // The admin page's own requests, as a browser sends them; `extra` may
  // take the Sec-Fetch-Site away or change it.
  PageRun Get(const std::string& query, const Env& extra = {}) {
    Env env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, kSameOrigin};
    env.insert(env.end(), extra.begin(), extra.end());
    return Run(env);
  }

  PageRun Post(const std::string& contentType, const std::string& body) {
    return Run({{"REQUEST_METHOD", "POST"},
                {"CONTENT_TYPE", contentType},
                {"CONTENT_LENGTH", std::to_string(body.size())},
                kSameOrigin},
               body);
  }

  // A port with a bound socket that does not listen: connecting is refused.
  int RefusingPort() {
    refusing_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(refusing_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(refusing_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  void TearDown() override {
    if (refusing_ >= 0) ::close(refusing_);
  }

  qn_test::ControlPortFake daemon_;
  std::atomic<pid_t> page_pid_{-1};
  int refusing_ = -1;
};

// Every action: the exact request bytes (NUL included) and the daemon's
// reply passed on unchanged.
struct ActionCase {
  const char* query;
  std::string request;
};

class AdminPageActionTest : public AdminPageTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(AdminPageActionTest, SendsTheRequestAndPassesTheReplyOn) {
  const std::string reply = R"({"value":"OK","echo":")" + std::string(GetParam().query) + "\"}";
  daemon_.SetReply(reply);
  const PageRun run = Get(GetParam().query);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kHeader + reply);
  ASSERT_EQ(daemon_.requests().size(), 1u);
  EXPECT_EQ(daemon_.requests()[0], GetParam().request);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, AdminPageActionTest,
    ::testing::Values(
        ActionCase{"action=login&user=me%40mail.example&password=s3cret", "login\nme@mail.example\ns3cret\0"s},
        ActionCase{"action=logout", "logout\0"s},
        ActionCase{"action=register&user=new&password=pw", "register\nnew\npw\0"s},
        ActionCase{"action=get_status", "get_status\0"s}, ActionCase{"action=login_status", "login_status\0"s},
        ActionCase{"action=get_name", "get_name\0"s}, ActionCase{"action=set_name&name=den", "set_name\nden\0"s},
        ActionCase{"action=get_hostname", "get_hostname\0"s}, ActionCase{"action=get_rf_list", "get_rf_list\0"s},
        ActionCase{"action=edit_rf_list&id=2&path=%2Fnasvol%2FMy+Photos", "edit_rf_list\n2\n/nasvol/My Photos\0"s},
        ActionCase{"action=get_port", "get_port\0"s},
        // The page's word for the port change is not the daemon's.
        ActionCase{"action=set_set&port=20000", "set_port\n20000\0"s},
        // Field order on the wire is the action's, not the form's.
        ActionCase{"password=pw&action=login&user=u", "login\nu\npw\0"s},
        // Present but empty fields are sent as empty lines.
        ActionCase{"action=login&user=&password=", "login\n\n\0"s},
        // Line breaks are removed, the parts joined.
        ActionCase{"action=set_name&name=a%0D%0Ab%0Ac", "set_name\nabc\0"s},
        // Only the first value of a name counts.
        ActionCase{"action=set_name&name=first&name=second&action=logout", "set_name\nfirst\0"s},
        // A '%' without two hex digits stays; %00 ends the value.
        ActionCase{"action=set_name&name=100%25+%zz%4", "set_name\n100% %zz%4\0"s},
        ActionCase{"action=set_name&name=ab%00cd", "set_name\nab\0"s}));

// Requests bigger than the old 1023-byte buffer travel whole.
TEST_F(AdminPageTest, LongFieldsReachTheDaemonWhole) {
  daemon_.SetReply(R"({"value":"OK"})");
  const std::string path = "/nasvol/" + std::string(3000, 'p');
  const PageRun run = Get("action=edit_rf_list&id=1&path=" + path);
  EXPECT_EQ(run.out, kHeader + R"({"value":"OK"})");
  ASSERT_EQ(daemon_.requests().size(), 1u);
  EXPECT_EQ(daemon_.requests()[0], "edit_rf_list\n1\n" + path + "\0"s);
}

TEST_F(AdminPageTest, PostedFormsInBothEncodings) {
  daemon_.SetReply(R"({"value":"OK"})");
  PageRun run = Post("application/x-www-form-urlencoded; charset=UTF-8", "action=login&user=a+b&password=p%26q");
  EXPECT_EQ(run.out, kHeader + R"({"value":"OK"})");

  const std::string body =
      "preamble\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nlogin\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"user\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile bytes\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=user\r\n\r\nme\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\npass\r\nword\r\n"
      "--XyZ--\r\n";
  run = Post("multipart/form-data; boundary=XyZ", body);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kHeader + R"({"value":"OK"})");

  const std::vector<std::string> requests = daemon_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "login\na b\np&q\0"s);
  EXPECT_EQ(requests[1], "login\nme\npassword\0"s);
}

// Input the page refuses gives no form fields at all: no action, no
// request.
TEST_F(AdminPageTest, RefusedInputHasNoFields) {
  const std::string notFound = kHeader + R"({"value":"Action field not found!"})";
  const std::string big = "action=get_port&pad=" + std::string(70 * 1024, 'x');
  EXPECT_EQ(Get(big).out, notFound);
  EXPECT_EQ(Post("application/x-www-form-urlencoded", big).out, notFound);
  // A body shorter than announced, and announced lengths that are no length.
  for (const char* length : {"100", "-5", "12abc", "99999999999999999999999"}) {
    const PageRun run = Run(
        {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", length}},
        "action=get_port");
    EXPECT_EQ(run.out, notFound) << length;
  }
  // No method (run from a shell), another method, another content type, a
  // multipart body without a boundary or cut before its closing delimiter.
  EXPECT_EQ(Run({{"QUERY_STRING", "action=get_port"}}).out, notFound);
  EXPECT_EQ(Run({{"REQUEST_METHOD", "PUT"}, {"QUERY_STRING", "action=get_port"}}).out, notFound);
  EXPECT_EQ(Post("text/plain", "action=get_port").out, notFound);
  EXPECT_EQ(
      Post("multipart/form-data", "--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nget_port\r\n--XyZ--")
          .out,
      notFound);
  EXPECT_EQ(Post("multipart/form-data; boundary=XyZ",
                 "--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nget_port")
                .out,
            notFound);
  EXPECT_TRUE(daemon_.requests().empty());
}

struct ReplyCase {
  const char* query;
  std::string reply;
};

class AdminPageOwnReplyTest : public AdminPageTest, public ::testing::WithParamInterface<ReplyCase> {};

// Replies the page writes without asking the daemon.
TEST_P(AdminPageOwnReplyTest, AnswersWithoutConnecting) {
  const PageRun run = Get(GetParam().query);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kHeader + GetParam().reply);
  EXPECT_TRUE(daemon_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    FieldsAndActions, AdminPageOwnReplyTest,
    ::testing::Values(ReplyCase{"", R"({"value":"Action field not found!"})"},
                      ReplyCase{"user=me", R"({"value":"Action field not found!"})"},
                      ReplyCase{"action=", R"({"value":"Unknown action: "})"},
                      ReplyCase{"action=Login", R"({"value":"Unknown action: Login"})"},
                      ReplyCase{"action=set_port&port=1", R"({"value":"Unknown action: set_port"})"},
                      // HTML escaping only: the quote stays raw.
                      ReplyCase{"action=%3Cb%3E%26%22", R"({"value":"Unknown action: &lt;b&gt;&amp;""})"},
                      ReplyCase{"action=login&user=me", R"({"value":"ERR","user":"","password":""})"},
                      ReplyCase{"action=register&password=pw", R"({"value":"ERR","user":"","password":""})"},
                      ReplyCase{"action=set_name", R"({"value":"ERR","name":""})"},
                      ReplyCase{"action=edit_rf_list&path=/x", R"({"value":"ERR"})"},
                      ReplyCase{"action=edit_rf_list&id=1", R"({"value":"ERR"})"},
                      ReplyCase{"action=set_set", R"({"value":"ERR"})"}));

// The failure reply of each action, byte for byte (blanks included).
struct FailureCase {
  const char* query;
  std::string failure;
};

const FailureCase kFailures[] = {
    {"action=login&user=u&password=p", R"({"value":"ERR","user":"", "password":""})"},
    {"action=logout", R"({"value":"ERR"})"},
    {"action=register&user=u&password=p", R"({"value":"ERR","user":"", "password":""})"},
    {"action=login_status", R"({"value":"ERR","user":"", "password":""})"},
    {"action=get_name", R"({"value":"ERR", "name":""})"},
    {"action=set_name&name=n", R"({"value":"ERR","name":""})"},
    {"action=get_hostname", R"({"value":"ERR", "name":""})"},
    {"action=get_rf_list", R"({"value":"ERR", "list":[]})"},
    {"action=edit_rf_list&id=1&path=/p", R"({"value":"ERR"})"},
    {"action=get_port", R"({"value":"ERR", "port":""})"},
    {"action=set_set&port=1", R"({"value":"ERR"})"},
};

class AdminPageFailureTest : public AdminPageTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AdminPageFailureTest, DaemonNotListening) {
  const PageRun run =
      Run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", GetParam().query}, kSameOrigin}, "", RefusingPort());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kHeader + GetParam().failure);
}

// A daemon that closes without a word did not answer: an error, not an
// empty body.
TEST_P(AdminPageFailureTest, EmptyReply) {
  daemon_.SetHandler([](int, int) {});
  const PageRun run = Get(GetParam().query);
  EXPECT_EQ(run.out, kHeader + GetParam().failure);
  EXPECT_EQ(daemon_.requests().size(), 1u);
}

// A connection reset instead of a reply fails the request.
TEST_P(AdminPageFailureTest, ResetInsteadOfReply) {
  daemon_.SetHandler([](int fd, int) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  });
  const PageRun run = Get(GetParam().query);
  EXPECT_EQ(run.out, kHeader + GetParam().failure);
}

// A page on another site must not drive the daemon through the owner's
// browser.
TEST_P(AdminPageFailureTest, CrossSiteRequestIsRefused) {
  daemon_.SetReply(R"({"value":"OK"})");
  const PageRun run = Get(GetParam().query, {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_ORIGIN", "http://evil.example"}});
  EXPECT_EQ(run.out, kHeader + GetParam().failure);
  EXPECT_TRUE(daemon_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Actions, AdminPageFailureTest, ::testing::ValuesIn(kFailures));

TEST_F(AdminPageTest, StatusFailuresTellTheStepApart) {
  const Env status = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "action=get_status"}};
  EXPECT_EQ(Run(status, "", RefusingPort()).out, kHeader + kStatusConnectFailure);

  daemon_.SetHandler([](int, int) {});
  EXPECT_EQ(Run(status).out, kHeader + R"({"value":"ERR", "info":"Null buffer received!", "ready":"NO"})");

  daemon_.SetHandler([](int fd, int) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  });
  EXPECT_EQ(Run(status).out, kHeader + R"({"value":"ERR", "info":"CGI server action failure!", "ready":"NO"})");
}

// The guard on where a request comes from, for a read-only and a
// state-changing action: a refused request gets the action's failure reply
// and never reaches the daemon.
struct GuardCase {
  const char* name;
  Env headers;  // HTTP_* variables; the rest of the environment is a plain GET
  bool statusAllowed;
  bool loginAllowed;
};

class AdminPageGuardTest : public AdminPageTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(AdminPageGuardTest, OnlyTheAdminPageItselfMayAsk) {
  daemon_.SetReply(R"({"value":"OK"})");
  Env env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "action=get_status"}};
  env.insert(env.end(), GetParam().headers.begin(), GetParam().headers.end());
  EXPECT_EQ(Run(env).out, kHeader + (GetParam().statusAllowed
                                         ? R"({"value":"OK"})"
                                         : R"({"value":"ERR", "info":"CGI server action failure!", "ready":"NO"})"));
  env[1].second = "action=login&user=other%40evil.example&password=pw";
  EXPECT_EQ(Run(env).out,
            kHeader + (GetParam().loginAllowed ? R"({"value":"OK"})" : R"({"value":"ERR","user":"", "password":""})"));
  EXPECT_EQ(daemon_.requests().size(), size_t{GetParam().statusAllowed} + size_t{GetParam().loginAllowed});
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AdminPageGuardTest,
    ::testing::Values(
        // A script or plain HTTP client that sends none of the headers may
        // read, not change.
        GuardCase{"NoHeaders", {}, true, false},
        GuardCase{"HostOnly", {{"HTTP_HOST", "192.168.1.5:8080"}}, true, false},
        GuardCase{
            "EmptyHeaders", {{"HTTP_ORIGIN", ""}, {"HTTP_REFERER", ""}, {"HTTP_SEC_FETCH_SITE", ""}}, true, false},
        // The cross-site no-cors GET of an <img> with no-referrer policy.
        GuardCase{"CrossSiteWithoutOriginOrReferer",
                  {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_SEC_FETCH_SITE", "cross-site"}},
                  false,
                  false},
        GuardCase{"SameSite", {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_SEC_FETCH_SITE", "same-site"}}, false, false},
        GuardCase{
            "FetchSiteOtherCase", {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_SEC_FETCH_SITE", "Same-Origin"}}, false, false},
        // Same-origin evidence: any one of the three.
        GuardCase{"SameOrigin", {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}}, true, true},
        GuardCase{
            "TypedIntoTheAddressBar", {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_SEC_FETCH_SITE", "none"}}, true, true},
        GuardCase{"OriginOfTheHost",
                  {{"HTTP_HOST", "192.168.1.5:8080"}, {"HTTP_ORIGIN", "http://192.168.1.5:8080"}},
                  true,
                  true},
        GuardCase{"RefererOfTheHost",
                  {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_REFERER", "http://192.168.1.5/admin/index.html?x=1"}},
                  true,
                  true},
        GuardCase{
            "OriginWithDefaultPort", {{"HTTP_HOST", "localhost"}, {"HTTP_ORIGIN", "http://LOCALHOST:80"}}, true, true},
        GuardCase{"HttpsOrigin", {{"HTTP_HOST", "127.0.0.1"}, {"HTTP_ORIGIN", "https://127.0.0.1"}}, true, true},
        GuardCase{"Ipv6Host", {{"HTTP_HOST", "[fe80::1]:8080"}, {"HTTP_ORIGIN", "http://[fe80::1]:8080"}}, true, true},
        GuardCase{
            "RefererWithUser", {{"HTTP_HOST", "10.0.0.2"}, {"HTTP_REFERER", "http://user@10.0.0.2/admin"}}, true, true},
        GuardCase{
            "HostWithFinalDot", {{"HTTP_HOST", "localhost.:8080"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}}, true, true},
        // Origin or Referer naming another host.
        GuardCase{
            "ForeignOrigin", {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_ORIGIN", "http://evil.example"}}, false, false},
        GuardCase{"OriginOfAnotherPort",
                  {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_ORIGIN", "http://192.168.1.5:8080"}},
                  false,
                  false},
        GuardCase{"HostOfAnotherPort",
                  {{"HTTP_HOST", "192.168.1.5:8080"}, {"HTTP_ORIGIN", "http://192.168.1.5"}},
                  false,
                  false},
        GuardCase{"NullOrigin", {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_ORIGIN", "null"}}, false, false},
        GuardCase{"HostInTheRefererPath",
                  {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_REFERER", "http://evil.example/192.168.1.5"}},
                  false,
                  false},
        GuardCase{"RefererThatIsNoUrl", {{"HTTP_HOST", "192.168.1.5"}, {"HTTP_REFERER", "192.168.1.5"}}, false, false},
        GuardCase{"ForeignRefererBesideOwnOrigin",
                  {{"HTTP_HOST", "192.168.1.5"},
                   {"HTTP_ORIGIN", "http://192.168.1.5"},
                   {"HTTP_REFERER", "http://evil.example/"}},
                  false,
                  false},
        GuardCase{"SameOriginButForeignOrigin",
                  {{"HTTP_HOST", "192.168.1.5"},
                   {"HTTP_SEC_FETCH_SITE", "same-origin"},
                   {"HTTP_ORIGIN", "http://evil.example"}},
                  false,
                  false},
        // DNS rebinding: the attacker's name resolves to the NAS, so Host,
        // Origin and Sec-Fetch-Site all agree with each other.
        GuardCase{"RebindingHost",
                  {{"HTTP_HOST", "evil.example"},
                   {"HTTP_ORIGIN", "http://evil.example"},
                   {"HTTP_SEC_FETCH_SITE", "same-origin"}},
                  false,
                  false},
        GuardCase{"RebindingHostReadOnly", {{"HTTP_HOST", "evil.example:8080"}}, false, false},
        GuardCase{"LocalhostAsASubdomain",
                  {{"HTTP_HOST", "localhost.evil.example"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}},
                  false,
                  false},
        GuardCase{"AddressAsASubdomain",
                  {{"HTTP_HOST", "127.0.0.1.evil.example"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}},
                  false,
                  false},
        GuardCase{"HostWithUserPart",
                  {{"HTTP_HOST", "192.168.1.5@evil.example"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}},
                  false,
                  false},
        GuardCase{"UnclosedIpv6Host", {{"HTTP_HOST", "[::1"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The machine's own name is the Host of a NAS reached by name, with or
// without the local network's domain.
TEST_F(AdminPageTest, TheMachinesOwnNameIsAnAllowedHost) {
  char own[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(own, sizeof(own) - 1), 0);
  const std::string name = std::string(own).substr(0, std::string(own).find('.'));
  ASSERT_NE(name, "localhost") << "the test needs a machine with a name of its own";
  daemon_.SetReply(R"({"value":"OK"})");
  for (const std::string& host : {std::string(own), name, name + ".local:8080", name + ".fritz.box."}) {
    EXPECT_EQ(Get("action=set_name&name=den", {{"HTTP_HOST", host}}).out, kHeader + R"({"value":"OK"})") << host;
  }
  EXPECT_EQ(Get("action=set_name&name=den", {{"HTTP_HOST", name + "x.local"}}).out,
            kHeader + R"({"value":"ERR","name":""})");
  EXPECT_EQ(Get("action=set_name&name=den", {{"HTTP_HOST", "x" + name}}).out, kHeader + R"({"value":"ERR","name":""})");
  EXPECT_EQ(daemon_.requests().size(), 4u);
}

// The daemon writes its reply in one write, but the page must not depend on
// it arriving in one piece, nor on it fitting 1023 bytes.
TEST_F(AdminPageTest, ReadsTheWholeReply) {
  std::string list = R"({"value":"OK","list":[)";
  for (int i = 0; i < 60; ++i)
    list += R"({"id":)" + std::to_string(i) + R"(,"path":"/nasvol/md0/folder )" + std::to_string(i) + "\"},";
  list.back() = ']';
  list += '}';
  ASSERT_GT(list.size(), 1500u);
  daemon_.SetReply(list);
  EXPECT_EQ(Get("action=get_rf_list").out, kHeader + list);

  // The second half is written only once the page has read the first and
  // waits in its receive again.
  const std::string first = R"({"value":"OK", "info":"Scanning", )";
  const std::string second = R"("ready":"NO"})";
  daemon_.SetHandler([&](int fd, int clientPort) {
    ASSERT_TRUE(qn_test::ControlPortFake::WriteAll(fd, first));
    sockaddr_in self{};
    socklen_t length = sizeof(self);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    const int serverPort = ntohs(self.sin_port);
    EXPECT_TRUE(qn_test::WaitFor([&] {
      int unacknowledged = -1;
      ::ioctl(fd, SIOCOUTQ, &unacknowledged);
      return unacknowledged == 0 && qn_test::ReceiveQueue("/proc/net/tcp", clientPort, serverPort) == 0 &&
             qn_test::BlockedSyscall(page_pid_) == SYS_recvfrom;
    }));
    qn_test::ControlPortFake::WriteAll(fd, second);
  });
  EXPECT_EQ(Get("action=get_status").out, kHeader + first + second);
}

// A reply past the bound fails whole rather than travelling cut.
TEST_F(AdminPageTest, OversizedReplyFails) {
  daemon_.SetReply(R"({"value":"OK","list":[")" + std::string(70 * 1024, 'x') + "\"]}");
  EXPECT_EQ(Get("action=get_rf_list").out, kHeader + R"({"value":"ERR", "list":[]})");
}

// The daemon's refusals are passed on unread, and a NUL in a reply ends it.
TEST_F(AdminPageTest, PassesAnyReplyOn) {
  daemon_.SetReply(R"({"value":"NO"})");
  EXPECT_EQ(Get("action=login&user=u&password=p").out, kHeader + R"({"value":"NO"})");
  daemon_.SetReply("{\"value\":\"OK\"}\0trailing"s);
  EXPECT_EQ(Get("action=get_port").out, kHeader + R"({"value":"OK"})");
}

}  // namespace
