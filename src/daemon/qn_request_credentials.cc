/*
 * Fills the form shared by the account calls and extracts the session from the reply. The password
 * digest is both sent and used as signing salt, so it must be set before Perform.
 */
#include "daemon/qn_request_credentials.h"

#include <memory>

#include "common/qn_json_type_int.h"
#include "common/qn_json_type_string.h"
#include "daemon/qn_request_signing.h"

namespace {

constexpr long long kQNDeviceId = 0;

bool SafeForSettingsFile(const std::string& text) {
  // The explicit length of 3 keeps the NUL in the search set; without it the string would end
  // after the line feed.
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

QNRequestCredentials::QNRequestCredentials() {
  AddField("cid", std::make_shared<QNJsonTypeString>(QNRequestSigning::ClientId()));
  AddField("devid", std::make_shared<QNJsonTypeInt>(kQNDeviceId));
}

void QNRequestCredentials::set_email(const std::string& email) {
  AddField("email", std::make_shared<QNJsonTypeString>(email));
}

void QNRequestCredentials::set_encrypted_password(const std::string& passwordDigest) {
  password_ = passwordDigest;
  AddField("pass", std::make_shared<QNJsonTypeString>(passwordDigest));
}

std::string QNRequestCredentials::signature_salt() const { return QNRequestSigning::DigestSalt(password_); }

void QNRequestCredentials::ReadSessionReply() {
  bool sidExists = false;
  bool uidExists = false;
  const std::string sid = ResponseText("sid", sidExists);
  const std::string uid = ResponseText("uid", uidExists);
  const bool usable =
      sidExists && uidExists && !sid.empty() && !uid.empty() && SafeForSettingsFile(sid) && SafeForSettingsFile(uid);
  if (usable) {
    // Both ids are stored together or not at all, so a rejected reply never leaves half a session.
    session_id_ = sid;
    user_id_ = uid;
  }
  set_success(usable);
}
