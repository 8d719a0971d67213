#include "common/qn_thread.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "common/qn_logger.h"

namespace {

// Frees the attribute object on every path.
struct ThreadAttributes {
  ThreadAttributes() { ok = pthread_attr_init(&attributes) == 0; }
  ~ThreadAttributes() {
    if (ok) pthread_attr_destroy(&attributes);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t attributes;
  bool ok = false;
};

}  // namespace

// What the new thread takes over: its body and the promises of its id and
// of its end.
struct QNThread::Launch {
  std::function<void()> body;
  std::promise<std::thread::id> id;
  std::promise<void> ended;
};

QNThread::QNThread(QNThread&& other) noexcept
    : thread_(other.thread_),
      started_(std::exchange(other.started_, false)),
      id_(std::move(other.id_)),
      ended_(std::move(other.ended_)) {}

QNThread& QNThread::operator=(QNThread&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
    id_ = std::move(other.id_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

QNThread::~QNThread() { Join(); }

void* QNThread::Run(void* launch) {
  const std::unique_ptr<Launch> owned(static_cast<Launch*>(launch));
  owned->id.set_value(std::this_thread::get_id());
  owned->body();
  // The body's captures go before its end is announced, so a timed join
  // that succeeds finds them gone. Announced here rather than at thread
  // exit: that would allocate a record which a detached thread still
  // exiting when the process ends never frees.
  owned->body = nullptr;
  owned->ended.set_value();
  return nullptr;
}

bool QNThread::Start(std::function<void()> body, std::size_t stackSize) {
  if (started_) {
    errno = EBUSY;
    return false;
  }
  ThreadAttributes attributes;
  if (!attributes.ok) {
    errno = ENOMEM;
    return false;
  }
  if (stackSize != 0) {
    const std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
    if (const int error = pthread_attr_setstacksize(&attributes.attributes, size); error != 0) {
      errno = error;
      return false;
    }
  }
  std::unique_ptr<Launch> launch;
  std::shared_future<std::thread::id> id;
  std::future<void> ended;
  try {
    launch = std::make_unique<Launch>();
    launch->body = std::move(body);
    id = launch->id.get_future().share();
    ended = launch->ended.get_future();
  } catch (const std::exception&) {
    errno = ENOMEM;
    return false;
  }
  // Set before the thread exists, so that a body that at once asks whether
  // it runs on this thread (to stop its owner) already finds it started.
  started_ = true;
  id_ = std::move(id);
  ended_ = std::move(ended);
  if (const int error = pthread_create(&thread_, &attributes.attributes, &QNThread::Run, launch.get()); error != 0) {
    started_ = false;
    id_ = {};
    ended_ = {};
    errno = error;
    return false;
  }
  launch.release();  // the new thread owns it now
  return true;
}

bool QNThread::IsCurrent() const { return started_ && pthread_equal(thread_, pthread_self()) != 0; }

std::thread::id QNThread::Id() const { return started_ ? id_.get() : std::thread::id(); }

void QNThread::Join() {
  if (!started_) {
    return;
  }
  if (IsCurrent()) {
    // The thread lets go of its own handle; it cannot wait for itself.
    Detach();
    return;
  }
  started_ = false;
  id_ = {};
  ended_ = {};
  pthread_join(thread_, nullptr);
}

void QNThread::Detach() {
  if (started_) {
    started_ = false;
    id_ = {};
    ended_ = {};
    pthread_detach(thread_);
  }
}

bool QNThread::TryJoinFor(std::chrono::milliseconds wait) {
  if (!started_) {
    return true;
  }
  if (ended_.valid() && ended_.wait_for(wait) != std::future_status::ready) {
    return false;
  }
  Join();
  return true;
}

bool QNThread::JoinWithRetries(int tries, std::chrono::milliseconds wait, const std::function<void()>& wake) {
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
