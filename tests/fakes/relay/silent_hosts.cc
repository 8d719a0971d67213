/*
 * Opens one listening socket per address on a shared port, then polls those sockets to count the
 * ones holding a connection. The constructor repeats ListenAll until a port works on every
 * address; the sockets stay in sockets_ afterwards, since HostsReached reads their queues.
 */
#include "silent_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace qn_fake {
namespace {

constexpr int kAttempts = 20;
// Enough for every connection a test makes to one host: they stay queued,
// never accepted.
constexpr int kBacklog = 64;

}  // namespace

SilentHosts::SilentHosts(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
  for (int attempt = 0; attempt < kAttempts && port_ == 0; ++attempt) {
    port_ = ListenAll(0);
  }
}

int SilentHosts::ListenAll(int port) {
  sockets_.clear();
  for (const std::string& host : addresses_) {
    QNUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!fd || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
      // All or nothing: closing the sockets bound so far frees their port.
      sockets_.clear();
      return 0;
    }
    // Only the first address can meet port 0; the kernel's choice then binds the rest.
    if (port == 0) {
      socklen_t length = sizeof address;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin_port);
    }
    sockets_.push_back(std::move(fd));
  }
  return port;
}

int SilentHosts::HostsReached() const {
  int reached = 0;
  for (const QNUniqueFd& fd : sockets_) {
    // A listening socket reads as ready while a connection waits in its queue.
    pollfd entry{fd.get(), POLLIN, 0};
    // The zero timeout never blocks; several waiting connections still count as one host.
    reached += ::poll(&entry, 1, 0) == 1 ? 1 : 0;
  }
  return reached;
}

std::vector<std::string> SilentHosts::LoopbackRange(int subnet, int n) {
  std::vector<std::string> addresses;
  for (int i = 0; i < n; ++i) {
    // The last byte stays within 1 to 254: i = 253 ends in 254, i = 254 moves to subnet + 1 and
    // ends in 1.
    addresses.push_back("127.0." + std::to_string(subnet + i / 254) + "." + std::to_string(1 + i % 254));
  }
  return addresses;
}

}  // namespace qn_fake
