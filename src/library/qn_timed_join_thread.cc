/*
 * Runs a body on its own thread and pairs that thread with a future, because std::thread itself
 * has no join with a time limit. The timed joins wait on the future and call the real join only
 * once it is ready, while move assignment and the destructor go through Join, which waits without
 * limit.
 */
#include "library/qn_timed_join_thread.h"

#include <utility>

#include "common/qn_logger.h"

QNTimedJoinThread::QNTimedJoinThread(std::function<void()> body) {
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::thread([body = std::move(body), ended = std::move(ended)]() mutable {
    body();
    // Readiness is signalled at thread exit, after thread-local objects are destroyed, so a join
    // that follows it has almost nothing left to wait for.
    ended.set_value_at_thread_exit();
  });
}

QNTimedJoinThread& QNTimedJoinThread::operator=(QNTimedJoinThread&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable calls std::terminate, so the old thread
    // must be dealt with first.
    Join();
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

QNTimedJoinThread::~QNTimedJoinThread() { Join(); }

bool QNTimedJoinThread::TryJoinFor(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) {
    return true;
  }
  if (ended_.valid() && ended_.wait_for(wait) != std::future_status::ready) {
    return false;
  }
  thread_.join();
  return true;
}

bool QNTimedJoinThread::JoinWithRetries(int tries, std::chrono::milliseconds wait, const std::function<void()>& wake) {
  for (int i = 0; i < tries; ++i) {
    QN_LOG_DEBUG("join time out - refreshing");
    wake();
    if (TryJoinFor(wait)) {
      return true;
    }
  }
  QN_LOG_WARN("Maximum number of retrys reached. Forcing thread to close");
  return false;
}

void QNTimedJoinThread::Join() {
  if (!thread_.joinable()) {
    return;
  }
  if (IsCurrent()) {
    // The thread lets go of its own handle; it cannot wait for itself.
    thread_.detach();
    return;
  }
  thread_.join();
}
