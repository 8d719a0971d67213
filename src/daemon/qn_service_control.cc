/*
 * Runs the socket side of the control port. Listen binds the socket, publishes its descriptor and
 * starts the accept thread, which takes each connection through ReadRequest, RunCommand and
 * WriteReply before it accepts the next. The atomic listening_socket_ doubles as the run flag:
 * Stop resets it first, then wakes the accept call, so the loop finds the port closed.
 */
#include "daemon/qn_service_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"

namespace {

// Accept errors that say nothing about the listening socket itself.
bool IsTransientAcceptError(int error) {
  // Some of these concern one connection that failed, others a shortage in the process or system;
  // in both cases a later accept on the same socket can succeed.
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

QNServiceControl::~QNServiceControl() { Stop(); }

bool QNServiceControl::Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QN_LOG_ERROR("Couldn't bind socket on port " << port << ": " << ErrnoText(errno));
    return false;
  }
  const int on = 1;
  // Lets a restarted daemon bind again while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    QN_LOG_ERROR("Couldn't bind socket on port " << port);
    close(fd);
    return false;
  }
  if (listen(fd, 5) != 0) {
    QN_LOG_ERROR("Unable to listen on port " << port);
    close(fd);
    return false;
  }
  socklen_t length = sizeof address;
  // With port 0 the system picks the number, so the bound address is read back to learn it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Must be set before the thread starts: ThreadRoutine reads it at once and would return on
  // kQNInvalidSocket.
  listening_socket_ = fd;
  if (!accept_thread_.Start([this] { ThreadRoutine(); })) {
    QN_LOG_ERROR("Unable to start the accept thread on port " << port_ << ": " << ErrnoText(errno));
    listening_socket_ = kQNInvalidSocket;
    port_ = kQNInvalidPort;
    close(fd);
    return false;
  }
  return true;
}

void QNServiceControl::Stop() {
  const int fd = listening_socket_.load();
  // A second Stop, such as the destructor's after an explicit one, ends here.
  if (fd == kQNInvalidSocket) {
    return;
  }
  QN_LOG_INFO("Service Control stoping...");
  listening_socket_ = kQNInvalidSocket;
  // shutdown wakes the blocked accept; the descriptor is closed only once the
  // accept thread can no longer use it.
  shutdown(fd, SHUT_RDWR);
  // Stopped by a command on the accept thread itself, this detaches it: the
  // loop sees the closed port when the command returns.
  accept_thread_.Join();
  close(fd);
  port_ = kQNInvalidPort;
  QN_LOG_INFO("Service Control stoped!");
}

void QNServiceControl::ThreadRoutine() {
  // A local copy, so accept4 keeps a valid descriptor number when Stop resets the member.
  const int fd = listening_socket_.load();
  while (listening_socket_ != kQNInvalidSocket) {
    const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      ProcessCommand(connection);
      close(connection);
      continue;
    }
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (listening_socket_ == kQNInvalidSocket || !IsTransientAcceptError(error)) {
      QN_LOG_ERROR("Accept returned " << -1);
      return;
    }
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // Out of descriptors or memory: give the process a moment to free some.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

std::optional<std::string> QNServiceControl::ReadRequest(int connection) const {
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + limits_.read_timeout;
  while (request.empty() || request.back() != '\0') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{connection, POLLIN, 0};
    // The wait is what remains until one fixed deadline, so a client sending a byte at a time
    // gains no extra time. With nothing left, poll is skipped and the request counts as late.
    const int ready = left.count() > 0 ? poll(&waiting, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      QN_LOG_WARN("Service Control: request not complete within " << limits_.read_timeout.count()
                                                                  << " ms, connection dropped");
      return std::nullopt;
    }
    char buffer[64] = {};
    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // 0 means the client closed its side before the final NUL; the partial request is dropped.
    if (got <= 0) {
      return std::nullopt;
    }
    request.append(buffer, static_cast<std::size_t>(got));
    // Tested after each chunk and with the NUL counted: by default 65536 bytes pass and 65537 do
    // not. The buffer can exceed the cap by at most one 64-byte chunk.
    if (request.size() > limits_.max_request_bytes) {
      QN_LOG_WARN("Service Control: request larger than " << limits_.max_request_bytes << " bytes, connection dropped");
      return std::nullopt;
    }
  }
  request.pop_back();
  return request;
}

void QNServiceControl::WriteReply(int connection, const std::string& reply) {
  if (reply.empty()) {
    return;
  }
  QN_LOG_DEBUG("Service Control - sending back: " << QNLogText(reply));
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which by
  // default would end the daemon.
  if (send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) {
    QN_LOG_WARN("W: unable to send response to client");
  }
}

void QNServiceControl::ProcessCommand(int connection) {
  const auto request = ReadRequest(connection);
  if (!request) {
    return;
  }
  WriteReply(connection, RunCommand(*request));
}
