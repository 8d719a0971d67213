// The byte layouts of the client protocol.

#include <gtest/gtest.h>

#include "protocol/qn_msg_base.h"
#include "protocol/qn_test_client.h"

namespace {

TEST(FramesTest, BinaryErrorReplyIsSixFixedBytes) {
  const QNMsgErrorResponse reply(kQNErrorInvalidSignature);
  ASSERT_EQ(reply.MsgSize(), 6u);
  // Reading the object's own memory ties the test to the struct layout: padding between the fields
  // would shift these bytes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply);
  // Type, then the length 1 in big-endian order, then the error code, 0x6D = 109.
  EXPECT_EQ(qn_test::Bytes(bytes, bytes + 6), (qn_test::Bytes{0xFF, 0x00, 0x00, 0x00, 0x01, 0x6D}));
}

TEST(FramesTest, PingRequestIsFifteenBytesAndItsSignature) {
  qn_test::PingRequest ping{"1.3", 2, "token", "uuid", ""};
  const auto bytes = qn_test::MakeSignedPing(ping);
  // 15 bytes of frame (a ten-byte version field, one type byte, four length bytes) plus 27 of
  // signature.
  ASSERT_EQ(bytes.size(), 42u);
  const auto* frame = reinterpret_cast<const QNMsgServerBase*>(bytes.data());
  EXPECT_EQ(frame->type, 0xC0);
  EXPECT_EQ(frame->length(), 0u);
  EXPECT_EQ(frame->FrameSize(), 15u);
  EXPECT_EQ(frame->DbVersionText(), "1.3");
  const auto* signature = reinterpret_cast<const QNMsgSignature*>(bytes.data() + 15);
  EXPECT_EQ(signature->type, 0xD2);
  EXPECT_EQ(signature->MsgSize(), 27u);
  // The 27 bytes less the five-byte header and the two client bytes leave 20, the size of an
  // HMAC-SHA1.
  EXPECT_EQ(signature->DataSize(), 20u);
  EXPECT_EQ(signature->client_type, 2);
  EXPECT_EQ(signature->client_version, 1);
}

TEST(FramesTest, VersionPrefixWithoutNulHasNoText) {
  // Ten characters fill the version field and leave no room for a NUL, so there is no text, yet
  // the signature still covers all ten.
  auto full = qn_test::PrefixedHeader("1.3xxxxxxxyy", 0xC0, 0);
  const auto* frame = reinterpret_cast<const QNMsgServerBase*>(full.data());
  EXPECT_FALSE(frame->DbVersionText().has_value());
  EXPECT_EQ(frame->DbVersionForSignature(), "1.3xxxxxxx");
  auto empty = qn_test::PrefixedHeader("", 0xC0, 0);
  EXPECT_EQ(reinterpret_cast<const QNMsgServerBase*>(empty.data())->DbVersionText(), "");
}

TEST(FramesTest, LengthsFromTheWireAreSixtyFourBit) {
  auto header = qn_test::PrefixedHeader("1.3", 0xC1, 0xFFFFFFFFu);
  // In 32 bits this sum would wrap to 14, and a huge frame would pass for a tiny one.
  EXPECT_EQ(reinterpret_cast<const QNMsgServerBase*>(header.data())->FrameSize(), 0xFFFFFFFFull + 15);
  // Length 1 cannot hold both client bytes; the data size must stop at 0, since an unsigned 1 - 2
  // would wrap.
  const qn_test::Bytes shortSignature{0xD2, 0, 0, 0, 1, 2, 1};
  const auto* signature = reinterpret_cast<const QNMsgSignature*>(shortSignature.data());
  EXPECT_EQ(signature->DataSize(), 0u);
  EXPECT_EQ(signature->MsgSize(), 6u);
}

TEST(FramesTest, NewInstWritesTypeAndLength) {
  auto reply = QNMsgPingReply::NewInst(13);
  ASSERT_EQ(reply.MsgSize(), 18u);
  EXPECT_EQ(reply.type(), 0xC0);
  EXPECT_EQ(reply.length(), 13u);
  EXPECT_EQ(reply.bytes()[4], 13);
  EXPECT_EQ(reply.Data(), reply.bytes() + 5);
  // Four different bytes show the order in which the length is written.
  auto error = QNMsgClientBase::NewInst(0xFF, 0x01020304);
  EXPECT_EQ(qn_test::Bytes(error.bytes(), error.bytes() + 5), (qn_test::Bytes{0xFF, 1, 2, 3, 4}));
}

}  // namespace
