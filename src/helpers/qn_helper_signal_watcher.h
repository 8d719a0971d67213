#pragma once
// Takes the stop signals of a helper program on a thread of its own.
//
// main blocks SIGINT, SIGQUIT, SIGTERM (and SIGPIPE) before any other thread
// exists, so every thread inherits the mask and no signal handler ever runs
// in the middle of a lock or an allocation. This watcher reads the blocked
// stop signals from a signalfd and calls the program's handler with each
// signal number, on its own thread, where the handler may take locks. A
// signal sent before the watcher starts stays pending and is read at once.
//
// Owned by main; Stop (or the destructor) wakes and joins the thread.

#include <csignal>
#include <functional>

#include "common/qn_thread.h"
#include "common/qn_unique_fd.h"

class QNHelperSignalWatcher {
 public:
  using Handler = std::function<void(int)>;

  QNHelperSignalWatcher() = default;
  QNHelperSignalWatcher(const QNHelperSignalWatcher&) = delete;
  QNHelperSignalWatcher& operator=(const QNHelperSignalWatcher&) = delete;
  ~QNHelperSignalWatcher();

  // The signals the helper programs stop on.
  static sigset_t StopSignals();
  // Blocks the stop signals and SIGPIPE in the calling thread; call it in
  // main before any thread is created. False (with an ERROR line) when the
  // mask cannot be set.
  [[nodiscard]] static bool BlockSignals();

  // Starts the thread; false (with an ERROR line) when the descriptors
  // or the thread cannot be made.
  [[nodiscard]] bool Start(Handler handler);
  void Stop();

 private:
  void Run();

  Handler handler_;
  QNUniqueFd signals_;
  QNUniqueFd wake_;
  QNThread thread_;
};
