/*
 * Carries length-prefixed frames over a local stream socket. The listening side runs
 * InitSocketServer and then Accept, which places each connection in a second object; the other
 * side runs ConnectToServer, and both then use Send and Receive. These load the descriptor from an
 * atomic without a lock, while storing, closing and shutting it down take closeMutex_. A time-out
 * becomes one deadline per frame, kept by non-blocking calls that wait in poll between attempts.
 */
#include "common/qn_process_helper_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/qn_encoding.h"
#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "common/qn_utils.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string QNProcessHelperSocket::HelperSocketFolder() {
  const char* folder = std::getenv(kQNHelperSocketFolderVariable);
  if (folder == nullptr || *folder == '\0') return kQNDefaultHelperSocketFolder;
  return folder;
}

std::string QNProcessHelperSocket::HelperSocketPath(const std::string& socketName) {
  std::string path = HelperSocketFolder();
  // back() needs a non-empty string; HelperSocketFolder provides one by treating an empty variable
  // like an unset one.
  if (path.back() != '/') path += '/';
  return path + socketName;
}

QNProcessHelperSocket::QNProcessHelperSocket(std::string path, std::chrono::milliseconds connectTimeout,
                                             std::chrono::milliseconds transferTimeout)
    : path_(std::move(path)), connectTimeout_(connectTimeout), transferTimeout_(transferTimeout) {
  address_.sun_family = AF_UNIX;
  // sun_path holds 108 bytes: at most 107 of the path and a terminating NUL.
  const size_t copied = std::min(path_.size(), sizeof(address_.sun_path) - 1);
  // address_ starts out zeroed, so the bytes behind the copied path already end the string.
  std::memcpy(address_.sun_path, path_.data(), copied);
}

QNProcessHelperSocket::~QNProcessHelperSocket() {
  Close();
  address_ = sockaddr_un{};
}

bool QNProcessHelperSocket::Create() {
  // set_m_sock overwrites the descriptor without closing it, so an open one has to be closed
  // first.
  Close();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_m_sock(fd);
  return fd != -1;
}

bool QNProcessHelperSocket::Bind() {
  const int fd = sock_.load();
  if (fd == -1) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0) return false;
  // Only our own user may reach the helpers: they read any file a request
  // names and write where it says.
  return ::chmod(address_.sun_path, S_IRUSR | S_IWUSR) == 0;
}

bool QNProcessHelperSocket::Listen() {
  const int fd = sock_.load();
  if (fd == -1) return false;
  return ::listen(fd, kQNListenBacklog) == 0;
}

bool QNProcessHelperSocket::Accept(const std::shared_ptr<QNProcessHelperSocket>& client) {
  const int listening = sock_.load();
  if (listening == -1 || !client) return false;
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // errno is copied before anything else runs, as the logging calls may change it.
    const int error = errno;
    // EINVAL is the listening socket shut down for a stop: not a fault.
    if (error == EINVAL) {
      QN_LOG_DEBUG("Accept on (" << path_ << ") ended: " << ErrnoText(error));
    } else {
      QN_LOG_ERROR("Accept on (" << path_ << ") Error: " << error << " " << ErrnoText(error));
    }
    return false;
  }
  // The check precedes the hand-over, so a refused peer leaves client as it was.
  if (!PeerIsTrusted(fd)) {
    ::close(fd);
    return false;
  }
  client->set_m_sock(fd);
  // The serving end reads requests and waits for the next one without end.
  client->set_max_frame_length(kQNMaxRequestFrameLength);
  client->set_transfer_timeout(std::chrono::milliseconds::zero());
  return true;
}

bool QNProcessHelperSocket::InitSocketServer() {
  if (!Create()) {
    const int error = errno;
    QN_LOG_ERROR("Socket " << path_ << " failed to create (" << ErrnoText(error) << ")");
    return false;
  }
  // A leftover of an earlier run would make bind fail.
  ::unlink(address_.sun_path);
  if (!Bind()) {
    const int error = errno;
    QN_LOG_ERROR("Socket " << path_ << " failed to bind (" << ErrnoText(error) << ")");
    Close();
    return false;
  }
  if (!Listen()) {
    const int error = errno;
    QN_LOG_ERROR("Socket " << path_ << " failed to listen (" << ErrnoText(error) << ")");
    Close();
    return false;
  }
  return true;
}

bool QNProcessHelperSocket::ConnectToServer() {
  // A descriptor that is already open, for example from Create, is used as it is.
  if (!IsValid() && !Create()) {
    const int error = errno;
    QN_LOG_ERROR("Create Error: " << ErrnoText(error));
    return false;
  }
  const int fd = sock_.load();
  if (!ConnectOnce(fd)) {
    const int error = errno;
    QN_LOG_ERROR("Connect to (" << path_ << ") Error: " << error);
    // Whether a socket whose connect failed can connect again is unspecified;
    // the next attempt starts with a new one.
    Close();
    return false;
  }
  if (!PeerIsTrusted(fd)) {
    Close();
    return false;
  }
  return true;
}

bool QNProcessHelperSocket::ConnectOnce(int fd) {
  // A connect to a listener whose backlog is full waits for room; the send
  // time-out bounds that wait (EAGAIN when it runs out).
  const bool timed = connectTimeout_.count() > 0;
  if (timed) {
    const timeval tv = ToTimeval(connectTimeout_);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_));
  } while (result != 0 && errno == EINTR);
  // The setsockopt below may change errno, which ConnectToServer logs, so the value left by
  // connect is kept and put back.
  const int error = errno;
  if (timed) {
    // Sends are bounded with poll instead, per frame.
    const timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  }
  errno = error;
  return result == 0;
}

// The kernel supplies these credentials, so they do not depend on anything the peer sends. A
// process with effective uid 1000 accepts peers of uid 1000 and 0 and refuses uid 1001.
bool QNProcessHelperSocket::PeerIsTrusted(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    const int error = errno;
    QN_LOG_ERROR("Peer credentials of (" << path_ << ") unreadable: " << ErrnoText(error));
    return false;
  }
  if (peer.uid == ::geteuid() || peer.uid == 0) return true;
  QN_LOG_ERROR("Peer of (" << path_ << ") refused: uid " << peer.uid << " pid " << peer.pid);
  return false;
}

bool QNProcessHelperSocket::Send(const unsigned char* data, unsigned length) {
  const int fd = sock_.load();
  if (fd == -1) return false;
  unsigned char header[4];
  intToByteArray(length, header);
  // Header and payload go out as two pieces of one message, which avoids copying them into a joint
  // buffer. The const_cast is there because iovec has no const pointer; sendmsg only reads the
  // bytes.
  iovec pieces[2] = {{header, sizeof(header)}, {const_cast<unsigned char*>(data), length}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = length == 0 ? 1 : 2;

  const bool timed = transferTimeout_.count() > 0;
  // Taken once before the loop, so a peer that drains the frame slowly cannot extend the time
  // allowed.
  const Clock::time_point deadline = DeadlineFromNow();
  while (message.msg_iovlen > 0) {
    // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking, so that WaitReady
    // can apply the deadline. Without a time-out the call simply blocks.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
    if (sent < 0 && errno == EINTR) continue;
    // When the wait fails, errno holds ETIMEDOUT or the error from poll, and the branch below
    // reports it.
    if (sent < 0 && timed && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLOUT, deadline)) continue;
    if (sent <= 0) {
      const int error = sent == 0 ? EPIPE : errno;
      // The flag has to be read before Close, which clears it.
      if (shutDown_) {
        QN_LOG_DEBUG("Send to (" << path_ << ") skipped: the socket was shut down");
      } else {
        QN_LOG_ERROR("Send to (" << path_ << ") Error: " << error << " " << ErrnoText(error));
      }
      Close();
      return false;
    }
    // Drop what went out from the front of the two pieces.
    size_t done = static_cast<size_t>(sent);
    // With a 10-byte payload and 7 bytes sent, the 4-byte header is dropped and done falls to 3;
    // the payload piece then starts 3 bytes further on with 7 left.
    while (message.msg_iovlen > 0 && done >= message.msg_iov[0].iov_len) {
      done -= message.msg_iov[0].iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov[0].iov_base = static_cast<unsigned char*>(message.msg_iov[0].iov_base) + done;
      message.msg_iov[0].iov_len -= done;
    }
  }
  return true;
}

int QNProcessHelperSocket::Receive(std::shared_ptr<unsigned char>& data) {
  data.reset();
  if (!IsValid()) return -1;
  // One deadline covers header and payload together.
  const Clock::time_point deadline = DeadlineFromNow();

  unsigned char header[4];
  // A peer that hangs up between two frames also ends here, with -1 and not 0.
  if (ReadExactly(header, sizeof(header), deadline) != ReadResult::kOk) return -1;
  const uint32_t length = intFromByteArray(header);
  if (length > maxFrameLength_) {
    QN_LOG_ERROR("Frame length " << length << " on (" << path_ << ") above the limit of " << maxFrameLength_);
    Close();
    return -1;
  }

  std::shared_ptr<unsigned char[]> buffer;
  try {
    // The buffer is left uninitialised to save the zeroing; it reaches the caller only after
    // ReadExactly has filled it completely.
    buffer = std::make_shared_for_overwrite<unsigned char[]>(length);
  } catch (const std::bad_alloc&) {
    QN_LOG_ERROR("No memory for a frame of " << length << " bytes on (" << path_ << ")");
    Close();
    return -1;
  }
  // For a length of 0 the read loop does not run and the result is kOk.
  switch (ReadExactly(buffer.get(), length, deadline)) {
    case ReadResult::kOk:
      // The aliasing constructor hands out the array under the caller's
      // pointer type; the array is freed with delete[] by its own holder.
      data = std::shared_ptr<unsigned char>(buffer, buffer.get());
      return static_cast<int>(length);
    // data is still null here, whereas an empty frame hands out its buffer along with the same 0.
    case ReadResult::kPeerClosed:
      return 0;
    case ReadResult::kError:
      break;
  }
  return -1;
}

QNProcessHelperSocket::ReadResult QNProcessHelperSocket::ReadExactly(unsigned char* out, size_t length,
                                                                     Clock::time_point deadline) {
  const int fd = sock_.load();
  const bool timed = transferTimeout_.count() > 0;
  size_t got = 0;
  // A stream may deliver a frame in parts, so reading goes on until the count is complete.
  while (got < length) {
    const ssize_t n = ::recv(fd, out + got, length - got, timed ? MSG_DONTWAIT : 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // At least one byte was asked for, so 0 means the end of the stream. A Shutdown from another
    // thread also shows up this way.
    if (n == 0) {
      QN_LOG_DEBUG("The socket was orderly shutdown.");
      Close();
      return ReadResult::kPeerClosed;
    }
    if (errno == EINTR) continue;
    if (timed && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLIN, deadline)) continue;
    const int error = errno;
    QN_LOG_ERROR("ReceiveInternal Error: " << error);
    Close();
    return ReadResult::kError;
  }
  return ReadResult::kOk;
}

bool QNProcessHelperSocket::WaitReady(int fd, short events, Clock::time_point deadline) const {
  for (;;) {
    // Rounding up turns a remainder of 0.4 ms into 1 ms; rounding down would give 0 and report the
    // time-out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    // poll also returns a positive count for a hang-up or an error; the send or recv that follows
    // then reports it.
    if (ready > 0) return true;
    // After a signal, or when poll runs out, the loop works out the remaining time again.
    if (ready < 0 && errno != EINTR) return false;
  }
}

Clock::time_point QNProcessHelperSocket::DeadlineFromNow() const {
  // This value is a mere placeholder: without a time-out, neither Send nor ReadExactly calls
  // WaitReady.
  if (transferTimeout_.count() <= 0) return Clock::time_point::max();
  return Clock::now() + transferTimeout_;
}

void QNProcessHelperSocket::Close() {
  QNLockGuard lock(closeMutex_);
  // The exchange makes a second Close harmless, since it finds -1. Clearing shutDown_ lets the
  // next descriptor start without the old mark.
  const int fd = sock_.exchange(-1);
  if (fd != -1) ::close(fd);
  shutDown_ = false;
}

void QNProcessHelperSocket::Shutdown() {
  QNLockGuard lock(closeMutex_);
  const int fd = sock_.load();
  if (fd == -1) return;
  // Set before the shutdown, so that a Send failing because of it already sees the flag and logs
  // no error. The descriptor stays open for the I/O thread to close.
  shutDown_ = true;
  ::shutdown(fd, SHUT_RDWR);
}

void QNProcessHelperSocket::set_m_sock(int sock) {
  QNLockGuard lock(closeMutex_);
  sock_.store(sock);
}

// Whoever calls this must hold the descriptor elsewhere and close it, as Close will find nothing
// here.
void QNProcessHelperSocket::InvalidateSocket() { set_m_sock(-1); }

// The leading :: selects the free function; without it the method would call itself.
uint32_t QNProcessHelperSocket::intFromByteArray(const unsigned char* bytes) { return ::intFromByteArray(bytes); }
