#include "helpers/qn_socket_path_probe.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "common/qn_unique_fd.h"

const size_t QNSocketPathProbe::kQNMaxSocketPathLength = sizeof(sockaddr_un::sun_path) - 1;

bool QNSocketPathProbe::Fits(const std::string& path) { return path.size() <= kQNMaxSocketPathLength; }

bool QNSocketPathProbe::IsServed(const std::string& path) {
  if (path.empty() || !Fits(path)) return false;
  const QNUniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  int result;
  do {
    result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  // A listener with a full backlog refuses a non-blocking connect with
  // EAGAIN; a file without a listener gives ECONNREFUSED.
  return result == 0 || errno == EAGAIN || errno == EINPROGRESS;
}
