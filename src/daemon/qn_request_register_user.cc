#include "daemon/qn_request_register_user.h"

#include <memory>

#include "common/qn_json_type_int.h"
#include "common/qn_json_type_string.h"
#include "daemon/qn_request_login.h"
#include "daemon/qn_request_signing.h"

QNRequestRegisterUser::QNRequestRegisterUser() {
  AddField("cid", std::make_shared<QNJsonTypeString>(QNRequestSigning::ClientId()));
  AddField("devid", std::make_shared<QNJsonTypeInt>(0));
}

void QNRequestRegisterUser::set_email(const std::string& email) {
  AddField("email", std::make_shared<QNJsonTypeString>(email));
}

void QNRequestRegisterUser::set_encrypted_password(const std::string& passwordDigest) {
  password_ = passwordDigest;
  AddField("pass", std::make_shared<QNJsonTypeString>(passwordDigest));
}

std::string QNRequestRegisterUser::request_endpoint_url() const { return "/register"; }

std::string QNRequestRegisterUser::signature_salt() const { return QNRequestSigning::DigestSalt(password_); }

void QNRequestRegisterUser::ProcessResponse() {
  ResponseString("msg", message_);
  bool sidExists = false;
  bool uidExists = false;
  const std::string sid = ResponseText("sid", sidExists);
  const std::string uid = ResponseText("uid", uidExists);
  set_success(QNReadSessionReply(sid, sidExists, uid, uidExists, session_id_, user_id_));
}
