// Routing of frames to per-connection handlers, and the JSON handler base,
// with a connection that records what the handlers send and close.

#include <gtest/gtest.h>

#include "common/json_parser.h"
#include "net/qn_tcp_connection.h"
#include "protocol/qn_handle_json.h"
#include "protocol/qn_msg_dispatcher.h"
#include "protocol_fixture.h"

namespace {

using qn_test::Bytes;

// Frames go straight to a dispatcher, with no network in between: Process hands it raw bytes, and
// the recording connection keeps what the handlers send and counts their closes. The later tests
// use a JsonHandler by itself, catching its output through the callbacks given to Wire. The sizes
// follow from the layout: a request header is a 10-byte version text plus 5 bytes, a signature
// message is 27 bytes, and a JSON reply starts with a 5-byte header.
class RecordingConnection : public QNTCPConnection {
 public:
  explicit RecordingConnection(const QNTransportSettings& settings)
      : QNTCPConnection(std::make_shared<QNSSLSocket>(settings)), dispatcher(this) {}
  ~RecordingConnection() override { ShutdownSocket(); }

  // Output is appended, so a reply sent in several calls reads as one stream, and true tells the
  // handler the send worked.
  bool SendData(const void* data, unsigned len) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    sent.insert(sent.end(), bytes, bytes + len);
    return true;
  }
  // Closing is counted but not carried out, which lets a test send another frame after the handler
  // has closed.
  bool CloseConnection() override {
    ++closes;
    return true;
  }
  bool HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override {
    return dispatcher.ProcessMsg(frame, size, consumed);
  }

  QNMessageDispatcher dispatcher;
  Bytes sent;
  int closes = 0;
};

class DispatcherTest : public qn_test::ProtocolFixture {
 protected:
  // The size is separate from the buffer's own length, so a test can present just the start of a
  // frame.
  bool Process(Bytes& bytes, unsigned size, unsigned& consumed) {
    return connection_->dispatcher.ProcessMsg(reinterpret_cast<QNMsgServerBase*>(bytes.data()), size, consumed);
  }
  std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>(Settings());
};

// The handler is made on the first frame of its type, even an incomplete
// one, and the same handler takes every later frame of that type.
TEST_F(DispatcherTest, OneHandlerPerTypeMadeOnItsFirstFrame) {
  Bytes ping = qn_test::MakeSignedPing(Ping());
  unsigned consumed = 99;
  // 15 of the ping's 42 bytes are the header alone: enough to choose a handler, but without the
  // 27-byte signature there is nothing to answer yet.
  EXPECT_FALSE(Process(ping, 15, consumed));
  EXPECT_EQ(connection_->dispatcher.handler_count(), 1u);
  EXPECT_TRUE(connection_->sent.empty());

  // The frame is presented again from its first byte, now whole, and is consumed in one go: 15 +
  // 27 = 42.
  EXPECT_TRUE(Process(ping, 42, consumed));
  EXPECT_EQ(consumed, 42u);
  // An 18-byte ping reply followed by its 27-byte signature, 45 bytes in all.
  EXPECT_EQ(connection_->sent.size(), 18u + 27u);
  EXPECT_EQ(connection_->closes, 1) << "the guard closes after one request";

  EXPECT_TRUE(Process(ping, 42, consumed));
  EXPECT_EQ(connection_->dispatcher.handler_count(), 1u);
}

// The name becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
struct UnknownCase {
  const char* name;
  std::uint8_t type;
};

class DispatcherUnknownTest : public DispatcherTest, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(DispatcherUnknownTest, TypesWithoutHandlerCloseTheConnection) {
  Bytes frame = qn_test::PrefixedHeader("1.3", GetParam().type, 0);
  // Starts at a value other than 0, so the 0 expected below must have been written by the
  // dispatcher.
  unsigned consumed = 7;
  EXPECT_FALSE(Process(frame, 15, consumed));
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(connection_->closes, 1);
  EXPECT_TRUE(connection_->sent.empty());
  EXPECT_EQ(connection_->dispatcher.handler_count(), 0u);
  // The type is logged in decimal: 0xD2 appears as 210.
  EXPECT_TRUE(log_.Contains("Message type " + std::to_string(GetParam().type) + " not supported."));
}

INSTANTIATE_TEST_SUITE_P(Unknown, DispatcherUnknownTest,
                         ::testing::Values(UnknownCase{"signature", 0xD2}, UnknownCase{"zero", 0x00},
                                           UnknownCase{"upload_chunk_without_upload", 0xC8},
                                           UnknownCase{"reply_type", 0xC2}, UnknownCase{"error", 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// The type sits in byte 0 and the rest is zero. Were the prefix still expected, the type would be
// read at offset 10, found to be 0 and refused, leaving no handler.
TEST_F(DispatcherTest, WithThePrefixOffTheTypeIsReadAtOffsetZero) {
  connection_->UseDbVersion(false);
  Bytes plain{0xC0, 0, 0, 0, 0};
  plain.resize(15, 0);
  unsigned consumed = 0;
  (void)Process(plain, 15, consumed);
  EXPECT_EQ(connection_->dispatcher.handler_count(), 1u) << "routed as a ping by byte 0";
}

// ------------------------------------------------------------ QNHandleJSON

class JsonHandler : public QNHandleJSON {
 public:
  // These overrides give fixed answers and do no work; the tests below exercise the methods
  // inherited from QNHandleJSON.
  bool ValidateRequestSignature(QNMsgServerBase*, QNMsgSignature*) override { return true; }
  bool ProcessRequest(QNMsgServerBase*, unsigned, unsigned&) override { return false; }
  bool ParseMsg(QNMsgServerBase*, unsigned, unsigned&) override { return false; }
};

// Keys come out sorted, not in the order added: "code" goes ahead of the earlier "stat". Adding a
// key again replaces its value, and a number given as text stays a quoted string.
TEST_F(DispatcherTest, JsonReplyTextIsCompactStringsInKeyOrder) {
  JsonHandler handler;
  handler.AddParameter("stat", "ok");
  EXPECT_EQ(handler.CreateJsonString(), "{\"stat\":\"ok\"}");
  handler.AddParameter("code", "7");
  EXPECT_EQ(handler.CreateJsonString(), "{\"code\":\"7\",\"stat\":\"ok\"}");
  handler.AddParameter("code", "8");
  EXPECT_EQ(handler.CreateJsonString(), "{\"code\":\"8\",\"stat\":\"ok\"}");
  EXPECT_EQ(QNHandleJSON::JsonToData("{}"), (std::vector<unsigned char>{'{', '}'}));
}

TEST_F(DispatcherTest, JsonErrorReplyIsSignedWithTheDefaultSalt) {
  JsonHandler handler;
  Bytes sent;
  // The first callback receives the outgoing bytes; appending them joins the reply and its
  // signature whatever the number of sends.
  handler.Wire(
      [&](const void* data, unsigned len) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        sent.insert(sent.end(), bytes, bytes + len);
        return true;
      },
      [] { return true; }, [](bool) { return true; });
  ASSERT_TRUE(handler.SendErrorResponse(112, "exists"));

  // Stops the test before the header is read or the buffer sliced if there is not at least one
  // payload byte between header and signature.
  ASSERT_GT(sent.size(), 5u + 27u);
  qn_test::Reply reply;
  reply.type = sent[0];
  const std::uint32_t length = qn_test::ReadBE32(sent.data() + 1);
  // Bytes 1 to 4 hold the payload length in big-endian order. The total must match exactly,
  // because the slices below take the payload and then treat all that remains as the signature.
  ASSERT_EQ(sent.size(), 5u + length + 27u);
  reply.payload.assign(sent.begin() + 5, sent.begin() + 5 + length);
  reply.signature.assign(sent.begin() + 5 + length, sent.end());
  EXPECT_EQ(reply.type, 0xFF);
  EXPECT_TRUE(qn_test::VerifyJsonReply(reply, qn_test::kTokenTolvane, qn_test::kServerUuid, qn_test::kDefaultSalt));

  JSON::JSONParser parsed;
  ASSERT_EQ(parsed.parse(reinterpret_cast<const char*>(reply.payload.data()), length), 0);
  EXPECT_EQ(parsed.node("stat")->stringValue, "failed");
  // The code is a JSON number here, unlike the quoted text that AddParameter produces.
  EXPECT_EQ(parsed.node("code")->intValue, 112);
  EXPECT_EQ(parsed.node("msg")->stringValue, "exists");
  const std::string text = reply.Text();
  EXPECT_LT(text.find("\"code\""), text.find("\"msg\""));
  EXPECT_LT(text.find("\"msg\""), text.find("\"stat\""));
}

TEST_F(DispatcherTest, FailedSendOfAnErrorIsLogged) {
  JsonHandler handler;
  // The send callback always fails, so both kinds of error, the binary one and the JSON one, must
  // return false and log their own line.
  handler.Wire([](const void*, unsigned) { return false; }, [] { return true; }, [](bool) { return true; });
  EXPECT_FALSE(handler.SendError(109));
  EXPECT_TRUE(log_.Contains("Unable to send error to the client."));
  EXPECT_FALSE(handler.SendErrorResponse(200, "bad"));
  EXPECT_TRUE(log_.Contains("error sending error reply"));
}

TEST_F(DispatcherTest, DatabaseVersionNeedsTheSettingsAndAnExactText) {
  JsonHandler handler;
  auto same = qn_test::PrefixedHeader("1.3", 0xC0, 0);
  auto other = qn_test::PrefixedHeader("1.30", 0xC0, 0);
  // Ten characters fill the version field and leave no room for a NUL, so the comparison has to
  // stop at the field's end. "1.30" covers a version that merely begins with the right text.
  auto noNul = qn_test::PrefixedHeader("1.3xxxxxxx", 0xC0, 0);
  EXPECT_TRUE(handler.ValidateDatabaseVersion(reinterpret_cast<QNMsgServerBase*>(same.data())));
  EXPECT_FALSE(handler.ValidateDatabaseVersion(reinterpret_cast<QNMsgServerBase*>(other.data())));
  EXPECT_FALSE(handler.ValidateDatabaseVersion(reinterpret_cast<QNMsgServerBase*>(noNul.data())));
  // Removed last, because the checks above need the settings; the header that matched before is
  // now refused.
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  EXPECT_FALSE(handler.ValidateDatabaseVersion(reinterpret_cast<QNMsgServerBase*>(same.data())));
  EXPECT_TRUE(log_.Contains("Cannot validate database version, preferences system not initialized"));
}

}  // namespace
