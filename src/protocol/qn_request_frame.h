#pragma once
// QNRequestFrame: the completeness tests of the signed requests this
// library's handlers serve, each "the request, then its signature message
// right behind it":
// - JSON requests (get resources, mark favourite): the frame of 15 bytes plus
//   its declared length (counted in 64 bits), then the signature;
// - fixed requests with an optional 32-byte shared key (get file, get
//   thumbnail): the fixed part, the key when the declared length exceeds the
//   fixed payload, then the signature.
// Stateless; any thread. It derives from the handler base only to reach the
// base's protected framing helpers; it is never made.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/qn_handle_abstract.h"

class QNRequestFrame : private QNHandleAbstract {
 public:
  QNRequestFrame() = delete;

  // True when the request and its signature message are in the buffer; then
  // consumed covers both and signature points at the signature message
  // (null while incomplete).
  static bool ParseJson(QNMsgServerBase* frame, unsigned size, unsigned& consumed, QNMsgSignature*& signature);

  // The same for a request of payloadWithoutKey fixed bytes; key points at
  // the 32 key bytes when the request carries them, else null.
  static bool ParseKeyed(QNMsgServerBase* frame, unsigned size, std::uint32_t payloadWithoutKey, unsigned& consumed,
                         const std::uint8_t*& key, QNMsgSignature*& signature);

  // The payload as text (the signature base takes it so).
  static std::string PayloadText(const QNMsgServerBase* frame);

  static constexpr std::size_t kKeySize = 32;
};
