#pragma once
// The byte layouts of the get-thumbnail exchange: the request 0xCD (resource
// id, width, height, full-screen byte, optional 32-byte shared key), the
// signed 21-byte details reply 0xCE and the head of the unsigned chunk frames
// 0xCF (the picture bytes follow it in a write of their own). Integers are
// unsigned big-endian.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/qn_msg_base.h"
#include "protocol/qn_msg_get_file.h"

#pragma pack(push, 1)

struct QNMsgGetThumbnailRequest {
  static constexpr std::uint32_t kPayloadWithoutKey = 17;
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kSizeWithoutKey = QNMsgServerBase::kHeaderSize + kPayloadWithoutKey;  // 32
  static constexpr std::size_t kSizeWithKey = kSizeWithoutKey + kKeySize;                            // 64

  QNMsgServerBase header;
  std::uint8_t resource_id_be[8];
  std::uint8_t width_be[4];
  std::uint8_t height_be[4];
  std::uint8_t full_screen;
  std::uint8_t secret_key[kKeySize];  // only when HasSecretKey()

  bool HasSecretKey() const { return header.length() > kPayloadWithoutKey; }
  std::uint64_t resource_id() const { return QNReadBE64(resource_id_be); }
  std::uint32_t width() const { return intFromByteArray(width_be); }
  std::uint32_t height() const { return intFromByteArray(height_be); }
  std::string SecretKey() const { return std::string(reinterpret_cast<const char*>(secret_key), kKeySize); }
};

struct QNMsgThumbnailDetailsResponse {
  static constexpr std::uint32_t kPayloadLength = 16;

  explicit QNMsgThumbnailDetailsResponse(std::uint64_t pictureSize) {
    intToByteArray(kPayloadLength, length_be);
    QNWriteBE64(pictureSize, size_be);
  }
  std::size_t MsgSize() const { return sizeof(*this); }
  std::uint64_t size() const { return QNReadBE64(size_be); }

  std::uint8_t type = kQNMsgThumbnailDetailsResponse;
  std::uint8_t length_be[4] = {};
  std::uint8_t zero[8] = {};
  std::uint8_t size_be[8] = {};
};

// The head of one picture chunk: type and payload length.
struct QNMsgThumbnailChunkResponse {
  explicit QNMsgThumbnailChunkResponse(std::uint32_t n) { intToByteArray(n, length_be); }
  std::size_t MsgSize() const { return sizeof(*this); }

  std::uint8_t type = kQNMsgThumbnailChunkResponse;
  std::uint8_t length_be[4] = {};
};

#pragma pack(pop)

static_assert(sizeof(QNMsgGetThumbnailRequest) == QNMsgGetThumbnailRequest::kSizeWithKey);
static_assert(sizeof(QNMsgThumbnailDetailsResponse) == 21);
static_assert(sizeof(QNMsgThumbnailChunkResponse) == 5);
