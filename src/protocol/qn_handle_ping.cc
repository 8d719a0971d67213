#include "protocol/qn_handle_ping.h"

#include "common/qn_logger.h"

QNHandlePing::~QNHandlePing() = default;

std::string QNHandlePing::SignatureSalt() const { return {}; }

bool QNHandlePing::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return ParseSignedRequest(frame, size, kSignatureOffset, consumed);
}

bool QNHandlePing::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  InitSignatureBase(signature->client_type, kQNMsgPing, frame->length(), frame->DbVersionForSignature());
  return MatchesReceivedSignature(signature);
}

bool QNHandlePing::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  QNConnectionBreak connectionBreak(*this);
  QN_LOG_INFO("Processing ping request");

  if (!ValidateRequestSignature(frame, SignatureAt(frame, kSignatureOffset))) {
    QN_LOG_ERROR("(QNHandlePing) signature validation failed");
    SendError(kQNErrorInvalidSignature);
    return true;
  }
  if (!ValidateDatabaseVersion(frame)) {
    QN_LOG_INFO("(QNHandlePing) wrong DB version");
    if (!SendError(kQNErrorDbVersionMismatch)) {
      QN_LOG_ERROR("Could not send error message");
    }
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
