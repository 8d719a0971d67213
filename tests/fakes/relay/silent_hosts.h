#pragma once
// Stand-in of relay hosts (or a relay agent) that accept TCP connections and
// then say nothing: one listening socket per loopback address, all on one
// port, whose connections the kernel completes and nobody ever accepts or
// answers. A TLS client's handshake with any of them waits for ever, so
// these hosts show what bounds a peer that stalls after the connect.
//
// The port is picked on the first address and taken on the others too; a
// port some other test holds on one of them is given up for another.

#include <string>
#include <vector>

#include "common/qn_unique_fd.h"

namespace qn_fake {

class SilentHosts {
 public:
  // Listens on every address; port() is 0 when that failed.
  explicit SilentHosts(std::vector<std::string> addresses);
  SilentHosts(const SilentHosts&) = delete;
  SilentHosts& operator=(const SilentHosts&) = delete;

  const std::vector<std::string>& addresses() const { return addresses_; }
  int port() const { return port_; }
  // How many of the hosts have a connection waiting (one that reached them
  // and that nobody will ever answer).
  int HostsReached() const;

  // n addresses from 127.0.<subnet>.1 on, carried into the next subnets
  // when n passes 254 (127.0.<subnet>.254, then 127.0.<subnet + 1>.1 ...).
  static std::vector<std::string> LoopbackRange(int subnet, int n);

 private:
  // Listens on every address at port (0: any); the port taken, or 0.
  int ListenAll(int port);

  const std::vector<std::string> addresses_;
  std::vector<QNUniqueFd> sockets_;
  int port_ = 0;
};

}  // namespace qn_fake
