// A copy from another server that only its relayed endpoint reaches: the
// source (this process's client-protocol server) holds a relay port at the
// relay stand-in through its relay server connection; the cloud lists a
// local endpoint that refuses, an external one that never answers and the
// relayed one. The ping and the transfer both go through the relay.

#include <gtest/gtest.h>

#include <string>

#include "fakes/relay/relay_server_fake.h"
#include "net/qn_relay_server_connection_handler.h"
#include "protocol/download_fixture.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

const std::string kRelayHost = "127.0.0.3";

class RelayPort : public QNRelayServerConnectionObserver {
 public:
  void relay_port_received(int port) override { port_ = port; }
  void relay_port_failed() override {}
  void relay_server_connection_dropped() override {}
  void relay_server_connection_failed() override {}
  int port() const { return port_; }

 private:
  std::atomic<int> port_{kQNInvalidPort};
};

class RelayedCopyTest : public qn_proto_test::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (HasFatalFailure()) return;
    qn_fake::RelayServerFake::Options options;
    options.tls = Settings();
    options.host = kRelayHost;
    relay_ = std::make_unique<qn_fake::RelayServerFake>(options);
    ASSERT_TRUE(relay_->Start());
    QNRelayServerConnectionSettings settings;
    settings.connection.transport = Settings();
    handler_ = std::make_unique<QNRelayServerConnectionHandler>(kRelayHost, relay_->port(), settings);
    handler_->set_observer(&observer_);
    handler_->set_accepts_clients(true);
    ASSERT_TRUE(handler_->start());
    ASSERT_TRUE(qn_test::WaitFor([&] { return observer_.port() > 0; }));
  }

  void TearDown() override {
    if (manager_) manager_->Stop();
    if (handler_) handler_->stop();
    handler_.reset();
    relay_.reset();
    DownloadTest::TearDown();
  }

  RelayPort observer_;
  std::unique_ptr<qn_fake::RelayServerFake> relay_;
  std::unique_ptr<QNRelayServerConnectionHandler> handler_;
};

TEST_F(RelayedCopyTest, CopyComesThroughTheRelayedEndpoint) {
  qn_proto_test::SilentListener silent;
  StartManager();
  qn_proto_test::Endpoints endpoints = Local(qn_proto_test::ClosedPort());
  endpoints.eip = "127.0.0.1";
  endpoints.eport = silent.port();
  endpoints.rip = kRelayHost;
  endpoints.rport = observer_.port();
  RegisterSource(endpoints);
  ASSERT_TRUE(manager_->download(qn_proto_test::kSourceFileId, "relayed.bin", qn_proto_test::kSourceUuid,
                                 qn_proto_test::kDbVersion));
  const auto copy = downloads_ / "relayed.bin";
  ASSERT_TRUE(qn_test::WaitFor([&] { return std::filesystem::exists(copy); })) << Log();
  EXPECT_EQ(qn_test::ReadFile(copy), content_);
  // The relay saw the ping's connection and the transfer's.
  EXPECT_EQ(relay_->identifications().size(), 2u);
  EXPECT_NE(Log().find("DownloadOperation: starting relay ping"), std::string::npos);
}

}  // namespace
