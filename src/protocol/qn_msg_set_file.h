#pragma once
// The byte layouts of the upload exchange: the requests 0xC6 (owner) and
// 0xD3 (with a 32-byte shared key), the signed 21-byte accepted reply 0xC7
// with the resume offset, the unsigned chunk frames 0xC8 and the signed
// complete reply 0xCA with the stored file's time and name. Complete (0xC9)
// and cancel (0xCB) are a bare type and length and have no layout here.
// Integers are unsigned big-endian on the wire (the time of 0xCA signed);
// requests are read through packed structures laid over the receive buffer,
// replies are built in owned buffers. Sizes derived from the wire are 64-bit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/qn_msg_base.h"
#include "protocol/qn_msg_get_file.h"

#pragma pack(push, 1)

// 0xC6: a 36-byte text (signed, otherwise unused), the file size, the id of
// the destination folder, then the file name up to the end of the payload.
struct QNMsgSetFileRequest {
  static constexpr std::size_t kTextSize = 36;
  // Text, size and folder id: a shorter payload has no room for them.
  static constexpr std::uint32_t kFixedPayload = 52;
  static constexpr std::size_t kFixedSize = QNMsgServerBase::kHeaderSize + kFixedPayload;  // 67

  QNMsgServerBase header;
  char text[kTextSize];
  std::uint8_t file_size_be[8];
  std::uint8_t folder_id_be[8];

  std::string Text() const { return std::string(text, kTextSize); }
  std::uint64_t file_size() const { return QNReadBE64(file_size_be); }
  std::uint64_t folder_id() const { return QNReadBE64(folder_id_be); }
  // The whole frame: header and payload.
  std::uint64_t MsgSize() const { return header.FrameSize(); }
  // Only for a payload of at least kFixedPayload bytes.
  std::string FileName() const { return NameAt(kFixedSize, kFixedPayload); }

 protected:
  std::string NameAt(std::size_t offset, std::uint32_t fixedPayload) const {
    return std::string(reinterpret_cast<const char*>(this) + offset, header.length() - fixedPayload);
  }
};

// 0xD3: the fields of 0xC6, the shared key, then the file name.
struct QNMsgSetFileRequestSK : QNMsgSetFileRequest {
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::uint32_t kFixedPayload = QNMsgSetFileRequest::kFixedPayload + kKeySize;  // 84
  static constexpr std::size_t kFixedSize = QNMsgServerBase::kHeaderSize + kFixedPayload;        // 99

  std::uint8_t secret_key[kKeySize];

  std::string SecretKey() const { return std::string(reinterpret_cast<const char*>(secret_key), kKeySize); }
  std::string FileName() const { return NameAt(kFixedSize, kFixedPayload); }
};

// 0xC8, never signed: the next n bytes of the file.
struct QNMsgFileChunkRequest {
  static constexpr std::size_t kHeaderSize = 5;

  std::uint8_t type;
  std::uint8_t length_be[4];

  std::uint32_t DataSize() const { return intFromByteArray(length_be); }
  std::uint64_t MsgSize() const { return kHeaderSize + std::uint64_t{DataSize()}; }
  const std::uint8_t* Data() const { return reinterpret_cast<const std::uint8_t*>(this) + kHeaderSize; }
};

// 0xC7: the id of the temporary file and the bytes of it the server has.
struct QNMsgSendFileResponse {
  static constexpr std::uint32_t kPayloadLength = 16;

  QNMsgSendFileResponse(std::uint64_t resourceId, std::uint64_t offset) {
    intToByteArray(kPayloadLength, length_be);
    QNWriteBE64(resourceId, resource_id_be);
    QNWriteBE64(offset, offset_be);
  }
  std::size_t MsgSize() const { return sizeof(*this); }

  std::uint8_t type = kQNMsgSendFileResponse;
  std::uint8_t length_be[4] = {};
  std::uint8_t resource_id_be[8] = {};
  std::uint8_t offset_be[8] = {};
};

#pragma pack(pop)

static_assert(sizeof(QNMsgSetFileRequest) == QNMsgSetFileRequest::kFixedSize);
static_assert(sizeof(QNMsgSetFileRequestSK) == QNMsgSetFileRequestSK::kFixedSize);
static_assert(sizeof(QNMsgFileChunkRequest) == QNMsgFileChunkRequest::kHeaderSize);
static_assert(sizeof(QNMsgSendFileResponse) == 21);

// 0xCA: the stored file's modification time (seconds since 1970, signed),
// then its final name.
class QNMsgFileUploadCompleteResponse : public QNMsgPlain<kQNMsgFileUploadCompleteResponse> {
 public:
  static constexpr std::uint32_t kTimeSize = 8;

  // A reply with room for a name of m bytes: 13 + m bytes, length 8 + m.
  static QNMsgFileUploadCompleteResponse NewInst(std::uint32_t m) {
    QNMsgFileUploadCompleteResponse message;
    message.Resize(kTimeSize + m);
    return message;
  }
  void SetTime(std::int64_t seconds) { QNWriteBE64(static_cast<std::uint64_t>(seconds), Data()); }
  std::uint8_t* FileName() { return Data() + kTimeSize; }
};
