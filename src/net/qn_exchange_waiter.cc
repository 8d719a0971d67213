/*
 * Turns one deadline and an optional canceller into bounded polls. wait() asks the cancel flag and
 * the clock again before each slice, and ready() makes the same two checks once without blocking;
 * in both, a cancel outranks a passed deadline.
 */
#include "net/qn_exchange_waiter.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "net/qn_exchange_canceller.h"

QNExchangeWaiter::QNExchangeWaiter(Clock::time_point deadline, const QNExchangeCanceller* canceller)
    : deadline_(deadline), canceller_(canceller) {}

QNExchangeWaiter::Outcome QNExchangeWaiter::ready() const {
  if (canceller_ != nullptr && canceller_->cancelled()) return Outcome::kCancelled;
  return Clock::now() < deadline_ ? Outcome::kReady : Outcome::kTimedOut;
}

QNExchangeWaiter::Outcome QNExchangeWaiter::wait(int fd, short events, Clock::time_point until) const {
  const Clock::time_point end = std::min(deadline_, until);
  const int cancelFd = canceller_ != nullptr ? canceller_->fd() : -1;
  for (;;) {
    if (canceller_ != nullptr && canceller_->cancelled()) return Outcome::kCancelled;
    const auto now = Clock::now();
    if (now >= end) return Outcome::kTimedOut;
    // Rounded up: with 0.4 ms left this polls for 1 ms, where truncation would give 0 and spin
    // until the end.
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (canceller_ != nullptr && cancelFd < 0) slice = std::min(slice, QNExchangeCanceller::kPollSlice);
    // poll takes an int: a far deadline is waited for in steps.
    slice = std::min(slice, std::chrono::milliseconds(60 * 1000));
    // poll ignores a negative descriptor and leaves its revents 0, so the second entry does
    // nothing without a cancel descriptor.
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(slice.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Outcome::kFailed;
    }
    // Looked at first, so a cancel wins over a socket that became ready in the same poll.
    if (fds[1].revents != 0) return Outcome::kCancelled;
    if (fds[0].revents != 0) return Outcome::kReady;
  }
}

const char* QNExchangeWaiter::describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::kReady:
      return "ready";
    case Outcome::kTimedOut:
      return "the router exchanges ran out of time";
    case Outcome::kCancelled:
      return "cancelled";
    case Outcome::kFailed:
      return "poll failed";
  }
  return "";
}
