#pragma once
// QNRequestSigning: the client id and client token of the cloud web-API
// calls, and the signature that every call carries in its field "sig".
//
// The token is a deployment secret (setting "CwsClientToken"): there is no
// built-in value, and it never reaches a log line. It is read by every
// thread that performs a request and replaced only when the configured
// value changes, under a mutex.

#include <string>

#include "common/qn_mutex.h"

class QNRequestSigning {
 public:
  QNRequestSigning() = delete;

  static std::string ClientId();
  static std::string ClientToken();
  static void SetClientToken(const std::string& token);

  // Base64 (28 characters) of HMAC-SHA1 over message with the key
  // client token + salt.
  static std::string MakeSignature(const std::string& salt, const std::string& message);

  // The login-type salt: Base64 of the MD5 digest of the password digest.
  static std::string DigestSalt(const std::string& passwordDigest);

 private:
  static const std::string client_id_;
  static QNMutex mutex_;
  static std::string client_token_ GUARDED_BY(mutex_);
};
