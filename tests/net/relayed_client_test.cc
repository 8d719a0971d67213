// Clients reached through a relay server, end to end: a test client connects
// to the port the relay stand-in granted, the relay announces it, the
// server's relay connection opens the identified connection, and the
// client-protocol dispatcher serves it. Real library, real TLS on loopback,
// the cloud stand-in: the answers through the relay are those of a direct
// connection, and stopping the relay connection ends a transfer in progress
// at once.

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>

#include "fakes/relay/relay_server_fake.h"
#include "net/qn_relay_server_connection_handler.h"
#include "protocol/library_protocol_fixture.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using qn_proto_test::Bytes;
using qn_test::WaitFor;

constexpr std::int64_t kFileId = 5150;
constexpr std::int64_t kLargeFileId = 5151;
constexpr std::size_t kChunk = 131072;
const std::string kRelayHost = "127.0.0.3";
// Long enough that only a prompt stop, not a time-out, can end a transfer
// within the test's bounds.
constexpr auto kLongTimeout = 5min;

class PortOnly : public QNRelayServerConnectionObserver {
 public:
  void relay_port_received(int port) override { port_ = port; }
  void relay_port_failed() override {}
  void relay_server_connection_dropped() override {}
  void relay_server_connection_failed() override {}
  int port() const { return port_; }

 private:
  std::atomic<int> port_{kQNInvalidPort};
};

class RelayedClientTest : public qn_proto_test::LibraryProtocolTest {
 protected:
  void SetUp() override {
    LibraryProtocolTest::SetUp();
    content_.resize(3 * kChunk + 77);
    std::mt19937 random(7);
    for (auto& byte : content_) byte = static_cast<std::uint8_t>(random());
    AddFile(kFileId, "clip.bin", std::string(content_.begin(), content_.end()));

    QNTransportSettings transport = Settings();
    transport.io_timeout = kLongTimeout;
    qn_fake::RelayServerFake::Options options;
    options.tls = transport;
    options.host = kRelayHost;
    relay_ = std::make_unique<qn_fake::RelayServerFake>(options);
    ASSERT_TRUE(relay_->Start());

    QNRelayServerConnectionSettings settings;
    settings.connection.transport = transport;
    settings.connection.transport.ca_file = certs_.ca.string();
    handler_ = std::make_unique<QNRelayServerConnectionHandler>(kRelayHost, relay_->port(), settings);
    handler_->set_observer(&observer_);
    handler_->set_accepts_clients(true);
    ASSERT_TRUE(handler_->start());
    ASSERT_TRUE(WaitFor([&] { return observer_.port() > 0; }));
    ASSERT_EQ(observer_.port(), relay_->relay_port());
  }

  void TearDown() override {
    if (handler_) handler_->stop();
    handler_.reset();
    relay_.reset();
    LibraryProtocolTest::TearDown();
  }

  void AddFile(std::int64_t id, const std::string& name, const std::string& content) {
    const auto path = library_ / name;
    qn_test::WriteFile(path, content);
    AddResource(id, 1, path.string(), "f", 4, static_cast<std::int64_t>(content.size()));
  }

  std::unique_ptr<qn_test::TlsTestClient> ConnectRelayed() {
    auto client = std::make_unique<qn_test::TlsTestClient>();
    qn_test::TlsTestClient::Options options;
    options.ca_file = certs_.ca.string();
    EXPECT_TRUE(client->Connect(kRelayHost, relay_->relay_port(), options));
    return client;
  }

  Transfer Download(qn_test::TlsTestClient& client) {
    EXPECT_TRUE(client.Send(qn_proto_test::GetFileRequest(kFileId, 0)));
    return ReadTransfer(client, 0xC4, 0xC5);
  }

  Bytes content_;
  PortOnly observer_;
  std::unique_ptr<qn_fake::RelayServerFake> relay_;
  std::unique_ptr<QNRelayServerConnectionHandler> handler_;
};

TEST_F(RelayedClientTest, SignedPingThroughTheRelayIsAnsweredAsDirectly) {
  // No connection manager is registered: no uuid enters the signatures.
  const Bytes ping = qn_test::MakeSignedPing(
      {qn_proto_test::kDbVersion, qn_proto_test::kAndroid, qn_proto_test::kTokenAndroid, "", ""});
  auto direct = Connect();
  auto relayed = ConnectRelayed();
  ASSERT_TRUE(direct->Send(ping));
  ASSERT_TRUE(relayed->Send(ping));
  const auto directReply = direct->ReadReply();
  const auto relayedReply = relayed->ReadReply();
  ASSERT_TRUE(directReply);
  ASSERT_TRUE(relayedReply);
  EXPECT_EQ(relayedReply->type, 0xC0);
  EXPECT_EQ(relayedReply->Text(), "{\"stat\":\"ok\"}");
  EXPECT_TRUE(qn_test::VerifyJsonReply(*relayedReply, qn_proto_test::kTokenTolvane, "", ""));
  EXPECT_EQ(relayedReply->payload, directReply->payload);
  EXPECT_EQ(relayedReply->signature, directReply->signature);
  EXPECT_TRUE(relayed->ServerClosed());
  EXPECT_EQ(relay_->identifications().size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return handler_->client_count() == 0; })) << "the ended client leaves the list";
}

TEST_F(RelayedClientTest, FileDownloadThroughTheRelayIsByteIdentical) {
  auto direct = Connect();
  auto relayed = ConnectRelayed();
  const Transfer directTransfer = Download(*direct);
  const Transfer relayedTransfer = Download(*relayed);
  ASSERT_TRUE(relayedTransfer.details);
  EXPECT_EQ(relayedTransfer.data, content_);
  EXPECT_EQ(relayedTransfer.data, directTransfer.data);
  EXPECT_EQ(relayedTransfer.chunks, directTransfer.chunks);
  EXPECT_EQ(relayedTransfer.details->payload, directTransfer.details->payload);
  EXPECT_EQ(relayedTransfer.details_signature, directTransfer.details_signature);
  EXPECT_FALSE(relayedTransfer.error);
  EXPECT_TRUE(relayedTransfer.closed);
}

TEST_F(RelayedClientTest, StopReturnsPromptlyWhileARelayedClientIsServed) {
  // Far more than the socket buffers on the way can hold: the server is
  // still writing when the client stops reading.
  AddFile(kLargeFileId, "large.bin", std::string(384 * kChunk, 'L'));
  auto client = ConnectRelayed();
  ASSERT_TRUE(client->Send(qn_proto_test::GetFileRequest(kLargeFileId, 0)));
  const auto details = ReadFrame(*client);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->type, 0xC4);
  ASSERT_TRUE(ReadSignature(*client));
  const auto chunk = ReadFrame(*client);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->payload.size(), kChunk);
  ASSERT_EQ(handler_->client_count(), 1u);

  auto stopping = std::async(std::launch::async, [&] { handler_->stop(); });
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "stop waited for the transfer";
  EXPECT_EQ(handler_->client_count(), 0u) << "the relayed connection was closed and has left the list";
}

}  // namespace
