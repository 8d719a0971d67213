#pragma once
// QNRequestLogin: the cloud's "/login" call. Success means the reply carried
// a non-empty session id and user id that are safe to store (no CR, LF or
// NUL: they go into the user's settings file line by line), whatever its
// "stat" says. One thread, one call (see QNRequest).

#include <string>

#include "daemon/qn_request.h"

class QNRequestLogin : public QNRequest {
 public:
  QNRequestLogin();

  void set_email(const std::string& email);
  // The password digest (Base64 of the MD5 of the password); also the
  // source of the signature salt.
  void set_encrypted_password(const std::string& passwordDigest);

  std::string session_id() const { return session_id_; }
  std::string user_id() const { return user_id_; }

  std::string request_endpoint_url() const override;
  std::string signature_salt() const override;
  void ProcessResponse() override;

 private:
  std::string password_;
  std::string session_id_;
  std::string user_id_;
};

// The reading of a log-in or registration reply shared by both requests:
// both ids exist, are non-empty and hold no CR, LF or NUL. On success they
// are stored in sessionId and userId; on failure those stay unchanged.
bool QNReadSessionReply(const std::string& sid, bool sidExists, const std::string& uid, bool uidExists,
                        std::string& sessionId, std::string& userId);
