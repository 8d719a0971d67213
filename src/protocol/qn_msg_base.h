#pragma once
// The byte layouts of the client protocol. Every integer is unsigned
// big-endian on the wire.
//
// Received bytes are read through packed structures of bytes only
// (alignment 1), laid over the connection's buffer: QNMsgServerBase (a
// prefixed request frame), QNMsgSignature (the 27-byte signature message).
// Frames the daemon sends are built in one owned buffer each
// (QNMsgClientBase and the QNMsgPlain<type> classes) and freed after sending.
// All lengths derived from the wire are computed in 64 bits.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/qn_encoding.h"
#include "protocol/qn_msg_type.h"

#pragma pack(push, 1)

// A request frame as a client sends it while the connection expects the
// database-version prefix: 10-byte NUL-padded version text, type, length,
// payload.
struct QNMsgServerBase {
  static constexpr std::size_t kHeaderSize = 15;
  static constexpr std::size_t kDbVersionSize = 10;

  char db_version[kDbVersionSize];
  std::uint8_t type;
  std::uint8_t length_be[4];

  std::uint32_t length() const { return intFromByteArray(length_be); }
  // Header and payload: the bytes the frame occupies.
  std::uint64_t FrameSize() const { return kHeaderSize + std::uint64_t{length()}; }
  const std::uint8_t* payload() const { return reinterpret_cast<const std::uint8_t*>(this) + kHeaderSize; }
  // The version text up to its first NUL; empty optional when the field
  // holds no NUL (such a prefix never matches a version).
  std::optional<std::string> DbVersionText() const {
    const void* nul = std::memchr(db_version, 0, kDbVersionSize);
    if (nul == nullptr) {
      return std::nullopt;
    }
    return std::string(db_version, static_cast<const char*>(nul) - db_version);
  }
  // The text as a signature base takes it: up to the first NUL, at most 10 bytes.
  std::string DbVersionForSignature() const { return std::string(db_version, strnlen(db_version, kDbVersionSize)); }
};

// The signature message that follows every signed frame; never prefixed.
struct QNMsgSignature {
  static constexpr std::size_t kHmacSize = 20;
  static constexpr std::uint32_t kLength = kHmacSize + 2;  // 22
  static constexpr std::size_t kSize = kLength + 5;        // 27
  // Type, length, client type and client version: what must be in before
  // the declared length can be trusted or refused.
  static constexpr std::size_t kHeaderSize = 7;

  std::uint8_t type;
  std::uint8_t length_be[4];
  std::uint8_t client_type;
  std::uint8_t client_version;
  std::uint8_t hmac[kHmacSize];

  std::uint32_t length() const { return intFromByteArray(length_be); }
  std::uint64_t MsgSize() const { return std::uint64_t{length()} + 5; }
  // The HMAC size the message declares (length - 2); 0 for a shorter length.
  std::uint64_t DataSize() const { return length() >= 2 ? length() - 2 : 0; }
};

// The 6-byte binary error reply 0xFF; never signed.
struct QNMsgErrorResponse {
  explicit QNMsgErrorResponse(std::uint8_t errorCode) : code(errorCode) {}
  std::size_t MsgSize() const { return sizeof(*this); }

  std::uint8_t type = kQNMsgError;
  std::uint8_t length_be[4] = {0, 0, 0, 1};
  std::uint8_t code;
};

// A ping request: the prefixed header with length 0, then its signature.
struct QNMsgPingRequest {
  char db_version[QNMsgServerBase::kDbVersionSize];
  std::uint8_t type;
  std::uint8_t length_be[4];
};

#pragma pack(pop)

static_assert(sizeof(QNMsgServerBase) == 15);
static_assert(sizeof(QNMsgSignature) == 27);
static_assert(sizeof(QNMsgErrorResponse) == 6);
static_assert(sizeof(QNMsgPingRequest) == 15);

// A plain frame (type, length, payload) in one owned buffer.
class QNMsgClientBase {
 public:
  static constexpr std::size_t kHeaderSize = 5;

  explicit QNMsgClientBase(std::uint8_t type) : bytes_(kHeaderSize, 0) { bytes_[0] = type; }
  // A frame of 5 + n bytes: the type, the length n and a zeroed payload.
  static QNMsgClientBase NewInst(std::uint8_t type, std::uint32_t n) {
    QNMsgClientBase message(type);
    message.Resize(n);
    return message;
  }

  std::uint8_t type() const { return bytes_[0]; }
  std::uint32_t length() const { return intFromByteArray(bytes_.data() + 1); }
  std::uint8_t* Data() { return bytes_.data() + kHeaderSize; }
  const std::uint8_t* Data() const { return bytes_.data() + kHeaderSize; }
  std::size_t MsgSize() const { return bytes_.size(); }
  const std::uint8_t* bytes() const { return bytes_.data(); }

 protected:
  void Resize(std::uint32_t payloadLength) {
    const std::uint8_t type = bytes_[0];
    bytes_.assign(kHeaderSize + std::size_t{payloadLength}, 0);
    bytes_[0] = type;
    intToByteArray(payloadLength, bytes_.data() + 1);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The plain message class of one type with a payload of variable size.
template <std::uint8_t Type>
class QNMsgPlain : public QNMsgClientBase {
 public:
  static constexpr std::uint8_t kType = Type;

  QNMsgPlain() : QNMsgClientBase(Type) {}
  // A frame of 5 + n bytes: the type, the length n and a zeroed payload.
  static QNMsgPlain NewInst(std::uint32_t n) {
    QNMsgPlain message;
    message.Resize(n);
    return message;
  }
};

using QNMsgPingReply = QNMsgPlain<kQNMsgPing>;
using QNMsgJsonErrorResponse = QNMsgPlain<kQNMsgError>;
