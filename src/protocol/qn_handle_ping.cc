/*
 * Answers one signed request per call of ProcessRequest: ParseMsg locates the frame and its
 * signature, AdmitSignedRequest decides on it, and one JSON reply goes out. Nothing is kept
 * between calls.
 */
#include "protocol/qn_handle_ping.h"

#include "common/qn_logger.h"

namespace {

constexpr QNHandleAbstract::AdmissionLog kAdmission{.handler = "QNHandlePing"};

}  // namespace

QNHandlePing::~QNHandlePing() = default;

std::string QNHandlePing::SignatureSalt() const { return {}; }

bool QNHandlePing::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return ParseSignedRequest(frame, size, kSignatureOffset, consumed);
}

bool QNHandlePing::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  // Only header values enter the signature base; no parameter is added after them, because a ping
  // carries no payload to cover.
  InitSignatureBase(signature->client_type, kQNMsgPing, frame->length(), frame->DbVersionForSignature());
  return MatchesReceivedSignature(signature);
}

bool QNHandlePing::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  // Made after the parse, so a frame that is still incomplete leaves the connection open for its
  // remaining bytes.
  QNConnectionBreak connectionBreak(*this);
  QN_LOG_INFO("Processing ping request");

  if (!AdmitSignedRequest(frame, SignatureAt(frame, kSignatureOffset), kAdmission)) {
    return true;
  }

  AddParameter("stat", "ok");
  switch (SendSignedJsonReply(kQNMsgPing, CreateJsonString())) {
    case ReplyResult::kFrameFailed:
      QN_LOG_ERROR("Error sending ping reply");
      break;
    case ReplyResult::kSignatureFailed:
      QN_LOG_ERROR("Error sending ping signature");
      break;
    case ReplyResult::kSent:
      QN_LOG_INFO("Replied to ping request");
      break;
  }
  return true;
}
