/*
 * Adds the identifying fields of a logged-in call and remembers the session id for signing.
 */
#include "daemon/qn_request_with_session.h"

#include <memory>

#include "common/qn_json_type_string.h"
#include "daemon/qn_request_signing.h"

QNRequestWithSession::QNRequestWithSession() {
  AddField("cid", std::make_shared<QNJsonTypeString>(QNRequestSigning::ClientId()));
}

void QNRequestWithSession::set_session_id(const std::string& sessionId) {
  // Kept besides being sent, because signature_salt() returns it when the call is signed.
  session_id_ = sessionId;
  AddField("sid", std::make_shared<QNJsonTypeString>(sessionId));
}

void QNRequestWithSession::set_user_id(const std::string& userId) {
  AddField("uid", std::make_shared<QNJsonTypeString>(userId));
}
