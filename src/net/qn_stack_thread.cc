/*
 * Wraps one pthread whose stack size can be chosen, with started_ as the sole record of whether
 * there is a thread left to join or detach. Start hands a heap copy of the body to Run; Join,
 * Detach and a move each clear started_, so a thread is given up once.
 */
#include "net/qn_stack_thread.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

namespace {

// Frees the attribute object on every path.
struct ThreadAttributes {
  ThreadAttributes() { ok = pthread_attr_init(&attributes) == 0; }
  ~ThreadAttributes() {
    if (ok) pthread_attr_destroy(&attributes);
  }
  pthread_attr_t attributes;
  bool ok = false;
};

}  // namespace

QNStackThread::QNStackThread(QNStackThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

QNStackThread& QNStackThread::operator=(QNStackThread&& other) noexcept {
  if (this != &other) {
    Release();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

QNStackThread::~QNStackThread() { Release(); }

void QNStackThread::Release() {
  // Covers an object that was never started, moved from, joined or detached.
  if (!started_) {
    return;
  }
  // A thread can't wait for its own end, so it is detached instead.
  if (pthread_equal(thread_, pthread_self()) != 0) {
    Detach();
  } else {
    Join();
  }
}

void* QNStackThread::Run(void* body) {
  // Run owns the body from here, so its captures are destroyed on the new thread when it returns.
  const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return nullptr;
}

bool QNStackThread::Start(std::function<void()> body, std::size_t stackSize) {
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
  auto* owned = new (std::nothrow) std::function<void()>(std::move(body));
  if (owned == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (const int error = pthread_create(&thread_, &attributes.attributes, &QNStackThread::Run, owned); error != 0) {
    // Run was never entered, so the body still belongs to this call.
    delete owned;
    errno = error;
    return false;
  }
  started_ = true;
  return true;
}

void QNStackThread::Join() {
  if (started_) {
    // Cleared before the wait; a second Join or the destructor then does nothing.
    started_ = false;
    pthread_join(thread_, nullptr);
  }
}

void QNStackThread::Detach() {
  if (started_) {
    started_ = false;
    pthread_detach(thread_);
  }
}
