#pragma once
// QNSecretKeyManager: decides whether a 32-byte shared key is valid. It asks
// the cloud ("/share/check") on a miss and keeps every accepted key, with
// the recipient the cloud named, for kSweepsToLive sweeps of its sweeper
// thread (one sweep per period: a minute by default, so about 30 minutes).
// Refused keys are never cached: each check of one asks the cloud again.
// Registered as "QNSecretKeyManager"; made anew, with an empty cache, at
// every start of the services.
//
// Threads: checkSecretKey runs on the client connections' read threads,
// several at once; the sweeper thread is owned here. cache_mutex_ is held
// only to search, sweep or append, never during a cloud call; wake_mutex_
// guards the stop flag and the sweeper's wait. No code holds both.
// The destructor stops a sweeper that is still running.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread.h"

// One cached key. Copies of an entry share its counter.
struct QNSecretKey {
  std::string key;  // exactly 32 bytes, compared byte for byte
  std::shared_ptr<std::int32_t> remaining_sweeps;
  std::string recipient;  // empty when the cloud named none
};

class QNSecretKeyManager : public QNService {
 public:
  static inline const std::string kName = "QNSecretKeyManager";
  static constexpr std::int32_t kSweepsToLive = 30;
  static constexpr std::chrono::milliseconds kDefaultSweepPeriod{60000};
  static constexpr std::size_t kKeySize = 32;

  // With the default sweep period.
  QNSecretKeyManager();
  explicit QNSecretKeyManager(std::chrono::milliseconds sweepPeriod);
  ~QNSecretKeyManager() override;

  // 0 when the key is valid (from the cache, or accepted by the cloud now),
  // with recipient set to the cached recipient when there is one; otherwise
  // the cloud check's non-zero result, recipient unchanged.
  unsigned checkSecretKey(const unsigned char* key, std::string& recipient) EXCLUDES(cache_mutex_);

  // Starts the sweeper (its first sweep runs at once). A second Start while
  // it runs changes nothing (true). False (logged) when the system refuses
  // the thread: cached keys would then never expire, so the caller must not
  // use the manager.
  bool Start() EXCLUDES(wake_mutex_);
  // Empties the cache and ends the sweeper.
  void Stop() EXCLUDES(cache_mutex_, wake_mutex_);

  // One sweep: every entry loses one sweep; those at zero leave the cache.
  void SweepOnce() EXCLUDES(cache_mutex_);
  std::size_t cached_keys() const EXCLUDES(cache_mutex_);
  std::chrono::milliseconds sweep_period() const { return sweep_period_; }

 private:
  void RunLoop() EXCLUDES(wake_mutex_);

  const std::chrono::milliseconds sweep_period_;
  QNThread sweeper_;  // touched by Start/Stop/destructor only

  mutable QNMutex cache_mutex_;
  std::list<QNSecretKey> cache_ GUARDED_BY(cache_mutex_);  // insertion order

  QNMutex wake_mutex_;
  QNCondVar wake_;
  bool stop_ GUARDED_BY(wake_mutex_) = false;
};
