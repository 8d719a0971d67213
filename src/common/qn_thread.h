#pragma once
// QNThread: the one thread type of the daemon and its helpers. It owns a
// thread started with a chosen stack size, reports a start the system
// refuses as a false result (the standard thread type throws, and an
// uncaught throw aborts the daemon), and keeps the rule every owner needs:
// the thread is joined when let go, except by itself, which detaches instead
// (it cannot wait for its own end).
//
// Threads: one call at a time, by the owner or, through the owner's own
// stop, by the thread itself (IsCurrent tells which). Movable, so an owner
// can take the thread out from under its lock before joining it; not
// copyable. A thread still joinable when the object goes, or is assigned
// over, is joined (detached when that happens on the thread itself). A
// thread is never cancelled: the timed joins only show one that is slow to
// end, and leave it running and joinable.

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <thread>

class QNThread {
 public:
  QNThread() = default;
  QNThread(QNThread&& other) noexcept;
  QNThread& operator=(QNThread&& other) noexcept;
  QNThread(const QNThread&) = delete;
  QNThread& operator=(const QNThread&) = delete;
  ~QNThread();

  // Runs body on a new thread with a stack of stackSize bytes (raised to the
  // system's minimum; 0 keeps the process default). False, with errno set
  // and body never run, when the system refuses the thread or this object
  // already holds one; never throws.
  [[nodiscard]] bool Start(std::function<void()> body, std::size_t stackSize = 0);

  // Waits for the end. Called on the thread itself, it detaches instead.
  void Join();
  void Detach();
  bool Joinable() const { return started_; }
  // True when the calling thread is this thread.
  bool IsCurrent() const;
  // The thread's std::thread::id (what std::this_thread::get_id() returns on
  // it), for tables keyed by the calling thread; the empty id when there is
  // no thread. Waits, briefly, for a thread that is just starting.
  std::thread::id Id() const;

  // Joins when the thread ends within the wait; true when it was joined (or
  // there was none to join).
  bool TryJoinFor(std::chrono::milliseconds wait);
  // Up to tries timed joins; before each, DEBUG "join time out - refreshing"
  // and wake() (which should nudge the thread towards its end). When it has
  // still not ended: WARN "Maximum number of retrys reached. Forcing thread
  // to close" and false, with the thread left running and joinable.
  bool JoinWithRetries(int tries, std::chrono::milliseconds wait, const std::function<void()>& wake);

 private:
  struct Launch;
  static void* Run(void* launch);

  pthread_t thread_{};
  bool started_ = false;
  // Ready once the thread runs; its id.
  std::shared_future<std::thread::id> id_;
  // Ready once the body has returned and let go of its captures.
  std::future<void> ended_;
};
