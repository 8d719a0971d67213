#pragma once
// A thread that its owner can join with a time limit. The library services
// end their threads cooperatively (stop flag, condition, shutdown of
// sockets); the timed joins with their log lines only show a thread that is
// slow to notice, and the owner then waits for it or keeps it aside to be
// joined later. A thread is never cancelled.
//
// Owns the thread; joins it in the destructor when still joinable. Used by
// one owner thread at a time (movable, not copyable).

#include <chrono>
#include <functional>
#include <future>
#include <thread>

class QNTimedJoinThread {
 public:
  QNTimedJoinThread() = default;
  explicit QNTimedJoinThread(std::function<void()> body);
  QNTimedJoinThread(QNTimedJoinThread&&) noexcept = default;
  QNTimedJoinThread& operator=(QNTimedJoinThread&& other) noexcept;
  QNTimedJoinThread(const QNTimedJoinThread&) = delete;
  QNTimedJoinThread& operator=(const QNTimedJoinThread&) = delete;
  ~QNTimedJoinThread();

  bool joinable() const { return thread_.joinable(); }
  std::thread::id get_id() const { return thread_.get_id(); }
  // True when the calling thread is this thread.
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

  // Joins when the thread ends within the wait; true when it was joined.
  bool TryJoinFor(std::chrono::milliseconds wait);
  // Up to tries timed joins; before each, DEBUG "join time out - refreshing"
  // and wake() (which should nudge the thread towards its end). When it has
  // still not ended: WARN "Maximum number of retrys reached. Forcing thread
  // to close" and false, with the thread left running and joinable.
  bool JoinWithRetries(int tries, std::chrono::milliseconds wait, const std::function<void()>& wake);
  // Waits for the end. Called on the thread itself, it detaches instead.
  void Join();

 private:
  std::thread thread_;
  // Ready once the body has returned and the thread is about to end.
  std::future<void> ended_;
};
