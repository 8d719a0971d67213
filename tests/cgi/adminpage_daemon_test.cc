// The admin page against the daemon's real control port (no account,
// settings or connection manager registered): the two ends agree on the
// framing and the page passes the daemon's replies on as they are.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "../tools/piped_process.h"
#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_service_control.h"

namespace {

using namespace std::chrono_literals;

// Runs the built adminpage program as a child process against a control port opened inside the
// test process, and compares the reply bodies byte for byte. SetUp registers the daemon and then
// listens; Page hands the port number to the child through its environment and strips the CGI
// header from what comes back.
class AdminPageDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QNServiceRegistry::RegisterService(kQNDaemonServiceName, daemon_);
    daemon_->Stop();  // offline: nothing to start
    // Port 0 lets the system pick a free port, so Page has to ask control_ for the number.
    ASSERT_TRUE(control_->Listen(0));
  }
  void TearDown() override {
    control_->Stop();
    QNServiceRegistry::RemoveService(kQNDaemonServiceName);
  }

  std::string Page(const std::string& query) {
    const qn_test::PipedRun run = qn_test::RunPiped({{std::string(QN_BIN_DIR) + "/adminpage"},
                                                     {{"REQUEST_METHOD", "GET"},
                                                      {"QUERY_STRING", query},
                                                      {"HTTP_ORIGIN", std::nullopt},
                                                      {"HTTP_REFERER", std::nullopt},
                                                      {"HTTP_SEC_FETCH_SITE", "same-origin"},
                                                      {"QUARNEL_CONTROL_PORT", std::to_string(control_->port())}},
                                                     std::nullopt,
                                                     std::nullopt});
    // EXPECT, not ASSERT: a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(run.exit_code, 0);
    const std::string header = "Content-type: text/plain\r\n\r\n";
    EXPECT_EQ(run.out.substr(0, header.size()), header);
    // substr throws when its start lies past the end; with the minimum, output of 10 bytes gives
    // an empty body and a failed comparison instead.
    return run.out.substr(std::min(header.size(), run.out.size()));
  }

  std::shared_ptr<QNDaemon> daemon_ = std::make_shared<QNDaemon>();
  std::shared_ptr<QNServiceControl> control_ =
      std::make_shared<QNServiceControl>(QNServiceControl::Limits{64 * 1024, 2s});
};

// The page's own failure replies say ERR, so the NO for get_port can only have come through the
// port.
TEST_F(AdminPageDaemonTest, RepliesOfTheRealControlPort) {
  EXPECT_EQ(Page("action=get_status"), R"({"value":"YES", "stage":"IDLE", "info":{"text" : "Offline"},"ready":"YES"})");
  EXPECT_EQ(Page("action=login_status"), R"({"value":"NO","user":"","password":""})");
  EXPECT_EQ(Page("action=get_port"), R"({"value":"NO"})");
  EXPECT_EQ(Page("action=logout"), R"({"value":"YES"})");
  // The last byte is kept out of the call and stays zero, so even a cut name is terminated.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(Page("action=get_hostname"), std::string(R"({"value":"YES","name":")") + host + "\"}");
}

}  // namespace
