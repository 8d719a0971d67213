#pragma once
// QNRequestCredentials: the base of the cloud calls that send the account's
// e-mail and password digest and get a session back ("/login" and
// "/register"). The digest salts the signature. Success means the reply
// carried a non-empty session id and user id that are safe to store (no CR,
// LF or NUL: they go into the user's settings file line by line), whatever
// its "stat" says. One thread, one call (see QNRequest).

#include <string>

#include "daemon/qn_request.h"

class QNRequestCredentials : public QNRequest {
 public:
  void set_email(const std::string& email);
  // The password digest (Base64 of the MD5 of the password).
  void set_encrypted_password(const std::string& passwordDigest);

  std::string session_id() const { return session_id_; }
  std::string user_id() const { return user_id_; }

  std::string signature_salt() const override;

 protected:
  QNRequestCredentials();
  // Reads "sid" and "uid" and sets the success from them.
  void ReadSessionReply();

 private:
  std::string password_;
  std::string session_id_;
  std::string user_id_;
};
