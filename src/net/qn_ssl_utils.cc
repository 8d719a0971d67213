/*
 * Builds the TLS contexts of the daemon from its transport settings and reports OpenSSL failures.
 * QNNewSslContext runs its steps in a fixed order and returns null at the first that fails; the
 * owning pointer then frees the half-built context. Its helpers supply the pass phrase, set up the
 * check of peers and empty the error queue into the log.
 */
#include "net/qn_ssl_utils.h"

#include <openssl/err.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"

void LogSSLErrors() {
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, so old errors
  // don't show up in a later report.
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    QN_LOG_ERROR("SSL error code [" << code << "]");
    QN_LOG_ERROR("SSL error description [" << QNLogText(text) << "]");
  }
}

int QNSslPasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password == nullptr || buf == nullptr || size <= 0) {
    return 0;
  }
  // Equal sizes are refused too, because the NUL needs a byte: a pass phrase of 8 characters needs
  // a size of at least 9.
  if (password->size() >= static_cast<std::size_t>(size)) {
    return 0;
  }
  std::memcpy(buf, password->c_str(), password->size() + 1);
  return static_cast<int>(password->size());
}

namespace {

void WarnOnceAboutUnverifiedPeers() {
  static std::atomic<bool> warned{false};
  // exchange returns the old value in one atomic step, so of several threads arriving together
  // just one logs.
  if (!warned.exchange(true)) {
    QN_LOG_WARN("No TLS CA file is configured: the certificates of outgoing TLS peers are not verified.");
  }
}

// False only when a configured CA file can't be loaded; with none configured the set-up goes on.
bool ArmPeerVerification(SSL_CTX* ctx, const QNTransportSettings& settings) {
  if (settings.ca_file.empty()) {
    WarnOnceAboutUnverifiedPeers();
    return true;
  }
  if (SSL_CTX_load_verify_locations(ctx, settings.ca_file.c_str(), nullptr) != 1) {
    QN_LOG_ERROR("Can't read CA file " << QNLogText(settings.ca_file) << ".");
    LogSSLErrors();
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

}  // namespace

QNSslCtxPtr QNNewSslContext(const QNTransportSettings& settings, bool serverRole) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  QNSslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) {
    QN_LOG_ERROR("Can't create new ssl context.");
    LogSSLErrors();
    return nullptr;
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), settings.min_tls_version) != 1) {
    QN_LOG_ERROR("Can't set the minimum TLS version " << settings.min_tls_version << ".");
    LogSSLErrors();
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certificate_path.c_str()) != 1) {
    QN_LOG_ERROR("Can't read certificate file.");
    LogSSLErrors();
    return nullptr;
  }
  // The pass phrase is only needed while the key is read: the callback's data
  // pointer is cleared right after, so the context never keeps it.
  SSL_CTX_set_default_passwd_cb(ctx.get(), QNSslPasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<std::string*>(&settings.certificate_password));
  // Comes after the certificate, because OpenSSL then also checks that the key belongs to it.
  const int keyResult = SSL_CTX_use_PrivateKey_file(ctx.get(), settings.certificate_path.c_str(), SSL_FILETYPE_PEM);
  // Runs before the result is examined, so the failure path clears the pointer too. The callback
  // stays installed and returns 0 for a null pointer.
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  if (keyResult != 1) {
    QN_LOG_ERROR("Can't read key file.");
    LogSSLErrors();
    return nullptr;
  }
  if (!serverRole && !ArmPeerVerification(ctx.get(), settings)) {
    return nullptr;
  }
  return ctx;
}
