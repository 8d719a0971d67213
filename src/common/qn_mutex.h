#pragma once
// Mutexes and scoped locks that carry clang's thread-safety capabilities, so
// that the lock rules written as GUARDED_BY/REQUIRES are checked by the
// compiler (see qn_thread_annotations.h). Thin wrappers over the standard
// types: same cost, same semantics.
//
// Waiting on a condition: hold a QNMutexLock and pass it to QNCondVar (a
// QNRecursiveMutexLock and QNRecursiveCondVar for a recursive mutex). A
// predicate that reads guarded members is written as a loop in the function
// that holds the lock, or as a lambda marked REQUIRES(mutex), so the analysis
// sees the lock held:
//
//   QNMutexLock lock(mutex_);
//   cond_.WaitFor(lock, period, [this]() REQUIRES(mutex_) { return stop_; });

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/qn_thread_annotations.h"

template <typename Mutex>
class QNUniqueLock;

class CAPABILITY("mutex") QNMutex {
 public:
  QNMutex() = default;
  QNMutex(const QNMutex&) = delete;
  QNMutex& operator=(const QNMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds this mutex where it cannot see
  // it (a callback run under the lock); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class QNUniqueLock<QNMutex>;
  using Native = std::mutex;
  Native mutex_;
};

// A recursive mutex: for a lock that a thread may take again while holding
// it (a command that calls back into its own service).
class CAPABILITY("mutex") QNRecursiveMutex {
 public:
  QNRecursiveMutex() = default;
  QNRecursiveMutex(const QNRecursiveMutex&) = delete;
  QNRecursiveMutex& operator=(const QNRecursiveMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class QNUniqueLock<QNRecursiveMutex>;
  using Native = std::recursive_mutex;
  Native mutex_;
};

// A reader/writer mutex: shared to read, exclusive to write.
class CAPABILITY("shared_mutex") QNSharedMutex {
 public:
  QNSharedMutex() = default;
  QNSharedMutex(const QNSharedMutex&) = delete;
  QNSharedMutex& operator=(const QNSharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mutex_;
};

// Holds a QNMutex (or a QNRecursiveMutex, taken once by this lock) for its
// scope; may be released and taken again inside it (Unlock/Lock), which
// condition waits do behind the analysis' back.
template <typename Mutex>
class SCOPED_CAPABILITY QNUniqueLock {
 public:
  explicit QNUniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~QNUniqueLock() RELEASE() {}
  QNUniqueLock(const QNUniqueLock&) = delete;
  QNUniqueLock& operator=(const QNUniqueLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class QNCondVar;
  friend class QNRecursiveCondVar;
  std::unique_lock<typename Mutex::Native> lock_;
};

using QNMutexLock = QNUniqueLock<QNMutex>;
using QNRecursiveMutexLock = QNUniqueLock<QNRecursiveMutex>;

// Holds any of the mutexes above exclusively for its scope.
template <typename Mutex>
class SCOPED_CAPABILITY QNLockGuard {
 public:
  explicit QNLockGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~QNLockGuard() RELEASE() { mutex_.unlock(); }
  QNLockGuard(const QNLockGuard&) = delete;
  QNLockGuard& operator=(const QNLockGuard&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a QNSharedMutex shared for its scope.
class SCOPED_CAPABILITY QNReaderLock {
 public:
  explicit QNReaderLock(QNSharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~QNReaderLock() RELEASE() { mutex_.unlock_shared(); }
  QNReaderLock(const QNReaderLock&) = delete;
  QNReaderLock& operator=(const QNReaderLock&) = delete;

 private:
  QNSharedMutex& mutex_;
};

using QNWriterLock = QNLockGuard<QNSharedMutex>;
using QNRecursiveLock = QNLockGuard<QNRecursiveMutex>;

// A condition variable waited on under a QNMutexLock. The mutex is released
// during the wait and held again when a wait returns.
class QNCondVar {
 public:
  QNCondVar() = default;
  QNCondVar(const QNCondVar&) = delete;
  QNCondVar& operator=(const QNCondVar&) = delete;

  void Wait(QNMutexLock& lock) { cond_.wait(lock.lock_); }
  template <typename Predicate>
  void Wait(QNMutexLock& lock, Predicate ready) {
    cond_.wait(lock.lock_, std::move(ready));
  }
  // False on time-out.
  template <typename Rep, typename Period>
  bool WaitFor(QNMutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cond_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  // The predicate's value when the wait ends (false: timed out, not ready).
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(QNMutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    return cond_.wait_for(lock.lock_, timeout, std::move(ready));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(QNMutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Predicate ready) {
    return cond_.wait_until(lock.lock_, deadline, std::move(ready));
  }
  void Signal() { cond_.notify_one(); }
  void SignalAll() { cond_.notify_all(); }

 private:
  std::condition_variable cond_;
};

// A condition variable waited on under a QNRecursiveMutexLock whose thread
// holds the mutex only through that lock, so the wait really releases it.
class QNRecursiveCondVar {
 public:
  QNRecursiveCondVar() = default;
  QNRecursiveCondVar(const QNRecursiveCondVar&) = delete;
  QNRecursiveCondVar& operator=(const QNRecursiveCondVar&) = delete;

  template <typename Predicate>
  void Wait(QNRecursiveMutexLock& lock, Predicate ready) {
    cond_.wait(lock.lock_, std::move(ready));
  }
  void Signal() { cond_.notify_one(); }
  void SignalAll() { cond_.notify_all(); }

 private:
  std::condition_variable_any cond_;
};
