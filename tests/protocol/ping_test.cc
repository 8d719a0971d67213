// Ping over real TLS against the client-protocol server: signed replies,
// error replies, splits, unknown types, oversized frames, and the server's
// connection list.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "daemon/qn_service_settings.h"
#include "protocol_fixture.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using qn_test::Bytes;
using qn_test::TlsTestClient;
using qn_test::WaitFor;

// Talks to a running server as a TLS client and checks what comes back for good, spoiled, split,
// doubled, unserved and oversized messages, then how connections enter and leave the server's
// list. SetUp starts the server, and Exchange makes one complete round: connect, send, read the
// reply, and note in closed_ whether the server then closed. Tests that need a connection held
// open or bytes sent in pieces use the client directly. Server and clients share one process, so
// server state and log lines that may lag behind the client's view are polled with WaitFor.
class PingTest : public qn_test::ProtocolFixture {
 protected:
  void SetUp() override {
    ProtocolFixture::SetUp();
    StartServer();
  }
  bool Connect(TlsTestClient& client) { return client.Connect("127.0.0.1", server_->port(), ClientOptions()); }
  // Returns nothing when connecting, sending or reading fails. After a failed connect or send
  // closed_ keeps its old value, so it means something only once a reply was read.
  std::optional<qn_test::Reply> Exchange(const Bytes& request) {
    TlsTestClient client;
    if (!Connect(client) || !client.Send(request)) return std::nullopt;
    auto reply = client.ReadReply();
    closed_ = client.ServerClosed();
    return reply;
  }
  bool closed_ = false;
};

TEST_F(PingTest, SignedPingGetsASignedOkReplyAndTheConnectionCloses) {
  auto reply = Exchange(qn_test::MakeSignedPing(Ping(2)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 0xC0);
  EXPECT_EQ(reply->Text(), "{\"stat\":\"ok\"}");
  // 27 bytes: one for the type, four for the length, one each for client type and version, and 20
  // for the HMAC. That puts the client type at index 5.
  EXPECT_EQ(reply->signature.size(), 27u);
  EXPECT_EQ(reply->signature[5], 1) << "the server signs as client type 1";
  EXPECT_TRUE(qn_test::VerifyJsonReply(*reply, qn_test::kTokenTolvane, qn_test::kServerUuid, ""));
  EXPECT_TRUE(closed_);
  EXPECT_TRUE(log_.Contains("Processing ping request"));
  // This line is written around the time the reply goes out, so the client may get here first;
  // hence the wait.
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("Replied to ping request"); }));
}

TEST_F(PingTest, WithoutConnectionManagerNoUuidEntersEitherBase) {
  RemoveConnectionManager();
  auto ping = Ping(3);
  // Both directions are covered: the ping is signed with an empty uuid, and the reply below is
  // verified with one.
  ping.uuid.clear();
  auto reply = Exchange(qn_test::MakeSignedPing(ping));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 0xC0);
  EXPECT_TRUE(qn_test::VerifyJsonReply(*reply, qn_test::kTokenTolvane, "", ""));
}

struct RefusedCase {
  const char* name;
  // Either changes the ping's fields, which are then signed as changed, or fills the bytes with a
  // finished message that is sent as it is.
  void (*spoil)(qn_test::PingRequest&, Bytes&);
  std::uint8_t code;
};

class PingRefusedTest : public PingTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PingRefusedTest, AnsweredWithTheBinaryErrorAndClosed) {
  auto ping = Ping(2);
  Bytes bytes;
  GetParam().spoil(ping, bytes);
  // Empty bytes mean that the case only changed fields, so the signature is made now and matches
  // them.
  if (bytes.empty()) bytes = qn_test::MakeSignedPing(ping);
  auto reply = Exchange(bytes);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->IsBinaryError());
  EXPECT_EQ(reply->payload, Bytes{GetParam().code});
  // The binary error is a single code byte and carries no signature.
  EXPECT_TRUE(reply->signature.empty());
  EXPECT_TRUE(closed_);
}

// Overwrites one byte after signing, so the HMAC no longer fits the message. In the 42 bytes, 16
// to 19 hold the signature's length, 20 the client type, 21 the client version, and 41 is the last
// byte of the HMAC.
Bytes WithSignatureByte(const qn_test::PingRequest& ping, std::size_t offset, std::uint8_t value) {
  Bytes bytes = qn_test::MakeSignedPing(ping);
  bytes[offset] = value;
  return bytes;
}

// Code 109 covers whatever is wrong with the signature, and 107 a correctly signed ping with
// another database version. The names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Refused, PingRefusedTest,
    ::testing::Values(
        RefusedCase{"wrong_hmac",
                    [](qn_test::PingRequest& p, Bytes& b) {
                      // XOR with a non-zero value gives a byte that differs from the right one,
                      // whatever that was.
                      b = WithSignatureByte(p, 41, 0x5A ^ qn_test::MakeSignedPing(p)[41]);
                    },
                    109},
        RefusedCase{"wrong_token", [](qn_test::PingRequest& p, Bytes&) { p.token = qn_test::kTokeniPad; }, 109},
        RefusedCase{"salted_ping", [](qn_test::PingRequest& p, Bytes&) { p.salt = qn_test::kDefaultSalt; }, 109},
        RefusedCase{"client_type_0_with_empty_key",
                    [](qn_test::PingRequest& p, Bytes&) {
                      // A client type without a token must be refused outright. If the lookup
                      // merely yielded an empty key, a ping signed with an empty key would pass.
                      // Types 10 and 4 below check the same.
                      p.client_type = 0;
                      p.token.clear();
                    },
                    109},
        RefusedCase{"client_type_10",
                    [](qn_test::PingRequest& p, Bytes&) {
                      p.client_type = 10;
                      p.token.clear();
                    },
                    109},
        RefusedCase{"type_without_configured_token",
                    [](qn_test::PingRequest& p, Bytes&) {
                      p.client_type = 4;
                      p.token.clear();
                    },
                    109},
        RefusedCase{"signed_as_2_claimed_as_3",
                    [](qn_test::PingRequest& p, Bytes& b) { b = WithSignatureByte(p, 20, 3); }, 109},
        RefusedCase{"client_version_2", [](qn_test::PingRequest& p, Bytes& b) { b = WithSignatureByte(p, 21, 2); },
                    109},
        RefusedCase{"signature_length_21", [](qn_test::PingRequest& p, Bytes& b) { b = WithSignatureByte(p, 19, 21); },
                    109},
        RefusedCase{"signature_length_23", [](qn_test::PingRequest& p, Bytes& b) { b = WithSignatureByte(p, 19, 23); },
                    109},
        RefusedCase{"signature_length_4_GiB",
                    [](qn_test::PingRequest& p, Bytes& b) {
                      b = qn_test::MakeSignedPing(p);
                      // The length becomes 0xFFFFFFFF where 22 is right. The server has to refuse
                      // it at once instead of waiting for that many bytes.
                      b[16] = b[17] = b[18] = b[19] = 0xFF;
                    },
                    109},
        RefusedCase{"other_database_version", [](qn_test::PingRequest& p, Bytes&) { p.db_version = "1.4"; }, 107},
        RefusedCase{"version_field_without_nul", [](qn_test::PingRequest& p, Bytes&) { p.db_version = "1.3xxxxxxx"; },
                    107}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut anywhere, the ping is answered once, when all 42 bytes are in.
TEST_F(PingTest, PingSplitAtEveryByteIsAnsweredOnce) {
  const Bytes ping = qn_test::MakeSignedPing(Ping(2));
  // Runs from 1 to 41, so both parts hold at least one byte.
  for (std::size_t cut = 1; cut < ping.size(); ++cut) {
    TlsTestClient client;
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(client.SendSplit(ping, {cut}));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << "cut " << cut;
    EXPECT_EQ(reply->Text(), "{\"stat\":\"ok\"}") << "cut " << cut;
    EXPECT_TRUE(client.ServerClosed()) << "cut " << cut << ": one reply, then the close";
  }
}

TEST_F(PingTest, ASecondPingBehindTheFirstGetsNoSecondReply) {
  Bytes two = qn_test::MakeSignedPing(Ping(2));
  // Signed correctly as client type 3, so it goes unanswered for its place behind the first ping,
  // not for a fault of its own.
  const Bytes again = qn_test::MakeSignedPing(Ping(3));
  two.insert(two.end(), again.begin(), again.end());
  TlsTestClient client;
  ASSERT_TRUE(Connect(client));
  ASSERT_TRUE(client.Send(two));
  ASSERT_TRUE(client.ReadReply());
  EXPECT_TRUE(client.ServerClosed());
}

struct UnservedCase {
  const char* name;
  std::uint8_t type;
};

class PingUnservedTest : public PingTest, public ::testing::WithParamInterface<UnservedCase> {};

TEST_P(PingUnservedTest, UnservedTypeIsLoggedAndClosedWithoutReply) {
  TlsTestClient client;
  ASSERT_TRUE(Connect(client));
  // Only a header with a declared length of 0 is sent, so the type alone must decide.
  ASSERT_TRUE(client.Send(qn_test::PrefixedHeader("1.3", GetParam().type, 0)));
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_TRUE(
      WaitFor([&] { return log_.Contains("Message type " + std::to_string(GetParam().type) + " not supported."); }));
  // The client can see the close before the server has dropped the connection from its list.
  EXPECT_TRUE(WaitFor([&] { return server_->connection_count() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Unserved, PingUnservedTest,
                         ::testing::Values(UnservedCase{"signature_first", 0xD2}, UnservedCase{"unknown_0x42", 0x42}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads this process's resident memory from Linux's /proc. The text after the six characters of
// \"VmRSS:\" is blanks, a number and a unit; stol skips the blanks and stops at the unit. Returns
// -1 when the line is missing.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(PingTest, FrameDeclaringFourGiBIsClosedWithoutGrowingMemory) {
  const long before = ResidentKiB();
  // Repeated so that memory kept for each connection would add up.
  for (int i = 0; i < 4; ++i) {
    TlsTestClient client;
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(client.Send(qn_test::PrefixedHeader("1.3", 0xC0, 0xFFFFFFFFu)));
    // Real payload bytes follow the header, so a server that began collecting the frame would have
    // something to store.
    ASSERT_TRUE(client.Send(Bytes(4096, 0)));
    EXPECT_TRUE(client.ServerClosed());
  }
  EXPECT_TRUE(WaitFor([&] { return server_->connection_count() == 0; }));
  // The connections must be gone before measuring. The margin is 16 MiB, far below the 4 GiB that
  // each frame declares.
  EXPECT_LT(ResidentKiB() - before, 16 * 1024) << "KiB";
  // Before an upload is accepted a frame is a request: the request cap.
  EXPECT_TRUE(log_.Contains("exceeds the limit of 65536 bytes"));
}

TEST_F(PingTest, AfterStopOpenConnectionsAreServedAndNewOnesRefused) {
  TlsTestClient open;
  ASSERT_TRUE(Connect(open));
  // Stop must find the connection already in the list, or the test would not show that open ones
  // survive it.
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 1; }));
  // Kept before Stop, because the late client has to try the port that was in use.
  const int port = server_->port();
  server_->Stop();
  ASSERT_TRUE(open.Send(qn_test::MakeSignedPing(Ping(2))));
  auto reply = open.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Text(), "{\"stat\":\"ok\"}");
  TlsTestClient late;
  EXPECT_FALSE(late.ConnectTcp("127.0.0.1", port));
  // Port 0 lets the system choose a free port, so the new one is asked for below. The stopped
  // server can listen again.
  ASSERT_TRUE(server_->Listen(0));
  ASSERT_TRUE(late.Connect("127.0.0.1", server_->port(), ClientOptions()));
}

TEST_F(PingTest, ClientGoneBeforeTheHandshakeLeavesTheList) {
  TlsTestClient quitter;
  ASSERT_TRUE(quitter.ConnectTcp("127.0.0.1", server_->port()));
  // Shows that a connection counts from its TCP accept, before any handshake. Without this wait
  // the count of 0 below could be met before the server had noticed the client.
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 1; }));
  quitter.Reset();
  EXPECT_TRUE(WaitFor([&] { return server_->connection_count() == 0; }));
}

TEST_F(PingTest, ManyClientsAtOnceEachGetTheirOwnConnection) {
  constexpr int kClients = 16;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  TlsTestClient idle;  // stays open meanwhile, untouched by the others' ends
  ASSERT_TRUE(Connect(idle));
  for (int i = 0; i < kClients; ++i) {
    // The loop index is captured by value, since it changes while the threads run. Even numbers
    // sign as client type 2, odd ones as 3.
    threads.emplace_back([&, i] {
      TlsTestClient client;
      // A client that fails just returns uncounted, and the total of 16 below reveals it.
      if (!Connect(client)) return;
      if (!client.Send(qn_test::MakeSignedPing(Ping(i % 2 == 0 ? 2 : 3)))) return;
      auto reply = client.ReadReply();
      if (reply && qn_test::VerifyJsonReply(*reply, qn_test::kTokenTolvane, qn_test::kServerUuid, "")) ++answered;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, kClients);
  // Only the idle connection may remain, and it must still be answered.
  EXPECT_TRUE(WaitFor([&] { return server_->connection_count() == 1; }));
  ASSERT_TRUE(idle.Send(qn_test::MakeSignedPing(Ping(2))));
  EXPECT_TRUE(idle.ReadReply());
}

TEST_F(PingTest, ServerDestroyedWithClientsMidHandshakeAndIdle) {
  TlsTestClient silent;
  ASSERT_TRUE(silent.ConnectTcp("127.0.0.1", server_->port()));
  TlsTestClient idle;
  ASSERT_TRUE(Connect(idle));
  // One connection is still before its handshake and the other after it; both must be in the list
  // when the server goes.
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 2; }));
  // Neither client sends or closes anything, so the destructor has to end both connections by
  // itself.
  server_.reset();
  EXPECT_TRUE(silent.ServerClosed());
  EXPECT_TRUE(idle.ServerClosed());
}

// The daemon's form: certificate, pass phrase and limits from the settings.
TEST_F(PingTest, ServerOnTheDaemonsSettingsAnswers) {
  // The fixture's server goes first; from here on the port must come from the local server, as
  // server_ is null.
  server_.reset();
  QNTCPServer server(TransportSettingsFrom(*preferences_));
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port(), ClientOptions()));
  ASSERT_TRUE(client.Send(qn_test::MakeSignedPing(Ping(2))));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(qn_test::VerifyJsonReply(*reply, qn_test::kTokenTolvane, qn_test::kServerUuid, ""));
}

}  // namespace
