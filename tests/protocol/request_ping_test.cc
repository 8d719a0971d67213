// Outgoing ping over real TLS: against this system's own client-protocol
// server (the second daemon's part that answers) and against a scripted peer
// for the replies a real server never sends.

#include <gtest/gtest.h>

#include <atomic>

#include "protocol/qn_request_ping.h"
#include "protocol_fixture.h"
#include "scripted_peer.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using qn_test::Bytes;
using qn_test::WaitFor;

// Checks an outgoing ping from its start code to its finish callback, its success flag and its log
// line. Ping() runs one request against a port and gathers these into an Outcome; the port belongs
// either to the fixture's real server or to a peer that plays back prepared bytes. SignedReply()
// builds such bytes, and ReplyCases() varies them for the parameterized test. A request is 42
// bytes: a 15-byte header (10 version, 1 type, 4 length) and a 27-byte signature (5 header, 2
// client type and version, 20 HMAC).
constexpr std::size_t kPingRequestSize = 15 + 27;
const std::string kOtherUuid = "11111111-2222-4333-8444-555555555555";

// A ping reply as a server of the account signs it.
Bytes SignedReply(const std::string& text, std::uint8_t clientType, const std::string& token, const std::string& uuid) {
  Bytes out{qn_test::kPingType};
  qn_test::AppendBE32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  const std::string base =
      qn_test::SignatureBase(clientType, uuid, "", qn_test::kPingType, static_cast<std::uint32_t>(text.size()), {text});
  // The HMAC key is the token alone, since a ping has no salt.
  const Bytes signature = qn_test::SignatureMessage(clientType, qn_test::HmacSha1(base, token));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

Bytes GoodReply(const std::string& text = "{\"stat\":\"ok\"}") {
  return SignedReply(text, 1, qn_test::kTokenTolvane, qn_test::kServerUuid);
}

class RequestPingTest : public qn_test::ProtocolFixture {
 protected:
  struct Outcome {
    int start = -1;
    bool success = false;
    int finished = 0;
  };

  // Pings host:port as the server kServerUuid and waits for the end.
  Outcome Ping(int port, const std::string& uuid = qn_test::kServerUuid,
               const std::string& dbVersion = qn_test::kDbVersion, const std::string& host = "127.0.0.1") {
    // Shared with the callback, so the counter lives as long as either holder. It counts calls
    // rather than setting a flag, which lets tests catch a second call.
    auto finished = std::make_shared<std::atomic<int>>(0);
    QNRequestPing ping(host, port, uuid, transport_);
    ping.set_client_db_version(dbVersion);
    ping.set_request_finished_callback([finished] { ++*finished; });
    Outcome outcome;
    outcome.start = ping.Start();
    // Only these two start codes are followed by a callback. Waiting after kInvalidEndpoint or
    // kNoConnection would run into the time-out and fail the test.
    if (outcome.start == QNRequestBase::kStarted || outcome.start == QNRequestBase::kSendFailed) {
      EXPECT_TRUE(WaitFor([&] { return *finished > 0; }));
      EXPECT_FALSE(ping.running());
    }
    outcome.success = ping.success();
    ping.Stop();
    // Read after Stop(), so that a further callback made while stopping is counted too.
    outcome.finished = finished->load();
    return outcome;
  }

  std::unique_ptr<qn_test::ScriptedPeer> Peer(std::vector<Bytes> script) {
    auto peer = std::make_unique<qn_test::ScriptedPeer>(Settings(), kPingRequestSize, std::move(script));
    // An EXPECT, because ASSERT_TRUE returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(peer->Listen(0));
    return peer;
  }

  // A test may change this copy before calling Ping(). Peer() takes fresh Settings(), so such a
  // change does not reach the peer.
  QNTransportSettings transport_ = Settings();
};

TEST_F(RequestPingTest, AServerOfTheAccountAnswersAndTheReplyVerifies) {
  StartServer();
  const Outcome outcome = Ping(server_->port());
  EXPECT_EQ(outcome.start, QNRequestBase::kStarted);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.finished, 1);
  EXPECT_TRUE(log_.Contains("RequestPing: SUCCESS"));
}

TEST_F(RequestPingTest, AServerWithAnotherUuidOrVersionAnswersWithAnError) {
  StartServer();
  // The request is signed over kOtherUuid while the server has kServerUuid, which it answers with
  // error 109; the wrong version below gives 107.
  const Outcome otherUuid = Ping(server_->port(), kOtherUuid);
  EXPECT_FALSE(otherUuid.success);
  EXPECT_EQ(otherUuid.finished, 1);
  EXPECT_TRUE(log_.Contains("Received error response [109]"));

  const Outcome otherVersion = Ping(server_->port(), qn_test::kServerUuid, "9.9");
  EXPECT_FALSE(otherVersion.success);
  EXPECT_TRUE(log_.Contains("Received error response [107]"));
}

struct ReplyCase {
  const char* name;
  std::vector<Bytes> script;
  bool success;
  const char* log;
};

// `to` is clamped to the size, so a large value such as 99 means "up to the end"; `from` is not
// clamped and must lie within the bytes.
Bytes Cut(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size())));
}

std::vector<ReplyCase> ReplyCases() {
  const Bytes good = GoodReply();
  Bytes wrongHmac = good;
  // Flips one bit of the last HMAC byte, leaving the framing intact.
  wrongHmac.back() ^= 1;
  // Still signed: the base then ends in "&192&0&", with an empty field after the last separator.
  const Bytes empty = GoodReply("");
  // A complete binary error reply: type 0xFF, length 1, code 107. The good reply behind it must
  // not turn the result into a success.
  Bytes errorThenMore{0xFF, 0, 0, 0, 1, 107};
  errorThenMore.insert(errorThenMore.end(), good.begin(), good.end());
  Bytes longSignature = good;
  // The signature is the last 27 bytes, and offset 4 in it is the low byte of its length, which
  // goes from 22 to 255.
  longSignature[good.size() - 27 + 4] = 0xFF;  // declares a much longer signature
  // The good reply has 5 header bytes and 13 of text, so its signature starts at 18; a cut at 24
  // leaves six signature bytes in the first piece. OtherUuid and ClientTypeTwo carry correctly
  // computed signatures and must fail for what they name. Type 0x42 is the 66 in the log text, and
  // the good reply after it must not count.
  return {
      {"Verified", {good}, true, "RequestPing: SUCCESS"},
      {"EmptyPayloadIsNotExamined", {empty}, true, "RequestPing: SUCCESS"},
      {"SplitBetweenReplyAndSignature", {Cut(good, 0, 18), Cut(good, 18, 99)}, true, "RequestPing: SUCCESS"},
      {"OnlySixSignatureBytesFirst", {Cut(good, 0, 24), Cut(good, 24, 99)}, true, "RequestPing: SUCCESS"},
      {"WrongHmac", {wrongHmac}, false, "RequestPing: FAILED"},
      {"OtherUuid",
       {SignedReply("{\"stat\":\"ok\"}", 1, qn_test::kTokenTolvane, kOtherUuid)},
       false,
       "RequestPing: FAILED"},
      {"ClientTypeTwo",
       {SignedReply("{\"stat\":\"ok\"}", 2, qn_test::kTokenAndroid, qn_test::kServerUuid)},
       false,
       "RequestPing: FAILED"},
      {"SignatureOfAnotherSize", {longSignature}, false, "RequestPing: FAILED"},
      {"ErrorReplyEndsIt", {errorThenMore}, false, "Received error response [107]"},
      {"UnknownType", {Bytes{0x42, 0, 0, 0, 0}, good}, false, "Ping::ParseMessage: unknown message received [66]"},
  };
}

class RequestPingReplyTest : public RequestPingTest, public ::testing::WithParamInterface<ReplyCase> {};

// Failed replies also start normally and call back exactly once; only the success flag and the log
// tell the cases apart.
TEST_P(RequestPingReplyTest, SuccessOnlyForAServerSignatureNamingTheExpectedUuid) {
  auto peer = Peer(GetParam().script);
  const Outcome outcome = Ping(peer->port());
  EXPECT_EQ(outcome.start, QNRequestBase::kStarted);
  EXPECT_EQ(outcome.success, GetParam().success);
  EXPECT_EQ(outcome.finished, 1);
  EXPECT_TRUE(log_.Contains(GetParam().log)) << GetParam().log;
}

// GoogleTest accepts only unique names of letters, digits and underscores here, which binds the
// name field of each new case.
INSTANTIATE_TEST_SUITE_P(Replies, RequestPingReplyTest, ::testing::ValuesIn(ReplyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestPingTest, TheRequestIsSignedAsAServerWithTheWholeVersionAndACutPrefix) {
  auto peer = Peer({GoodReply()});
  const std::string longVersion = "1.3-extended-build";
  (void)Ping(peer->port(), qn_test::kServerUuid, longVersion);
  // Waits for the whole request, as the substr() calls below need all 42 bytes. The ping's own
  // outcome does not matter here.
  ASSERT_TRUE(WaitFor([&] { return peer->Received().size() >= kPingRequestSize; }));
  const std::string received = peer->Received();
  // The header holds just "1.3-extend", while the signature base below carries the full version
  // text.
  EXPECT_EQ(received.substr(0, 10), longVersion.substr(0, 10));
  EXPECT_EQ(static_cast<std::uint8_t>(received[10]), 0xC0);
  // The count is needed: a string built from the literal "\0\0\0\0" alone would be empty.
  EXPECT_EQ(received.substr(11, 4), std::string(4, '\0'));
  const std::string base = qn_test::SignatureBase(1, qn_test::kServerUuid, longVersion, 0xC0, 0);
  const Bytes expected = qn_test::SignatureMessage(1, qn_test::HmacSha1(base, qn_test::kTokenTolvane));
  // Comparing everything from byte 15 to the end also proves that nothing follows the signature.
  EXPECT_EQ(received.substr(15), std::string(expected.begin(), expected.end()));
}

TEST_F(RequestPingTest, ASilentPeerFailsAtTheReceiveBound) {
  auto peer = Peer({});
  // Set before Ping() hands transport_ to the request; it keeps the wait for the missing reply
  // short.
  transport_.io_timeout = 300ms;
  const Outcome outcome = Ping(peer->port());
  EXPECT_EQ(outcome.start, QNRequestBase::kStarted);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.finished, 1);
}

TEST_F(RequestPingTest, NoEndpointOrNoConnectionNeverCallsBack) {
  // The port is nonzero, so the empty host is what gets refused; the next call has a host but port
  // 0.
  const Outcome noHost = Ping(1, qn_test::kServerUuid, qn_test::kDbVersion, "");
  EXPECT_EQ(noHost.start, QNRequestBase::kInvalidEndpoint);
  EXPECT_TRUE(log_.Contains("RequestBase: Invalid connection endpoint!"));
  EXPECT_EQ(Ping(0).start, QNRequestBase::kInvalidEndpoint);

  int closedPort = 0;
  {
    // The peer is destroyed at the end of this block, which leaves a port number that was just
    // free and has no listener.
    auto peer = Peer({});
    closedPort = peer->port();
  }
  const Outcome refused = Ping(closedPort);
  EXPECT_EQ(refused.start, QNRequestBase::kNoConnection);
  EXPECT_EQ(refused.finished, 0);
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(log_.Contains("RequestBase: Could not connect to tolvane"));
}

TEST_F(RequestPingTest, NothingIsSignedWithoutAServerTokenOrAVersion) {
  auto peer = Peer({GoodReply()});
  const Outcome noVersion = Ping(peer->port(), qn_test::kServerUuid, "");
  EXPECT_EQ(noVersion.start, QNRequestBase::kSendFailed);
  // A failed send still calls back once, unlike a connection that was never made.
  EXPECT_EQ(noVersion.finished, 1);
  EXPECT_TRUE(log_.Contains("Ping::ExecuteRequest: client db version not set"));

  // Without the settings there is no token: the key would be the salt alone.
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  const Outcome noToken = Ping(peer->port());
  // Restored before the checks; preferences_ kept the object alive while it was unregistered.
  QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences_);
  EXPECT_EQ(noToken.start, QNRequestBase::kSendFailed);
  EXPECT_FALSE(noToken.success);
  // Covers both pings, since they went to the same peer: neither sent a single request byte.
  EXPECT_EQ(peer->Received().size(), 0u);
}

}  // namespace
