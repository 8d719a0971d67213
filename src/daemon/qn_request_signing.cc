/*
 * Holds the process-wide client token under a mutex and derives signatures and salts from it and
 * from digests.
 */
#include "daemon/qn_request_signing.h"

#include "common/qn_encoding.h"
#include "common/qn_networking_constants.h"

const std::string QNRequestSigning::client_id_ = kQNClientIDTolvane;
QNMutex QNRequestSigning::mutex_;
std::string QNRequestSigning::client_token_;

std::string QNRequestSigning::ClientId() { return client_id_; }

std::string QNRequestSigning::ClientToken() {
  QNMutexLock lock(mutex_);
  return client_token_;
}

void QNRequestSigning::SetClientToken(const std::string& token) {
  QNMutexLock lock(mutex_);
  client_token_ = token;
}

std::string QNRequestSigning::MakeSignature(const std::string& salt, const std::string& message) {
  // ClientToken() returns a copy and releases the mutex, so hashing runs unlocked.
  return Base64Encode(HmacSHA1(message, ClientToken() + salt), false);
}

std::string QNRequestSigning::DigestSalt(const std::string& passwordDigest) {
  // The 16 digest bytes become 24 Base64 characters.
  return Base64Encode(Md5(passwordDigest), false);
}
