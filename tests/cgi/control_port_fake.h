#pragma once
// Stand-in for the daemon's control port on 127.0.0.1, port 0: like the
// daemon it serves one connection at a time, reads a request until a read
// ends with a NUL byte (or the peer closes), records the bytes, answers
// through the test's handler and closes. The default handler writes the
// scripted reply in one write. Its thread ends when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qn_test {

class ControlPortFake {
 public:
  // Gets the connection, and the client's port on it.
  using Handler = std::function<void(int fd, int clientPort)>;

  ControlPortFake() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_, 5) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ControlPortFake(const ControlPortFake&) = delete;
  ControlPortFake& operator=(const ControlPortFake&) = delete;
  ~ControlPortFake() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }

  int port() const { return port_; }

  void SetReply(const std::string& reply) {
    SetHandler([reply](int fd, int) { WriteAll(fd, reply); });
  }
  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  static bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  void Serve() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::string request = ReadRequest(fd);
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
      }
      if (handler) handler(fd, ntohs(peer.sin_port));
      ::close(fd);
    }
  }

  static std::string ReadRequest(int fd) {
    std::string request;
    char buffer[64];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return request;
      request.append(buffer, static_cast<size_t>(n));
      if (buffer[n - 1] == '\0') return request;
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<std::string> requests_;
};

}  // namespace qn_test
