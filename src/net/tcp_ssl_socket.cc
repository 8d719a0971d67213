#include "net/tcp_ssl_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_networking_constants.h"

namespace {

constexpr unsigned kMaxRecord = 16384;
// A writer that finds the TLS layer waiting for peer data lets the reader
// take it and looks again after this long.
constexpr std::chrono::milliseconds kWriteReadRetry{20};

// Connections the system completes for us while the accept thread is busy.
// With a handful, a burst of peers (or a flood) fills the queue and every
// later client's connect waits for a retransmitted SYN, a second or more.
// More than the connections the caps let peers hold: peers that reopen each
// connection as soon as it is closed or turned away cannot fill it ahead of
// a fresh one (the system may lower it to its own limit).
constexpr int kListenBacklog = 1024;

std::atomic<int> running_read_threads{0};

// Counts a read thread out as the very last thing it does.
struct ReadThreadCount {
  ~ReadThreadCount() {
    // The thread's OpenSSL state (its error queue) is otherwise freed only by
    // a thread-exit handler after the count is down, which a process that
    // ends right then never runs.
    OPENSSL_thread_stop();
    running_read_threads.fetch_sub(1);
  }
};

// For the paths that run when memory is short: a log line that cannot be
// made is left out.
void LogQuietly(const char* text) noexcept {
  try {
    QN_LOG_ERROR(text);
  } catch (const std::exception&) {
  }
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

// ---------------------------------------------------------------- QNSSLSession

QNSSLSession::QNSSLSession(const QNTransportSettings& settings, bool serverRole)
    : settings_(settings), server_role_(serverRole) {}

QNSSLSession::~QNSSLSession() { CloseSsl(); }

int QNSSLSession::PasswordCallback(char* buf, int size, int rwflag, void* userdata) {
  return QNSslPasswordCallback(buf, size, rwflag, userdata);
}

bool QNSSLSession::InitSsl() {
  if (shared_context_ != nullptr) {
    SSL_CTX_up_ref(shared_context_);
    QNLockGuard lock(ssl_mutex_);
    ctx_.reset(shared_context_);
    return true;
  }
  QNSslCtxPtr ctx = QNNewSslContext(settings_, server_role_);
  if (!ctx) {
    return false;
  }
  QNLockGuard lock(ssl_mutex_);
  ctx_ = std::move(ctx);
  return true;
}

bool QNSSLSession::HandShakeAsServer(int fd) { return HandShake(fd, true, settings_.handshake_timeout); }

bool QNSSLSession::HandShakeAsClient(int fd) { return HandShake(fd, false, settings_.io_timeout); }

QNSSLSession::WaitResult QNSSLSession::WaitForDescriptor(short events, std::chrono::milliseconds timeout) const {
  const bool bounded = timeout.count() >= 0;
  const auto deadline = std::chrono::steady_clock::now() + (bounded ? timeout : std::chrono::milliseconds(0));
  for (;;) {
    if (closing_) {
      return WaitResult::kClosing;
    }
    pollfd entry{session_fd_, events, 0};
    const int result = ::poll(&entry, 1, bounded ? RemainingMs(deadline) : -1);
    if (result > 0) {
      return closing_ ? WaitResult::kClosing : WaitResult::kReady;
    }
    if (result == 0) {
      return WaitResult::kTimeout;
    }
    if (errno != EINTR) {
      // The TLS call that follows reports what is wrong with the descriptor.
      return WaitResult::kReady;
    }
  }
}

bool QNSSLSession::HandShake(int fd, bool asServer, std::chrono::milliseconds timeout) {
  {
    QNWriterLock descriptorLock(descriptor_mutex_);
    session_fd_ = fd;
  }
  QNReaderLock descriptorLock(descriptor_mutex_);
  {
    QNLockGuard lock(ssl_mutex_);
    if (!ctx_) {
      QN_LOG_ERROR((asServer ? "SSL accept error: " : "SSL connect error.") << (asServer ? "no TLS context" : ""));
      return false;
    }
    ssl_.reset(SSL_new(ctx_.get()));
    BIO* bio = ssl_ ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
    if (bio == nullptr) {
      ssl_.reset();
      QN_LOG_ERROR((asServer ? "SSL accept error: " : "SSL connect error.") << (asServer ? "out of memory" : ""));
      LogSSLErrors();
      return false;
    }
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int error = SSL_ERROR_NONE;
  bool timedOut = false;
  for (;;) {
    int result = 0;
    {
      QNLockGuard lock(ssl_mutex_);
      ERR_clear_error();
      result = asServer ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
      error = SSL_get_error(ssl_.get(), result);
      if (result == 1) {
        handshake_done_ = true;
        active_ = true;
        return true;
      }
    }
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      break;
    }
    const auto wait = WaitForDescriptor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                        std::chrono::milliseconds(RemainingMs(deadline)));
    if (wait == WaitResult::kTimeout) {
      timedOut = true;
      break;
    }
    if (wait == WaitResult::kClosing) {
      return false;
    }
  }
  if (asServer) {
    if (timedOut) {
      QN_LOG_ERROR("SSL accept error: " << error << " (no handshake within " << timeout.count() << " ms)");
    } else {
      QN_LOG_ERROR("SSL accept error: " << error);
    }
  } else {
    QN_LOG_ERROR("SSL connect error." << (timedOut ? " (no handshake within the time-out)" : ""));
  }
  LogSSLErrors();
  return false;
}

int QNSSLSession::ReadData(void* buf, unsigned len) {
  return ReadData(buf, len, server_role_ ? std::chrono::milliseconds(-1) : settings_.io_timeout);
}

int QNSSLSession::ReadData(void* buf, unsigned len, std::chrono::milliseconds timeout) {
  if (!active_) {
    QN_LOG_ERROR("Unable to read, SSL not active.");
    return -1;
  }
  QNReaderLock descriptorLock(descriptor_mutex_);
  // One deadline for the whole read: a peer that trickles a record byte by
  // byte does not restart the wait.
  const bool bounded = timeout.count() >= 0;
  const auto deadline = std::chrono::steady_clock::now() + (bounded ? timeout : std::chrono::milliseconds(0));
  for (;;) {
    int result = 0;
    int error = SSL_ERROR_NONE;
    {
      QNLockGuard lock(ssl_mutex_);
      if (!ssl_ || closing_) {
        return -1;
      }
      ERR_clear_error();
      result = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<unsigned>(len, INT32_MAX)));
      error = SSL_get_error(ssl_.get(), result);
    }
    if (result > 0) {
      return result;
    }
    if (closing_) {
      // Our own Close woke the wait: not a failure of the peer.
      ERR_clear_error();
      return -1;
    }
    switch (error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        const auto wait = WaitForDescriptor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                            bounded ? std::chrono::milliseconds(RemainingMs(deadline)) : timeout);
        if (wait == WaitResult::kReady) {
          continue;
        }
        if (wait == WaitResult::kClosing) {
          return -1;
        }
        QN_LOG_DEBUG("(QNSSLSession) SSL_ERROR_WANT_WRITE / SSL_ERROR_WANT_READ" << error);
        LogSSLErrors();
        return result;
      }
      case SSL_ERROR_SYSCALL:
        QN_LOG_ERROR("SSL read code = " << error);
        QN_LOG_ERROR("SSL connection unexpected close.");
        LogSSLErrors();
        active_ = false;
        return result;
      case SSL_ERROR_ZERO_RETURN:
        QN_LOG_ERROR("SSL read error = " << error);
        QN_LOG_ERROR("SSL connection closed?");
        active_ = false;
        return result;
      default:
        QN_LOG_ERROR("SSL read problems.");
        QN_LOG_ERROR("SSL error = " << error);
        LogSSLErrors();
        active_ = false;
        return result;
    }
  }
}

int QNSSLSession::WriteData(const void* data, unsigned len) {
  if (!active_) {
    QN_LOG_ERROR("Unable to write, SSL not active.");
    return -1;
  }
  QNLockGuard writeLock(write_mutex_);
  QNReaderLock descriptorLock(descriptor_mutex_);
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned done = 0;
  auto deadline = std::chrono::steady_clock::now() + settings_.io_timeout;
  while (done < len) {
    const unsigned chunk = std::min(kMaxRecord, len - done);
    int result = 0;
    int error = SSL_ERROR_NONE;
    int savedErrno = 0;
    {
      QNLockGuard lock(ssl_mutex_);
      if (!ssl_ || !active_) {
        QN_LOG_ERROR("Unable to write, SSL not active.");
        return -1;
      }
      ERR_clear_error();
      errno = 0;
      result = SSL_write(ssl_.get(), bytes + done, static_cast<int>(chunk));
      savedErrno = errno;
      error = SSL_get_error(ssl_.get(), result);
    }
    if (result > 0) {
      done += static_cast<unsigned>(result);
      deadline = std::chrono::steady_clock::now() + settings_.io_timeout;
      continue;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // A wanted read is the reader's to make: wait briefly and try again.
      const auto wait =
          error == SSL_ERROR_WANT_WRITE
              ? WaitForDescriptor(POLLOUT, std::chrono::milliseconds(RemainingMs(deadline)))
              : WaitForDescriptor(POLLIN, std::min(kWriteReadRetry, std::chrono::milliseconds(RemainingMs(deadline))));
      if (wait == WaitResult::kClosing) {
        QN_LOG_ERROR("Unable to write, SSL not active.");
        return -1;
      }
      if (RemainingMs(deadline) > 0) {
        continue;
      }
      savedErrno = ETIMEDOUT;
    }
    QN_LOG_ERROR("SSL write error: " << error << " && errno = " << savedErrno);
    LogSSLErrors();
    active_ = false;
    return -1;
  }
  return static_cast<int>(len);
}

void QNSSLSession::CloseSsl() {
  active_ = false;
  QNLockGuard lock(ssl_mutex_);
  SendCloseNotify();
  ssl_.reset();
  ctx_.reset();
}

void QNSSLSession::SendCloseNotify() {
  if (ssl_ && handshake_done_) {
    handshake_done_ = false;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

// ----------------------------------------------------------------- QNSSLSocket

QNSSLSocket::QNSSLSocket(int fd, const QNTransportSettings& settings, SSL_CTX* sharedContext)
    : QNSSLSession(settings, true), fd_(fd) {
  shared_context_ = sharedContext;
  session_fd_ = fd;
}

QNSSLSocket::QNSSLSocket(const QNTransportSettings& settings) : QNSSLSession(settings, false) {}

QNSSLSocket::~QNSSLSocket() {
  alive_->store(false);
  Close();
}

void QNSSLSocket::OnDataRead(DataCallback callback) { callback_ = std::move(callback); }

void QNSSLSocket::AsyncReadTo(void* buf, unsigned len) {
  read_buffer_ = buf;
  read_length_ = len;
}

bool QNSSLSocket::StartReadThread() {
  QNLockGuard lock(thread_mutex_);
  if (read_thread_started_) {
    QN_LOG_ERROR("Read thread already started.");
    return false;
  }
  running_read_threads.fetch_add(1);
  if (!read_thread_.Start([this, alive = alive_] { ThreadRoutine(alive); }, settings_.thread_stack_size)) {
    const int error = errno;
    running_read_threads.fetch_sub(1);
    QN_LOG_ERROR("Unable to start a connection thread"
                 << (peer_text_.empty() ? "" : " for " + QNLogText(peer_text_).str()) << ": " << ErrnoText(error));
    return false;
  }
  read_thread_started_ = true;
  return true;
}

void QNSSLSocket::set_peer(const in_addr& address) {
  peer_address_ = address.s_addr;
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  peer_text_ = text;
}

int QNSSLSocket::RunningReadThreads() { return running_read_threads.load(); }

int QNSSLSocket::descriptor() const {
  QNReaderLock lock(descriptor_mutex_);
  return fd_.get();
}

int QNSSLSocket::WriteData(const void* data, unsigned len) {
  if (!active_ || descriptor() < 0) {
    QN_LOG_ERROR("Socket not active.");
    return -1;
  }
  return QNSSLSession::WriteData(data, len);
}

bool QNSSLSocket::OnReadThread() const { return read_thread_id_.load() == std::this_thread::get_id(); }

void QNSSLSocket::JoinReadThread() {
  QNThread thread;
  {
    QNLockGuard lock(thread_mutex_);
    if (!read_thread_.Joinable()) {
      return;
    }
    if (OnReadThread()) {
      // Destroyed from its own callback: the thread ends right after it
      // returns, touching nothing of the socket.
      if (!alive_->load()) {
        read_thread_.Detach();
      }
      return;
    }
    thread = std::move(read_thread_);
  }
  thread.Join();
}

void QNSSLSocket::Interrupt() {
  QNLockGuard lock(close_mutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  closing_ = true;
  active_ = false;
  QNReaderLock descriptorLock(descriptor_mutex_);
  {
    QNLockGuard sslLock(ssl_mutex_);
    SendCloseNotify();
  }
  if (fd_.valid()) {
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
}

void QNSSLSocket::Close() {
  Interrupt();
  JoinReadThread();
  // Every user of the descriptor has left (they hold the lock shared) before
  // the TLS objects go and the number is given back to the system.
  QNWriterLock descriptorLock(descriptor_mutex_);
  CloseSsl();
  fd_.reset();
}

std::chrono::milliseconds QNSSLSocket::ReadWait() const {
  if (read_deadline_ == Clock::time_point::max()) {
    return server_role_ ? std::chrono::milliseconds(-1) : settings_.io_timeout;
  }
  return std::chrono::milliseconds(RemainingMs(read_deadline_));
}

void QNSSLSocket::ThreadRoutine(std::shared_ptr<std::atomic<bool>> alive) {
  const ReadThreadCount countedOut;
  read_thread_id_ = std::this_thread::get_id();
  {
    // Wait until StartReadThread has stored this thread.
    QNLockGuard lock(thread_mutex_);
  }
  try {
    ReadLoop(*alive);
  } catch (const std::exception&) {
    // Out of memory in the handshake, the receiver or a request handler:
    // this connection ends, the process goes on.
    EndAfterFault(*alive);
  }
}

void QNSSLSocket::EndAfterFault(const std::atomic<bool>& alive) noexcept {
  if (!alive.load()) {
    return;
  }
  active_ = false;
  LogQuietly("A connection thread ran out of memory; closing its connection.");
  try {
    // Reported once by the receiver, even when the failure came from its
    // own report.
    DataCallback callback = callback_;
    if (callback) {
      callback(this, nullptr, 0);
    }
  } catch (const std::exception&) {
    LogQuietly("A connection that ran out of memory could not report its end.");
  }
}

void QNSSLSocket::ReadLoop(const std::atomic<bool>& alive) {
  // The handshake is part of the wait for the first request: the receiver's
  // deadline bounds it too.
  const auto wait = ReadWait();
  const auto handshakeWait =
      wait.count() < 0 ? settings_.handshake_timeout : std::min(settings_.handshake_timeout, wait);
  if (server_role_ && !HandShake(descriptor(), true, handshakeWait)) {
    if (!closing_) {
      QN_LOG_ERROR("SSL server handshake failed.");
    }
    active_ = false;
  }
  while (active_) {
    if (read_buffer_ == nullptr || read_length_ == 0 || !callback_) {
      QN_LOG_ERROR("Socket not properly initialized."
                   << "No callback configured or no read buffer provided.");
      return;
    }
    void* buffer = read_buffer_;
    const unsigned length = read_length_;
    read_buffer_ = nullptr;
    read_length_ = 0;
    const int count = ReadData(buffer, length, ReadWait());
    if (count < 1 && active_ && !closing_) {
      // Neither the peer nor a close ended the wait: the deadline did.
      read_timed_out_ = true;
    }
    // A copy: the callback may destroy the socket and with it callback_.
    DataCallback callback = callback_;
    if (count >= 1) {
      callback(this, buffer, static_cast<unsigned>(count));
      if (!alive.load()) {
        return;
      }
      continue;
    }
    callback(this, nullptr, 0);
    return;
  }
  if (callback_) {
    DataCallback callback = callback_;
    callback(this, nullptr, 0);
  }
}

// ----------------------------------------------------------------- QNSSLClient

QNSSLClient::QNSSLClient(const QNTransportSettings& settings) : QNSSLSocket(settings) {}

QNSSLClient::~QNSSLClient() { Disconnect(); }

void QNSSLClient::Disconnect() { Close(); }

bool QNSSLClient::Connect(const std::string& host, int port) {
  if (!Open(host, port)) {
    return false;
  }
  if (!StartReadThread()) {
    Close();
    return false;
  }
  return true;
}

bool QNSSLClient::Open(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    QN_LOG_ERROR("Couldn't resolve host");
    return false;
  }
  sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  address.sin_port = htons(static_cast<std::uint16_t>(port));

  if (!OpenDescriptor()) {
    return false;
  }
  if (const int error = ConnectDescriptor(address); error != 0) {
    QN_LOG_ERROR("Couldn't connect socket: " << ErrnoText(error));
    return false;
  }
  if (!InitSsl() || !HandShakeAsClient(descriptor())) {
    QN_LOG_ERROR("Couldn't init ssl.");
    Close();
    return false;
  }
  return true;
}

bool QNSSLClient::OpenDescriptor() {
  QNWriterLock lock(descriptor_mutex_);
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd_.valid()) {
    QN_LOG_ERROR("Couldn't create socket: " << ErrnoText(errno));
    return false;
  }
  session_fd_ = fd_.get();
  return true;
}

int QNSSLClient::ConnectDescriptor(const sockaddr_in& address) {
  // Shared: a Close from another thread can still wake the wait.
  QNReaderLock lock(descriptor_mutex_);
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    return 0;
  }
  int error = errno;
  if (error != EINPROGRESS) {
    return error;
  }
  const auto wait = WaitForDescriptor(POLLOUT, settings_.io_timeout);
  socklen_t size = sizeof(error);
  if (wait == WaitResult::kTimeout) {
    return ETIMEDOUT;
  }
  if (wait == WaitResult::kClosing) {
    return ECANCELED;
  }
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return errno;
  }
  return error;
}

// ----------------------------------------------------------------- QNSSLServer

QNSSLServer::QNSSLServer(const QNTransportSettings& settings) : settings_(settings) {}

QNSSLServer::~QNSSLServer() { Stop(); }

void QNSSLServer::OnNewSocket(std::shared_ptr<QNSSLSocket> /*socket*/) {
  QN_LOG_ERROR("QNSSLServer::OnNewSocket should have been overiden.");
}

bool QNSSLServer::Listen(int port) {
  QNLockGuard lifecycle(lifecycle_mutex_);
  if (listen_fd_ >= 0) {
    QN_LOG_ERROR("Socket already opened.");
    return false;
  }
  // Read the key once here: a wrong pass phrase or a missing file stops the
  // server from starting instead of failing every client after accept.
  context_ = QNNewSslContext(settings_, true);
  if (!context_) {
    return false;
  }
  QNUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    QN_LOG_ERROR("Couldn't create socket: " << ErrnoText(errno));
    return false;
  }
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!settings_.bind_address.empty() && ::inet_pton(AF_INET, settings_.bind_address.c_str(), &address.sin_addr) != 1) {
    QN_LOG_ERROR("Couldn't bind socket on port " << port << ": bad address " << QNLogText(settings_.bind_address));
    return false;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    QN_LOG_ERROR("Couldn't bind socket on port " << port << ": " << ErrnoText(errno));
    return false;
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    QN_LOG_ERROR("Unable to listen on port " << port << ": " << ErrnoText(errno));
    return false;
  }
  socklen_t size = sizeof(address);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  stopping_ = false;
  listen_fd_ = fd.get();
  if (!accept_thread_.Start([this, context = context_.get()] { ThreadRoutine(context); })) {
    QN_LOG_ERROR("Unable to start the accept thread on port " << port << ": " << ErrnoText(errno));
    listen_fd_ = -1;
    port_ = -1;
    context_.reset();
    return false;
  }
  (void)fd.release();
  return true;
}

void QNSSLServer::Stop() {
  QN_LOG_DEBUG("-- QNSSLServer::stop()");
  QNLockGuard lifecycle(lifecycle_mutex_);
  const int fd = listen_fd_;
  if (fd < 0) {
    return;
  }
  {
    QNLockGuard lock(backoff_mutex_);
    stopping_ = true;
  }
  backoff_cv_.SignalAll();
  ::shutdown(fd, SHUT_RDWR);
  QN_LOG_DEBUG("-- closed socket - waiting for accept thread to finish");
  if (accept_thread_.IsCurrent()) {
    // From OnNewSocket: the thread sees the shut socket at its next accept;
    // the descriptor is closed by the next Stop or the destructor.
    return;
  }
  accept_thread_.Join();
  ::close(fd);
  listen_fd_ = -1;
  port_ = -1;
  context_.reset();
  QN_LOG_DEBUG("-- accept thread finished");
}

bool QNSSLServer::WaitAfterResourceShortage() {
  QNMutexLock lock(backoff_mutex_);
  backoff_cv_.WaitFor(lock, std::chrono::milliseconds(100), [this] { return stopping_.load(); });
  return !stopping_;
}

void QNSSLServer::ThreadRoutine(SSL_CTX* context) {
  const int listenFd = listen_fd_;
  for (;;) {
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (!stopping_) {
        // A peer that resets before we accept must not end the server, nor
        // may a passing shortage of descriptors or memory.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
          continue;
        }
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          QN_LOG_WARN("Accept failed: " << ErrnoText(error) << "; retrying.");
          if (WaitAfterResourceShortage()) {
            continue;
          }
        }
      }
      QN_LOG_ERROR("Accept returned " << -1 << (stopping_ ? "" : " (" + ErrnoText(error) + ")"));
      return;
    }
    if (!ServeAccepted(fd, peer, context) && !WaitAfterResourceShortage()) {
      return;
    }
  }
}

bool QNSSLServer::AdmitPeer(const in_addr& /*peer*/) { return true; }

void QNSSLServer::OnSocketNotStarted(const std::shared_ptr<QNSSLSocket>& /*socket*/) {}

bool QNSSLServer::ServeAccepted(int fd, const sockaddr_in& peer, SSL_CTX* context) {
  QNUniqueFd owned(fd);
  std::shared_ptr<QNSSLSocket> socket;
  try {
    if (!AdmitPeer(peer.sin_addr)) {
      return true;
    }
    // The socket owns the descriptor once made; nothing in its making that
    // can throw comes after it has taken the descriptor.
    socket = std::make_shared<QNSSLSocket>(owned.get(), settings_, context);
    (void)owned.release();
    socket->set_peer(peer.sin_addr);
    QN_LOG_DEBUG("Connection from: " << QNLogText(socket->peer_text()) << "  (" << ntohs(peer.sin_port) << ")");
    if (!socket->InitSsl()) {
      socket->Close();
      return true;
    }
    OnNewSocket(socket);
    if (socket->StartReadThread()) {
      return true;
    }
  } catch (const std::exception&) {
    LogQuietly("Out of memory for a new connection; closing it.");
  }
  // The failure is logged; the owner lets go of the socket and the accept
  // thread waits a moment before it takes the next connection.
  if (socket) {
    socket->Close();
    OnSocketNotStarted(socket);
  }
  return false;
}
