/*
 * Takes TCP connections on one thread and carries each through admission, the TLS handshake and
 * the handler on a worker thread of its own. Listen prepares the context and the socket before it
 * starts AcceptLoop, so the loop and the workers find both ready. Stop goes the other way: it ends
 * the accept loop, then has Workers close the connections and join their threads, and closes the
 * listening descriptor last.
 */
#include "fake_tls_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/tcp_ssl_socket.h"

namespace qn_fake {

TlsListener::TlsListener(QNTransportSettings settings, Handler handler, Admission admission)
    : settings_(std::move(settings)), handler_(std::move(handler)), admission_(std::move(admission)) {}

bool TlsListener::Listen(const std::string& host, int port) {
  context_ = QNNewSslContext(settings_, true);
  if (!context_) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return false;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    return false;
  }
  // With port 0 the kernel picks the port, so the bound address is read back for port() to report.
  socklen_t size = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread(&TlsListener::AcceptLoop, this);
  return true;
}

void TlsListener::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // Stop shut the listener down
    }
    if (admission_ && !admission_()) {
      ::close(fd);
      continue;
    }
    if (!workers_.Spawn([this, fd] { Serve(fd); })) {
      ::close(fd);
      return;
    }
  }
}

void TlsListener::Serve(int fd) {
  // A relay passes small messages on as they come (announcements, piped
  // requests and replies): no waiting for more to fill a segment.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  auto socket = std::make_shared<QNSSLSocket>(fd, settings_, context_.get());
  // Tracked before the handshake, so that StopAll also reaches a connection that is still in it.
  workers_.Track(socket);
  if (socket->InitSsl() && socket->HandShakeAsServer(fd)) {
    handler_(socket);
  }
  socket->Close();
}

void TlsListener::Stop() {
  // Shutdown wakes the blocked accept4. The descriptor stays open until the threads are joined, so
  // its number cannot be reused while the loop still accepts on it.
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  if (accept_thread_.joinable()) {
    accept_thread_.join();
  }
  workers_.StopAll();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  port_ = -1;
}

}  // namespace qn_fake
