#pragma once
// QNRequestRegisterUser: the cloud's "/register" call, which creates an
// account and logs it in. Its reply is read like the log-in's (non-empty,
// storable session id and user id); the cloud's "msg" is kept for the log.
// One thread, one call (see QNRequest).

#include <string>

#include "daemon/qn_request.h"

class QNRequestRegisterUser : public QNRequest {
 public:
  QNRequestRegisterUser();

  void set_email(const std::string& email);
  void set_encrypted_password(const std::string& passwordDigest);

  std::string session_id() const { return session_id_; }
  std::string user_id() const { return user_id_; }
  std::string message() const { return message_; }

  std::string request_endpoint_url() const override;
  std::string signature_salt() const override;
  void ProcessResponse() override;

 private:
  std::string password_;
  std::string session_id_;
  std::string user_id_;
  std::string message_;
};
