#pragma once
// QNExchangeWaiter: the waits of one pass of exchanges with the router (its
// discovery, description and SOAP calls together), bounded by one deadline
// and ended early by a canceller. Each socket operation of the pass waits
// here for its descriptor instead of blocking.
//
// Threads: used by the one thread that runs the pass; the canceller may be
// cancelled from any other thread meanwhile.

#include <chrono>

class QNExchangeCanceller;

class QNExchangeWaiter {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome { kReady, kTimedOut, kCancelled, kFailed };

  // canceller: may be null (a pass nothing cancels); not owned, outlives this.
  QNExchangeWaiter(Clock::time_point deadline, const QNExchangeCanceller* canceller);

  // Waits until the descriptor has one of the events (POLLIN, POLLOUT), the
  // earlier of the deadline and `until` has passed, or the pass is
  // cancelled. kFailed: poll itself failed (errno tells why).
  Outcome wait(int fd, short events, Clock::time_point until = Clock::time_point::max()) const;
  // Whether the pass may still start an exchange: not cancelled, time left.
  Outcome ready() const;

  Clock::time_point deadline() const { return deadline_; }

  // The reason of an outcome, for log lines.
  static const char* describe(Outcome outcome);

 private:
  const Clock::time_point deadline_;
  const QNExchangeCanceller* const canceller_;
};
