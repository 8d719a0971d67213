#pragma once
// QNExchangeCanceller: lets one thread fail the exchanges with the router
// that other threads have under way or start later, so that a stop never
// waits for a router that stalls. An exchange polls fd() beside its socket
// (readable while cancelled) and asks cancelled() before it starts.
//
// Threads: every operation may be called from any thread at any time.
// Guarantees: from cancel() until allow(), cancelled() is true and fd() is
// readable; without a descriptor (the system had none to give) fd() is -1
// and pollers wait in slices of kPollSlice instead, so a cancel still ends
// their wait within that time.

#include <atomic>
#include <chrono>

#include "common/qn_mutex.h"
#include "common/qn_unique_fd.h"

class QNExchangeCanceller {
 public:
  // The longest a poller waits without fd() before it asks cancelled() again.
  static constexpr std::chrono::milliseconds kPollSlice{50};

  QNExchangeCanceller();
  QNExchangeCanceller(const QNExchangeCanceller&) = delete;
  QNExchangeCanceller& operator=(const QNExchangeCanceller&) = delete;

  void cancel() EXCLUDES(mutex_);
  void allow() EXCLUDES(mutex_);
  bool cancelled() const { return cancelled_.load(); }
  int fd() const { return fd_.get(); }

 private:
  const QNUniqueFd fd_;
  QNMutex mutex_;  // orders the flag with the descriptor's counter
  std::atomic<bool> cancelled_{false};
};
