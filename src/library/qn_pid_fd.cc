#include "library/qn_pid_fd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Called through syscall(): glibc 2.36 declares the wrappers without C
// linkage for C++.
QNPidFd::QNPidFd(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

bool QNPidFd::Signal(int sig) const { return valid() && syscall(SYS_pidfd_send_signal, fd(), sig, nullptr, 0) == 0; }

bool QNPidFd::WaitExit(std::chrono::milliseconds timeout) const {
  if (!valid()) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A pidfd turns readable once its process has ended.
    pollfd entry{fd(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0) {
      return true;
    }
    if (rc == 0 || errno != EINTR) {
      return false;
    }
  }
}
