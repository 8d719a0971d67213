/*
 * Answers key checks from a list in memory and falls back to a cloud request on a miss. An
 * accepted key is appended with a countdown, which the sweeper thread lowers once per period until
 * the entry is erased. Start must precede any reliance on expiry, and Stop clears the list before
 * it wakes and joins the sweeper.
 */
#include "daemon/qn_secretkey_manager.h"

#include <cerrno>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "daemon/qn_check_passphrase.h"

QNSecretKeyManager::QNSecretKeyManager() : QNSecretKeyManager(kDefaultSweepPeriod) {}

QNSecretKeyManager::QNSecretKeyManager(std::chrono::milliseconds sweepPeriod) : sweep_period_(sweepPeriod) {}

QNSecretKeyManager::~QNSecretKeyManager() {
  // Stop logs an error when nothing runs, so it is called only for a started sweeper.
  if (sweeper_.Joinable()) {
    Stop();
  }
}

unsigned QNSecretKeyManager::checkSecretKey(const unsigned char* key, std::string& recipient) {
  if (key == nullptr) {
    return 1;
  }
  // Copies exactly 32 bytes, zero bytes included, so the caller's buffer must hold that many.
  const std::string keyText(reinterpret_cast<const char*>(key), kKeySize);
  {
    QNMutexLock lock(cache_mutex_);
    for (const auto& entry : cache_) {
      if (entry.key == keyText) {
        QN_LOG_DEBUG("QNScreetKeyManager: secretKey found");
        recipient = entry.recipient;
        return 0;
      }
    }
  }

  // The cache lock is released by now. Two threads that miss the same key both ask the cloud and
  // may both append it; the search then finds the earlier entry first.
  QNRequestCheckPasspharase request;
  const int result = request.performCheckPassphrase(key, 0, false);
  if (result != 0) {
    return static_cast<unsigned>(result);
  }
  QN_LOG_DEBUG("QNSecreetKeyManager: Caching secrete key");
  QNSecretKey entry{keyText, std::make_shared<std::int32_t>(kSweepsToLive), {}};
  if (!request.recipients().empty()) {
    entry.recipient = request.recipients().front();
    recipient = entry.recipient;
  } else {
    QN_LOG_ERROR("QNSecretKeyManager: no recipients received");
  }
  QNMutexLock lock(cache_mutex_);
  cache_.push_back(std::move(entry));
  return 0;
}

bool QNSecretKeyManager::Start() {
  if (sweeper_.Joinable()) {
    QN_LOG_WARN("QNSecretKeyManager already running");
    return true;
  }
  {
    QNMutexLock lock(wake_mutex_);
    stop_ = false;
  }
  if (!sweeper_.Start([this] { RunLoop(); })) {
    QN_LOG_ERROR("QNSecretKeyManager cannot start its sweeper: " << ErrnoText(errno));
    return false;
  }
  return true;
}

void QNSecretKeyManager::Stop() {
  if (!sweeper_.Joinable()) {
    QN_LOG_ERROR("QNSecretKeyManager not running");
    return;
  }
  {
    QNMutexLock lock(cache_mutex_);
    cache_.clear();
  }
  {
    // Set under the mutex, so the sweeper cannot miss the signal between testing the flag and
    // falling asleep.
    QNMutexLock lock(wake_mutex_);
    stop_ = true;
  }
  wake_.SignalAll();
  sweeper_.Join();  // Stop from the sweeper itself detaches it: it ends on its own
}

void QNSecretKeyManager::RunLoop() {
  QNMutexLock lock(wake_mutex_);
  while (!stop_) {
    // Released for the sweep, which takes cache_mutex_, so the two locks are never nested.
    lock.Unlock();
    SweepOnce();
    lock.Lock();
    const auto deadline = std::chrono::steady_clock::now() + sweep_period_;
    (void)wake_.WaitUntil(lock, deadline, [this]() REQUIRES(wake_mutex_) { return stop_; });
  }
}

void QNSecretKeyManager::SweepOnce() {
  QNMutexLock lock(cache_mutex_);
  for (auto entry = cache_.begin(); entry != cache_.end();) {
    // A new entry starts at 30: the first sweep leaves 29 and the thirtieth reaches 0 and erases
    // it.
    if (--*entry->remaining_sweeps <= 0) {
      QN_LOG_DEBUG("QNSecretKeyManager: removing secret_key from cache");
      entry = cache_.erase(entry);
    } else {
      ++entry;
    }
  }
}

std::size_t QNSecretKeyManager::cached_keys() const {
  QNMutexLock lock(cache_mutex_);
  return cache_.size();
}
