// The helper programs' socket server and workers, in-process around a
// recording helper, on a socket in a temporary folder.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qn_process_helper_socket.h"
#include "common/qn_service_registry.h"
#include "helpers/helper_program.h"
#include "helpers/qn_abstract_helper.h"
#include "helpers/qn_process_socket_server.h"
#include "helpers/qn_process_worker.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace qn_helpers_test {
namespace {

// Answers "<length>:<payload>"; a payload "slow" waits until released.
class EchoHelper : public QNAbstractHelper {
 public:
  bool InitHelper() override { return true; }
  bool ProcessCommand(const std::shared_ptr<unsigned char>& data, unsigned int length,
                      std::shared_ptr<QNProcessHelperSocket> connection) override {
    const std::string payload(reinterpret_cast<const char*>(data.get()), length);
    if (payload == "slow") {
      ++slowStarted;
      qn_test::WaitFor([&] { return releaseSlow.load(); });
    }
    const std::string reply = std::to_string(length) + ":" + payload;
    if (connection->IsValid()) {
      (void)connection->Send(reinterpret_cast<const unsigned char*>(reply.data()), static_cast<unsigned>(reply.size()));
    }
    return true;
  }
  std::atomic<int> slowStarted{0};
  std::atomic<bool> releaseSlow{false};
};

class SocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<QNProcessHelperSocketServerService>(path_, helper_);
    QNServiceRegistry::RegisterService(QNProcessHelperSocketServerService::kName, server_);
    ASSERT_TRUE(server_->InitHelper());
    acceptLoop_ = std::thread([this] { server_->StartServer(); });
    // The probe's worker must have come and gone before a test counts
    // workers: a probe still in the accept queue would be counted later.
    std::shared_ptr<QNProcessHelperSocket> probe;
    ASSERT_TRUE(qn_test::WaitFor([&] { return (probe = Connect()) != nullptr; }));
    ASSERT_TRUE(qn_test::WaitFor([&] { return server_->WorkerCount() == 1; }));
    probe->Close();
    probe.reset();
    ASSERT_TRUE(qn_test::WaitFor([&] { return server_->WorkerCount() == 0; }));
  }
  void TearDown() override {
    server_->RequestStop(SIGTERM);
    if (acceptLoop_.joinable()) acceptLoop_.join();
    server_->StopServer();
    QNServiceRegistry::RemoveService(QNProcessHelperSocketServerService::kName);
  }

  std::shared_ptr<QNProcessHelperSocket> Connect() {
    auto socket = std::make_shared<QNProcessHelperSocket>(path_);
    return socket->ConnectToServer() ? socket : nullptr;
  }

  qn_test::LogCapture log_;
  qn_test::TempDir dir_;
  std::string path_ = (dir_ / "qnTestProcesssSocket").string();
  std::shared_ptr<EchoHelper> helper_ = std::make_shared<EchoHelper>();
  std::shared_ptr<QNProcessHelperSocketServerService> server_;
  std::thread acceptLoop_;
};

TEST_F(SocketServerTest, WorkersComeAndGoWithTheirConnections) {
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Exchange(*first, "a"), "1:a");
  EXPECT_EQ(Exchange(*second, "bc"), "2:bc");
  EXPECT_EQ(server_->WorkerCount(), 2U);
  EXPECT_TRUE(log_.Contains("Add Worker - count: 2"));

  first->Close();
  ASSERT_TRUE(qn_test::WaitFor([&] { return server_->WorkerCount() == 1; }));
  EXPECT_TRUE(log_.Contains("Remove Worker - count: 1"));
  // Ids count up and are never reused: SetUp's probe was worker 0, the two
  // above are 1 (gone now) and 2, and the next connection is worker 3.
  EXPECT_EQ(server_->RemoveWorker(1), nullptr);
  auto third = Connect();
  ASSERT_TRUE(third);
  EXPECT_EQ(Exchange(*third, "x"), "1:x");
  auto removed = server_->RemoveWorker(3);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->id(), 3);
  removed->Stop();
}

TEST_F(SocketServerTest, AnEmptyFrameIsHandedToTheHelperAndRequestsAreAnsweredInOrder) {
  auto socket = Connect();
  ASSERT_TRUE(socket);
  EXPECT_EQ(Exchange(*socket, ""), "0:");
  // Three frames at once: each reply comes after the one before.
  for (const std::string request : {"one", "two", "three"}) {
    ASSERT_TRUE(socket->Send(reinterpret_cast<const unsigned char*>(request.data()), request.size()));
  }
  for (const std::string expected : {"3:one", "3:two", "5:three"}) {
    std::shared_ptr<unsigned char> reply;
    const int length = socket->Receive(reply);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.get()), length), expected);
  }
}

TEST_F(SocketServerTest, StopClosesEveryConnectionAndWaitsForEveryWorker) {
  std::vector<std::shared_ptr<QNProcessHelperSocket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back());
    ASSERT_EQ(Exchange(*clients.back(), "hi"), "2:hi");
  }
  // A fourth connection ends by itself just before the stop: its detached
  // thread must be waited for too.
  auto leaving = Connect();
  ASSERT_TRUE(leaving);
  ASSERT_EQ(Exchange(*leaving, "bye"), "3:bye");
  leaving->Close();

  server_->RequestStop(SIGTERM);
  acceptLoop_.join();
  EXPECT_EQ(server_->stop_signal(), SIGTERM);
  server_->StopServer();
  EXPECT_EQ(server_->WorkerCount(), 0U);
  for (auto& client : clients) EXPECT_FALSE(Exchange(*client, "again").has_value());
  EXPECT_EQ(Connect(), nullptr);
}

TEST_F(SocketServerTest, AStopDuringARequestLetsTheRequestFinishWithoutAReply) {
  auto socket = Connect();
  ASSERT_TRUE(socket);
  const std::string request = "slow";
  ASSERT_TRUE(socket->Send(reinterpret_cast<const unsigned char*>(request.data()), request.size()));
  ASSERT_TRUE(qn_test::WaitFor([&] { return helper_->slowStarted.load() == 1; }));
  server_->RequestStop(SIGINT);
  acceptLoop_.join();
  std::thread stopper([&] { server_->StopServer(); });
  // The stop has shut the worker's connection down before the request ends.
  EXPECT_TRUE(qn_test::WaitFor([&] {
    pollfd watched{socket->m_sock(), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP)) != 0;
  }));
  helper_->releaseSlow = true;
  stopper.join();
  std::shared_ptr<unsigned char> reply;
  EXPECT_LT(socket->Receive(reply), 0);
  // The reply was skipped because the program stops: no error.
  for (const std::string& line : log_.Lines()) {
    EXPECT_FALSE(line.rfind("ERROR", 0) == 0 && line.find("Send to") != std::string::npos) << line;
  }
  EXPECT_TRUE(log_.Contains("skipped: the socket was shut down")) << log_.Text();
}

TEST_F(SocketServerTest, OnlyTheFirstStopSignalIsRecorded) {
  server_->RequestStop(SIGQUIT);
  server_->RequestStop(SIGTERM);
  acceptLoop_.join();
  EXPECT_EQ(server_->stop_signal(), SIGQUIT);
}

}  // namespace
}  // namespace qn_helpers_test
