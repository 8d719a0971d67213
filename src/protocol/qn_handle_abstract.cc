/*
 * Admits or refuses signed requests for the concrete handlers and decides when such a request has
 * fully arrived. A refusal is logged and answered through the send function that Wire stored;
 * until Wire has run, Send returns false and no reply goes out. The completeness test works on the
 * buffer alone and uses no handler state.
 */
#include "protocol/qn_handle_abstract.h"

#include "common/qn_constants.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_preferences.h"

void QNHandleAbstract::Wire(SendFunction send, CloseFunction close, UseVersionPrefixFunction useVersionPrefix) {
  send_ = std::move(send);
  close_ = std::move(close);
  use_version_prefix_ = std::move(useVersionPrefix);
}

bool QNHandleAbstract::AditionalHandlers(std::vector<int>& /*types*/) { return true; }

// Without preferences the answer is false, so AdmitDatabaseVersion refuses the request just as it
// does a real mismatch.
bool QNHandleAbstract::ValidateDatabaseVersion(QNMsgServerBase* frame) {
  auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  if (!preferences) {
    QN_LOG_ERROR("Cannot validate database version, preferences system not initialized");
    return false;
  }
  const std::optional<std::string> version = frame->DbVersionText();
  return version && *version == preferences->db_version();
}

bool QNHandleAbstract::SendError(unsigned char code) {
  const QNMsgErrorResponse reply(code);
  if (!Send(&reply, static_cast<unsigned>(reply.MsgSize()))) {
    QN_LOG_ERROR("Unable to send error to the client.");
    return false;
  }
  return true;
}

bool QNHandleAbstract::AdmitSignedRequest(QNMsgServerBase* frame, QNMsgSignature* signature, const AdmissionLog& log) {
  // The && stops at a refused signature: the version is then not compared, and the client gets one
  // error, not two.
  return AdmitSignature(frame, signature, log) && AdmitDatabaseVersion(frame, log);
}

bool QNHandleAbstract::AdmitSignature(QNMsgServerBase* frame, QNMsgSignature* signature, const AdmissionLog& log) {
  if (ValidateRequestSignature(frame, signature)) {
    // The callback is optional, and calling an empty std::function would throw.
    if (signature_verified_) {
      signature_verified_();
    }
    return true;
  }
  QN_LOG_ERROR("(" << log.handler << ") signature validation failed" << log.signature_refused_end);
  // The result is ignored because the request is refused whether or not the reply goes out.
  SendError(kQNErrorInvalidSignature);
  return false;
}

bool QNHandleAbstract::AdmitDatabaseVersion(QNMsgServerBase* frame, const AdmissionLog& log) {
  if (ValidateDatabaseVersion(frame)) {
    return true;
  }
  QN_LOG_INFO("(" << log.handler << ") wrong DB version");
  if (!SendError(kQNErrorDbVersionMismatch)) {
    QN_LOG_ERROR("Could not send error message");
  } else if (log.version_refusal_sent != nullptr) {
    QN_LOG_INFO(log.version_refusal_sent);
  }
  return false;
}

bool QNHandleAbstract::ParseSignedRequest(const QNMsgServerBase* frame, unsigned size, std::uint64_t signatureOffset,
                                          unsigned& consumed) {
  // The whole header must be in the buffer before length() may be read from it. On false, consumed
  // keeps its old value.
  if (size < signatureOffset + QNMsgSignature::kHeaderSize) {
    return false;
  }
  const auto* signature =
      reinterpret_cast<const QNMsgSignature*>(reinterpret_cast<const std::uint8_t*>(frame) + signatureOffset);
  if (signature->length() != QNMsgSignature::kLength) {
    consumed = static_cast<unsigned>(signatureOffset + QNMsgSignature::kHeaderSize);
    // True means complete, not valid: the handler still has to put the signature through
    // AdmitSignature.
    return true;
  }
  if (size < signatureOffset + QNMsgSignature::kSize) {
    return false;
  }
  // The cast loses nothing, since the sum was just found to be no larger than size, itself an
  // unsigned.
  consumed = static_cast<unsigned>(signatureOffset + QNMsgSignature::kSize);
  return true;
}
