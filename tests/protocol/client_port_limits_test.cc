// The client port against peers that have signed nothing: the request cap
// before an upload is accepted, the process-wide budget of request buffers,
// the read deadlines, the connection caps in all and per address, and a
// connection thread the system refuses. Real TLS and real pings; the limits
// are made small so that each case takes a moment.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <thread>

#include "protocol_fixture.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using qn_test::Bytes;
using qn_test::TlsTestClient;
using qn_test::WaitFor;

constexpr std::uint8_t kGetResources = 0xC1;

class ClientPortLimitsTest : public qn_test::ProtocolFixture {
 protected:
  // Generous everywhere, so each case tightens only what it tests.
  QNTransportSettings Limits() const {
    QNTransportSettings settings = Settings();
    settings.bind_address.clear();  // every loopback address reaches it
    settings.first_request_timeout = 20s;
    settings.frame_timeout = 20s;
    settings.upload_idle_timeout = 20s;
    return settings;
  }

  void StartServer(const QNTransportSettings& settings) {
    server_ = std::make_unique<QNTCPServer>(settings);
    ASSERT_TRUE(server_->Listen(0));
  }

  bool Connect(TlsTestClient& client, const std::string& source = "") {
    TlsTestClient::Options options = ClientOptions();
    options.source_address = source;
    return client.Connect("127.0.0.1", server_->port(), options);
  }

  // A fresh signed ping, from the given loopback address, answered "ok".
  bool PingAnswered(const std::string& source = "") {
    TlsTestClient client;
    if (!Connect(client, source) || !client.Send(qn_test::MakeSignedPing(Ping(2)))) return false;
    const auto reply = client.ReadReply();
    return reply && reply->Text() == "{\"stat\":\"ok\"}";
  }

  std::size_t LinesWith(const std::string& text) const {
    const auto lines = log_.Lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&text](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  // The header of a get-resources request declaring payload bytes.
  static Bytes Declaring(std::uint32_t payload) {
    return qn_test::PrefixedHeader(qn_test::kDbVersion, kGetResources, payload);
  }
};

TEST_F(ClientPortLimitsTest, ARequestBeyondTheRequestCapIsClosedAtItsHeader) {
  QNTransportSettings settings = Limits();
  settings.max_request_size = 4096;
  StartServer(settings);
  TlsTestClient client;
  ASSERT_TRUE(Connect(client));
  ASSERT_TRUE(client.Send(Declaring(4096 - 15 + 1)));
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("exceeds the limit of 4096 bytes"); }));
  EXPECT_EQ(QNTCPConnection::BufferedRequestBytes(), 0u) << "nothing was allocated for it";
  EXPECT_TRUE(PingAnswered());
}

// Each connection may hold a request of up to 48 KiB, but all of them
// together only 64 KiB beyond their first buffers: the third is closed.
TEST_F(ClientPortLimitsTest, TheRequestBufferBudgetIsSharedByAllConnections) {
  QNTransportSettings settings = Limits();
  settings.max_request_size = 48 * 1024;
  settings.request_buffer_budget = 64 * 1024;
  StartServer(settings);
  std::list<TlsTestClient> clients;
  for (int i = 0; i < 2; ++i) {
    TlsTestClient& client = clients.emplace_back();
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(client.Send(Declaring(30 * 1024)));
    ASSERT_TRUE(client.Send(Bytes(4096, '{')));
  }
  ASSERT_TRUE(WaitFor([] { return QNTCPConnection::BufferedRequestBytes() > 32 * 1024; }));
  TlsTestClient& third = clients.emplace_back();
  ASSERT_TRUE(Connect(third));
  ASSERT_TRUE(third.Send(Declaring(30 * 1024)));
  EXPECT_TRUE(third.ServerClosed());
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("would take the request buffers past 65536 bytes"); }));
  EXPECT_TRUE(PingAnswered()) << "a ping needs no more than the first buffer";

  clients.clear();
  EXPECT_TRUE(WaitFor([] { return QNTCPConnection::BufferedRequestBytes() == 0; })) << "given back at the end";
}

TEST_F(ClientPortLimitsTest, ASilentClientIsClosedAfterTheFirstRequestTimeOut) {
  QNTransportSettings settings = Limits();
  settings.first_request_timeout = 300ms;
  StartServer(settings);
  TlsTestClient silent;
  ASSERT_TRUE(Connect(silent));
  EXPECT_TRUE(silent.ServerClosed());
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("no complete request within 300 ms"); }));
  EXPECT_TRUE(WaitFor([&] { return server_->connection_count() == 0; }));
}

// The frame's deadline runs from its first byte: bytes that keep trickling
// in do not extend it.
TEST_F(ClientPortLimitsTest, ATrickledFrameIsClosedAfterTheFrameTimeOut) {
  QNTransportSettings settings = Limits();
  settings.frame_timeout = 400ms;
  StartServer(settings);
  TlsTestClient client;
  ASSERT_TRUE(Connect(client));
  ASSERT_TRUE(client.Send(Declaring(1000)));
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  while (!closed && std::chrono::steady_clock::now() - start < 10s) {
    if (!client.Send(Bytes{'['})) break;
    pollfd entry{client.fd(), POLLIN, 0};
    closed = ::poll(&entry, 1, 100) == 1 && client.ServerClosed();
  }
  EXPECT_TRUE(closed || client.ServerClosed());
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("a request frame not complete within 400 ms"); }));
}

TEST_F(ClientPortLimitsTest, PeersBeyondTheCapsAreTurnedAwayWhileOthersAreServed) {
  QNTransportSettings settings = Limits();
  settings.max_connections_per_address = 2;
  settings.max_client_connections = 3;
  StartServer(settings);
  std::list<TlsTestClient> held;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Connect(held.emplace_back()));
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 2; }));

  TlsTestClient third;
  EXPECT_FALSE(Connect(third) && !third.ServerClosed()) << "over the per-address cap";
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("connections from that address are open (limit 2)"); }));
  EXPECT_TRUE(PingAnswered("127.0.0.2"));
  // The ping's connection leaves the list once the server has closed it.
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 2; }));

  ASSERT_TRUE(Connect(held.emplace_back(), "127.0.0.3"));
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 3; }));
  EXPECT_FALSE(PingAnswered("127.0.0.4")) << "over the cap in all";
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("client connections are open (limit 3)"); }));

  held.clear();
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 0; }));
  EXPECT_TRUE(PingAnswered());
}

// Two addresses try to hold every place, one with idle TLS connections, the
// other with bare TCP ones that never say hello; their connections fill the
// total. Only the unsigned cap's worth get in, and a fresh peer's ping is
// still answered: the oldest connection of the heaviest holder makes room.
TEST_F(ClientPortLimitsTest, AFreshPeerIsServedWhileOthersHoldEveryUnsignedPlace) {
  QNTransportSettings settings = Limits();
  settings.max_client_connections = 8;
  settings.max_unsigned_connections = 4;
  settings.unsigned_drop_start = 4;
  StartServer(settings);
  std::list<TlsTestClient> squatters;
  for (int i = 0; i < 6; ++i) (void)Connect(squatters.emplace_back(), "127.0.0.2");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(squatters.emplace_back().ConnectTcp("127.0.0.1", server_->port(), 10s, "127.0.0.3"));
  }
  // Every one of them admitted or turned away.
  ASSERT_TRUE(WaitFor([&] { return LinesWith("Connection from: ") + LinesWith("Refusing a connection") == 8; }))
      << log_.Text();
  EXPECT_TRUE(log_.Contains("Refusing a connection from 127.0.0.2: 4 unsigned connections are open (limit 4)"));

  EXPECT_TRUE(PingAnswered("127.0.0.1"));
  EXPECT_TRUE(log_.Contains("Closing the oldest unsigned connection of 127.0.0.2"));
  EXPECT_TRUE(squatters.front().ServerClosed()) << "the oldest made room";
}

// A stack no system can give: every connection thread is refused. The
// server turns each connection away, forgets it and goes on accepting.
TEST_F(ClientPortLimitsTest, AConnectionThreadTheSystemRefusesTurnsOnlyThatConnectionAway) {
  QNTransportSettings settings = Limits();
  settings.thread_stack_size = std::size_t{1} << 47;
  StartServer(settings);
  for (int i = 0; i < 2; ++i) {
    TlsTestClient client;
    EXPECT_FALSE(Connect(client) && !client.ServerClosed());
  }
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("Unable to start a connection thread for 127.0.0.1"); }));
  EXPECT_TRUE(WaitFor([&] { return server_->connection_count() == 0; }));
  EXPECT_TRUE(server_->IsActive());
  EXPECT_EQ(QNSSLSocket::RunningReadThreads(), 0);
}

}  // namespace
