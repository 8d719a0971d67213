#pragma once
// TLS helpers shared by the daemon's TLS sockets and its blocking TLS client:
// owning pointers for OpenSSL handles, the error-queue logger and the set-up
// of a TLS context from the transport settings. Reentrant; OpenSSL's error
// queue is per thread, so LogSSLErrors reports the calling thread's errors.

#include <openssl/ssl.h>

#include <memory>

#include "net/qn_transport_settings.h"

struct QNSslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct QNSslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using QNSslCtxPtr = std::unique_ptr<SSL_CTX, QNSslCtxDeleter>;
using QNSslPtr = std::unique_ptr<SSL, QNSslDeleter>;

// Drains the calling thread's OpenSSL error queue: two ERROR lines per entry.
void LogSSLErrors();

// The pass-phrase callback of the private key; userdata is the pass phrase
// (a const std::string*). Copies it with its NUL when it fits the buffer and
// returns its length, otherwise copies nothing and returns 0.
int QNSslPasswordCallback(char* buf, int size, int rwflag, void* userdata);

// A new context of TLS_method with the settings' minimum version, the
// certificate chain and the private key of the settings' certificate file.
// For the client role it also arms peer verification against the settings'
// CA file, or warns once per process that peers go unverified. Null on
// failure, after the failing step's ERROR line and LogSSLErrors.
QNSslCtxPtr QNNewSslContext(const QNTransportSettings& settings, bool serverRole);
