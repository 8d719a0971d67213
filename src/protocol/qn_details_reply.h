#pragma once
// QNDetailsReply: sends the signed 21-byte details reply that opens a file
// or thumbnail transfer, or accepts an upload (0xC4, 0xCE or 0xC7: two
// 64-bit numbers), then its signature message, made as client type 1 with
// the handler's salt over "Tolvane-1.0[&uuid]&type&16&first&second". Used on
// the handler's connection read thread.

#include <cstddef>
#include <cstdint>

class QNHandleAbstract;

class QNDetailsReply {
 public:
  static constexpr std::uint32_t kPayloadLength = 16;

  QNDetailsReply() = delete;

  // details: the whole reply (5 + 16 bytes) whose payload holds first and
  // second. False, with the ERROR line of the failed step, when either
  // message could not be sent; sendFailure is the line for the reply itself.
  [[nodiscard]] static bool Send(QNHandleAbstract& handler, std::uint8_t type, const void* details, std::size_t size,
                                 std::int64_t first, std::int64_t second,
                                 const char* sendFailure = "Unable to send file details");
};
