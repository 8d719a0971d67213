/*
 * Decides when a signed request is wholly buffered and finds its parts in place. Both parsers work
 * out where the signature must begin, leave the completeness test from there to
 * ParseSignedRequest, and set their pointers after it succeeds. The pointers lead into the
 * caller's buffer and are valid only as long as it is.
 */
#include "protocol/qn_request_frame.h"

bool QNRequestFrame::ParseJson(QNMsgServerBase* frame, unsigned size, unsigned& consumed, QNMsgSignature*& signature) {
  signature = nullptr;
  if (size < QNMsgServerBase::kHeaderSize || size < frame->FrameSize()) {
    return false;
  }
  if (!ParseSignedRequest(frame, size, frame->FrameSize(), consumed)) {
    return false;
  }
  signature = SignatureAt(frame, frame->FrameSize());
  return true;
}

bool QNRequestFrame::ParseKeyed(QNMsgServerBase* frame, unsigned size, std::uint32_t payloadWithoutKey,
                                unsigned& consumed, const std::uint8_t*& key, QNMsgSignature*& signature) {
  key = nullptr;
  signature = nullptr;
  const std::uint64_t fixedSize = QNMsgServerBase::kHeaderSize + std::uint64_t{payloadWithoutKey};
  if (size < fixedSize) {
    return false;
  }
  // With 8 fixed payload bytes, a declared length of 8 puts the signature at offset 23, and 40
  // puts it at 55.
  const bool keyed = frame->length() > payloadWithoutKey;
  const std::uint64_t signatureOffset = keyed ? fixedSize + kKeySize : fixedSize;
  if (!ParseSignedRequest(frame, size, signatureOffset, consumed)) {
    return false;
  }
  if (keyed) {
    key = reinterpret_cast<const std::uint8_t*>(frame) + fixedSize;
  }
  signature = SignatureAt(frame, signatureOffset);
  return true;
}

std::string QNRequestFrame::PayloadText(const QNMsgServerBase* frame) {
  return std::string(reinterpret_cast<const char*>(frame->payload()), frame->length());
}
