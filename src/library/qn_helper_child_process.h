#pragma once
// One started helper program: its pid and a pidfd that names exactly that
// process. Signals go through the pidfd, so they can never reach another
// process that later reuses the number, whether or not the child was reaped.
//
// Threads: Signal and WaitExit may be called from any thread. Reap is called
// by one thread only, the supervisor's monitor thread, which is the single
// waiter on this child (nobody in the daemon waits on any pid but its own
// child's). The destructor reaps a child that was never reaped (after
// SIGKILL), so a dropped handle leaves no zombie.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "library/qn_pid_fd.h"

class QNHelperChildProcess {
 public:
  // Forks and executes argv (argv[0] is the program path). The argument
  // vector and the failure text are prepared before the fork; the child only
  // makes async-signal-safe calls: it resets every signal disposition and its
  // signal mask, closes every descriptor above 2, executes the program, and
  // when that fails writes execFailureLine to standard error and ends with
  // status 1. Returns an empty pointer, with errno set, when no child could
  // be started.
  //
  // The child is killed (SIGKILL) when the daemon dies, by any means, and
  // not before, whichever thread calls Start: the fork runs on one thread
  // that lives as long as the process. A child whose parent died before the
  // request took hold ends at once.
  static std::shared_ptr<QNHelperChildProcess> Start(const std::vector<std::string>& argv,
                                                     const std::string& execFailureLine);

  QNHelperChildProcess(const QNHelperChildProcess&) = delete;
  QNHelperChildProcess& operator=(const QNHelperChildProcess&) = delete;
  ~QNHelperChildProcess();

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Sends sig to this process. False when it has already ended.
  bool Signal(int sig) const;
  // Waits until the process has ended (reaped or not), at most timeout.
  // True when it has ended.
  bool WaitExit(std::chrono::milliseconds timeout) const;
  // Blocks until the process ends and collects it. Returns the exit status
  // byte, 0 when a signal ended it; -1 when it cannot be waited for.
  int Reap();
  bool reaped() const { return reaped_; }

 private:
  explicit QNHelperChildProcess(pid_t pid);

  const pid_t pid_;
  const QNPidFd pidfd_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<bool> reaped_{false};
};
