#include "daemon/qn_request_login.h"

#include <memory>

#include "common/qn_json_type_int.h"
#include "common/qn_json_type_string.h"
#include "daemon/qn_request_signing.h"

namespace {

constexpr long long kQNDeviceId = 0;
constexpr long long kQNClientFeatures = 216;

bool SafeForSettingsFile(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

}  // namespace

bool QNReadSessionReply(const std::string& sid, bool sidExists, const std::string& uid, bool uidExists,
                        std::string& sessionId, std::string& userId) {
  if (!sidExists || !uidExists || sid.empty() || uid.empty()) {
    return false;
  }
  if (!SafeForSettingsFile(sid) || !SafeForSettingsFile(uid)) {
    return false;
  }
  sessionId = sid;
  userId = uid;
  return true;
}

QNRequestLogin::QNRequestLogin() {
  AddField("cid", std::make_shared<QNJsonTypeString>(QNRequestSigning::ClientId()));
  AddField("devid", std::make_shared<QNJsonTypeInt>(kQNDeviceId));
  AddField("features", std::make_shared<QNJsonTypeInt>(kQNClientFeatures));
}

void QNRequestLogin::set_email(const std::string& email) {
  AddField("email", std::make_shared<QNJsonTypeString>(email));
}

void QNRequestLogin::set_encrypted_password(const std::string& passwordDigest) {
  password_ = passwordDigest;
  AddField("pass", std::make_shared<QNJsonTypeString>(passwordDigest));
}

std::string QNRequestLogin::request_endpoint_url() const { return "/login"; }

std::string QNRequestLogin::signature_salt() const { return QNRequestSigning::DigestSalt(password_); }

void QNRequestLogin::ProcessResponse() {
  bool sidExists = false;
  bool uidExists = false;
  const std::string sid = ResponseText("sid", sidExists);
  const std::string uid = ResponseText("uid", uidExists);
  set_success(QNReadSessionReply(sid, sidExists, uid, uidExists, session_id_, user_id_));
}
