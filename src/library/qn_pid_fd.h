#pragma once
// A pidfd: a descriptor that names one process for as long as it is open, so
// a signal sent through it reaches that process or nothing, never a later
// process that reuses the number. Close-on-exec. Any thread may signal or
// wait on it; only the owner of the process (its parent) reaps it.

#include <sys/types.h>

#include <chrono>

#include "common/qn_unique_fd.h"

class QNPidFd {
 public:
  // Opens a pidfd for the process; valid() is false (errno set) when it does
  // not exist or cannot be opened.
  explicit QNPidFd(pid_t pid);
  QNPidFd(const QNPidFd&) = delete;
  QNPidFd& operator=(const QNPidFd&) = delete;

  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // False when the process has already ended (or the pidfd is invalid).
  bool Signal(int sig) const;
  // Waits until the process has ended (reaped or not), at most timeout;
  // true when it has.
  bool WaitExit(std::chrono::milliseconds timeout) const;

 private:
  const QNUniqueFd fd_;
};
