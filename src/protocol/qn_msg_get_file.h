#pragma once
// The byte layouts of the get-file exchange: the request 0xC3 (resource id,
// offset, optional 32-byte shared key), the signed 21-byte details reply 0xC4
// and the unsigned chunk frames 0xC5. Also used by the outgoing download.
// Integers are unsigned big-endian on the wire; requests are read through
// packed structures laid over the receive buffer, replies are built in owned
// buffers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/qn_msg_base.h"

// Eight big-endian bytes.
inline std::uint64_t QNReadBE64(const std::uint8_t* in) {
  return (std::uint64_t{intFromByteArray(in)} << 32) | intFromByteArray(in + 4);
}
inline void QNWriteBE64(std::uint64_t value, std::uint8_t* out) {
  intToByteArray(static_cast<std::uint32_t>(value >> 32), out);
  intToByteArray(static_cast<std::uint32_t>(value), out + 4);
}

#pragma pack(push, 1)

struct QNMsgGetFileRequest {
  static constexpr std::uint32_t kPayloadWithoutKey = 16;
  static constexpr std::uint32_t kPayloadWithKey = 48;
  static constexpr std::size_t kKeySize = 32;
  // Where the signature message starts without and with a key.
  static constexpr std::size_t kSizeWithoutKey = QNMsgServerBase::kHeaderSize + kPayloadWithoutKey;  // 31
  static constexpr std::size_t kSizeWithKey = kSizeWithoutKey + kKeySize;                            // 63

  QNMsgServerBase header;
  std::uint8_t resource_id_be[8];
  std::uint8_t offset_be[8];
  std::uint8_t secret_key[kKeySize];  // only when HasSecretKey()

  bool HasSecretKey() const { return header.length() > kPayloadWithoutKey; }
  std::uint64_t resource_id() const { return QNReadBE64(resource_id_be); }
  std::uint64_t offset() const { return QNReadBE64(offset_be); }
  std::string SecretKey() const { return std::string(reinterpret_cast<const char*>(secret_key), kKeySize); }
};

struct QNMsgFileDetailsResponse {
  static constexpr std::uint32_t kPayloadLength = 16;

  QNMsgFileDetailsResponse(const std::uint8_t* resourceIdBytes, std::uint64_t fileSize) {
    intToByteArray(kPayloadLength, length_be);
    for (std::size_t i = 0; i < sizeof(resource_id_be); ++i) {
      resource_id_be[i] = resourceIdBytes[i];
    }
    QNWriteBE64(fileSize, size_be);
  }
  std::size_t MsgSize() const { return sizeof(*this); }
  std::uint64_t resource_id() const { return QNReadBE64(resource_id_be); }
  std::uint64_t size() const { return QNReadBE64(size_be); }

  std::uint8_t type = kQNMsgFileDetailsResponse;
  std::uint8_t length_be[4] = {};
  std::uint8_t resource_id_be[8] = {};
  std::uint8_t size_be[8] = {};
};

#pragma pack(pop)

static_assert(sizeof(QNMsgGetFileRequest) == QNMsgGetFileRequest::kSizeWithKey);
static_assert(sizeof(QNMsgFileDetailsResponse) == 21);

// One chunk of the file: type, length n, the n bytes. A download allocates
// one at its first chunk and reuses it, setting the length of each chunk.
class QNMsgFileChunkResponse : public QNMsgPlain<kQNMsgFileChunkResponse> {
 public:
  static QNMsgFileChunkResponse NewInst(std::uint32_t n) {
    QNMsgFileChunkResponse message;
    message.Resize(n);
    return message;
  }
  // Writes the payload length of the next chunk (at most the room made).
  void SetLength(std::uint32_t n) { intToByteArray(n, MutableBytes() + 1); }
  // Header and payload of the current chunk.
  std::size_t size() const { return kHeaderSize + std::size_t{length()}; }
  std::size_t capacity() const { return MsgSize() - kHeaderSize; }

 private:
  std::uint8_t* MutableBytes() { return Data() - kHeaderSize; }
};
