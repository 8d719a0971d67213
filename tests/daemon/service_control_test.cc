#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_service_control.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// One client connection to the control port.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  // The local port of the connection.
  int port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  // True when the daemon has sent something or closed the connection.
  bool Answered() const {
    char byte;
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Everything the daemon writes until it closes the connection.
  std::string ReadAll() {
    std::string reply;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd_, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, size_t(got));
    return reply;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    QNServiceRegistry::RegisterService(kQNDaemonServiceName, daemon);
    ASSERT_TRUE(control->Listen(0));
  }
  void TearDown() override {
    control->Stop();
    QNServiceRegistry::RemoveService(kQNDaemonServiceName);
  }
  std::string Ask(const std::string& request) {
    Client client(control->port());
    client.Send(request);
    return client.ReadAll();
  }

  std::shared_ptr<QNDaemon> daemon = std::make_shared<QNDaemon>();
  // The read time-out is long enough for a test that writes a request in
  // parts on a loaded machine, and short enough to wait out where a test
  // needs it to pass.
  std::shared_ptr<QNServiceControl> control =
      std::make_shared<QNServiceControl>(QNServiceControl::Limits{1024, 1500ms});
};

const std::string kOfflineStatus =
    "{\"value\":\"YES\", \"stage\":\"IDLE\", \"info\":{\"text\" : \"Offline\"},\"ready\":\"YES\"}";

TEST_F(ServiceControl, StatusOfAStoppedDaemonHasTheExactLayout) {
  daemon->Stop();  // before any Run: returns at once
  EXPECT_EQ(Ask(std::string("get_status") + '\0'), kOfflineStatus);
}

// The bytes the kernel holds for the daemon's end of a loopback connection
// that it has not read yet, from /proc/net/tcp; empty while the connection
// is not listed.
std::optional<unsigned long> UnreadByTheDaemon(int daemonPort, int clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == daemonPort &&
        std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == clientPort) {
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

TEST_F(ServiceControl, RequestInSeveralWritesIsOneRequest) {
  daemon->Stop();
  Client client(control->port());
  client.Send("get_sta");
  // The first part is read on its own, and answers nothing yet.
  ASSERT_TRUE(qn_test::WaitFor([&] { return UnreadByTheDaemon(control->port(), client.port()) == 0ul; }));
  EXPECT_FALSE(client.Answered());
  client.Send(std::string("tus") + '\0');
  EXPECT_EQ(client.ReadAll(), kOfflineStatus);
}

TEST_F(ServiceControl, NulInsideAReadDoesNotEndTheRequest) {
  daemon->Stop();
  // The command word is the text before the first line feed: "get_status"
  // followed by a NUL and more bytes is no longer that word.
  EXPECT_EQ(Ask(std::string("get_status") + '\0' + "more" + '\0'), "{\"value\":\"ERR\"}");
}

struct UnknownCase {
  std::string request;
};

TEST_F(ServiceControl, UnknownWordsAnswerErrAndLogOnlyTheWord) {
  qn_test::LogCapture capture;
  for (const std::string word : {"GET_STATUS", "Login\nuser@example.org\nsecret-password", "", "status"}) {
    EXPECT_EQ(Ask(word + '\0'), "{\"value\":\"ERR\"}") << word;
  }
  EXPECT_TRUE(capture.Contains("unknown service command: \"Login\""));
  EXPECT_FALSE(capture.Contains("secret-password"));
}

TEST_F(ServiceControl, ClientThatClosesEarlyGetsNothingAndThePortServesOn) {
  daemon->Stop();
  {
    Client silent(control->port());
    ASSERT_TRUE(silent.connected());
  }
  {
    Client partial(control->port());
    partial.Send("get_status");  // no NUL, then close
  }
  EXPECT_EQ(Ask(std::string("get_status") + '\0'), kOfflineStatus);
}

TEST_F(ServiceControl, ClientWithoutNulIsDroppedAfterTheTimeOut) {
  daemon->Stop();
  Client stuck(control->port());
  stuck.Send("get_status");
  EXPECT_EQ(stuck.ReadAll(), "") << "dropped without a reply";
  EXPECT_EQ(Ask(std::string("get_status") + '\0'), kOfflineStatus);
}

TEST_F(ServiceControl, OversizedRequestIsDropped) {
  daemon->Stop();
  Client big(control->port());
  big.Send(std::string(4096, 'x'));
  EXPECT_EQ(big.ReadAll(), "");
  EXPECT_EQ(Ask(std::string("get_status") + '\0'), kOfflineStatus);
}

TEST_F(ServiceControl, QuitClosesWithoutReplyAndStatusStillAnswers) {
  EXPECT_EQ(Ask(std::string("quit") + '\0'), "");
  EXPECT_EQ(Ask(std::string("get_status") + '\0'), kOfflineStatus);
}

TEST(ServiceControlLifecycle, StopOfANeverOpenedPortDoesNothingAndStopIsRepeatable) {
  QNServiceControl control;
  control.Stop();
  ASSERT_TRUE(control.Listen(0));
  EXPECT_TRUE(control.IsRunning());
  control.Stop();
  control.Stop();
  EXPECT_FALSE(control.IsRunning());
}

TEST(ServiceControlLifecycle, BusyPortFailsToListen) {
  QNServiceControl first;
  ASSERT_TRUE(first.Listen(0));
  QNServiceControl second;
  qn_test::LogCapture capture;
  EXPECT_FALSE(second.Listen(first.port()));
  EXPECT_TRUE(capture.Contains("Couldn't bind socket on port"));
  EXPECT_FALSE(second.IsRunning());
}

}  // namespace
