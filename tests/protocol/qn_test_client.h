#pragma once
// A client of the client protocol for tests, benchmarks and the qn_probe
// tool, written apart from the daemon's code so that it checks it rather
// than mirrors it: a blocking OpenSSL client (with the TLS version window
// and verification chosen per test), the frame and signature builders of any
// client type with any token and salt, a raw mode for malformed bytes, and
// the reader and verifier of replies. Header-only; one object per thread.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../net/ignore_sigpipe.h"

namespace qn_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kPingType = 0xC0;
inline constexpr std::uint8_t kSignatureType = 0xD2;
inline constexpr std::uint8_t kErrorType = 0xFF;

// The identification texts of the client types 1 to 9.
inline std::string ClientIdFor(unsigned clientType) {
  static const std::array<const char*, 10> kIds = {
      "",        "Tolvane-1.0",       "Android-1.0",      "iPad-1.0",       "iPhone-1.0",
      "CWS-1.0", "Android_Music-1.0", "iPhone_Music-1.0", "iPad_Music-1.0", "Android_Tolvane-1.0"};
  return clientType < kIds.size() ? kIds[clientType] : "";
}

inline void AppendBE32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline std::uint32_t ReadBE32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

// The prefixed request header: version text NUL-padded to 10 bytes (longer
// texts are cut), type, length.
inline Bytes PrefixedHeader(const std::string& dbVersion, std::uint8_t type, std::uint32_t length) {
  Bytes out(10, 0);
  std::memcpy(out.data(), dbVersion.data(), std::min<std::size_t>(dbVersion.size(), 10));
  out.push_back(type);
  AppendBE32(out, length);
  return out;
}

inline Bytes HmacSha1(const std::string& message, const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &size);
  return Bytes(digest, digest + size);
}

// "clientId[&uuid][&extra]&msgType&value", then "&field" per field.
inline std::string SignatureBase(unsigned clientType, const std::string& uuid, const std::string& extra,
                                 unsigned msgType, std::uint32_t value, const std::vector<std::string>& fields = {}) {
  std::string base = ClientIdFor(clientType);
  if (!uuid.empty()) base += "&" + uuid;
  if (!extra.empty()) base += "&" + extra;
  base += "&" + std::to_string(msgType) + "&" + std::to_string(value);
  for (const auto& field : fields) base += "&" + field;
  return base;
}

inline Bytes SignatureMessage(std::uint8_t clientType, const Bytes& hmac, std::uint32_t length = 22,
                              std::uint8_t version = 1) {
  Bytes out{kSignatureType};
  AppendBE32(out, length);
  out.push_back(clientType);
  out.push_back(version);
  out.insert(out.end(), hmac.begin(), hmac.end());
  return out;
}

struct PingRequest {
  std::string db_version;
  std::uint8_t client_type = 2;
  std::string token;  // of client_type
  std::string uuid;   // the server's, as the base carries it
  std::string salt;   // empty for a ping
};

// The 42 bytes of a signed ping.
inline Bytes MakeSignedPing(const PingRequest& ping) {
  Bytes out = PrefixedHeader(ping.db_version, kPingType, 0);
  const std::string base = SignatureBase(ping.client_type, ping.uuid, ping.db_version, kPingType, 0);
  const Bytes signature = SignatureMessage(ping.client_type, HmacSha1(base, ping.token + ping.salt));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

struct Reply {
  std::uint8_t type = 0;
  Bytes payload;
  Bytes signature;  // empty for an unsigned reply

  std::string Text() const { return std::string(payload.begin(), payload.end()); }
  bool IsBinaryError() const { return type == kErrorType && payload.size() == 1; }
};

// Whether a reply's signature is the server's (client type 1) over
// "Tolvane-1.0[&uuid]&type&length&payload".
inline bool VerifyJsonReply(const Reply& reply, const std::string& serverToken, const std::string& uuid,
                            const std::string& salt) {
  const std::string base =
      SignatureBase(1, uuid, "", reply.type, static_cast<std::uint32_t>(reply.payload.size()), {reply.Text()});
  return reply.signature == SignatureMessage(1, HmacSha1(base, serverToken + salt));
}

class TlsTestClient {
 public:
  struct Options {
    int min_version = TLS1_2_VERSION;
    int max_version = 0;        // 0: the library's highest
    bool allow_legacy = false;  // security level 0, so TLS 1.0 can be offered at all
    std::string ca_file;        // verify the server against it when set
    std::chrono::milliseconds timeout{10000};
    std::string source_address;  // a loopback address of our own (127.0.0.2...); empty: the system's choice
  };

  TlsTestClient() = default;
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;
  ~TlsTestClient() { Reset(); }

  // TCP only: for clients that never start (or finish) the handshake.
  bool ConnectTcp(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  const std::string& sourceAddress = "") {
    Reset();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd_ >= 0;
    if (ok && !sourceAddress.empty()) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ok = inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) == 1 &&
           bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0;
    }
    ok = ok && connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!ok) return false;
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return true;
  }

  bool Connect(const std::string& host, int port, const Options& options) {
    if (!ConnectTcp(host, port, options.timeout, options.source_address)) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_min_proto_version(ctx_, options.min_version);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    if (options.allow_legacy) SSL_CTX_set_security_level(ctx_, 0);
    if (!options.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ctx_, options.ca_file.c_str(), nullptr) != 1) return false;
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }
  bool Connect(const std::string& host, int port) { return Connect(host, port, Options{}); }

  // Raw bytes on the TCP connection (no TLS): garbage or a partial hello.
  bool SendRaw(const Bytes& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // One TLS record per call.
  bool Send(const std::uint8_t* data, std::size_t size) {
    if (ssl_ == nullptr) return false;
    if (size == 0) return true;
    return SSL_write(ssl_, data, static_cast<int>(size)) == static_cast<int>(size);
  }
  bool Send(const Bytes& bytes) { return Send(bytes.data(), bytes.size()); }

  // The bytes in pieces cut at the given offsets, one write per piece.
  bool SendSplit(const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      if (!Send(bytes.data() + from, cut - from)) return false;
      from = cut;
    }
    return Send(bytes.data() + from, bytes.size() - from);
  }

  std::optional<Bytes> ReadExactly(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
      const int n = SSL_read(ssl_, out.data() + done, static_cast<int>(count - done));
      if (n <= 0) {
        ERR_clear_error();
        return std::nullopt;
      }
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

  // One reply: a plain frame, then its signature unless it is the binary
  // error reply.
  std::optional<Reply> ReadReply() {
    auto header = ReadExactly(5);
    if (!header) return std::nullopt;
    Reply reply;
    reply.type = (*header)[0];
    auto payload = ReadExactly(ReadBE32(header->data() + 1));
    if (!payload) return std::nullopt;
    reply.payload = std::move(*payload);
    if (reply.IsBinaryError()) return reply;
    auto signature = ReadExactly(27);
    if (!signature) return std::nullopt;
    reply.signature = std::move(*signature);
    return reply;
  }

  // True once the server has closed the connection (TLS close or TCP end),
  // false when data arrived instead or the read timed out.
  bool ServerClosed() {
    std::uint8_t byte = 0;
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, &byte, 1);
      if (n > 0) return false;
      const int error = SSL_get_error(ssl_, n);
      const int savedErrno = errno;
      ERR_clear_error();
      // A close notification, a bare end of the TCP stream or a reset; only
      // the receive time-out means the server is still there.
      return !(error == SSL_ERROR_SYSCALL && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK));
    }
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Sends the TLS close notification, then closes.
  void CloseTls() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    Reset();
  }

  int version() const { return ssl_ != nullptr ? SSL_version(ssl_) : 0; }
  std::string version_text() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }
  std::string cipher() const { return ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : ""; }
  int fd() const { return fd_; }

  void Reset() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace qn_test
