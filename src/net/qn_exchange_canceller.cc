/*
 * Keeps a flag and an eventfd counter in step, so that a cancel leaves the descriptor readable for
 * pollers and allow drains it again.
 */
#include "net/qn_exchange_canceller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"

namespace {

int MakeEventFd() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) QN_LOG_WARN("UPnP: no descriptor to cancel router exchanges with: " << ErrnoText(errno));
  return fd;
}

}  // namespace

QNExchangeCanceller::QNExchangeCanceller() : fd_(MakeEventFd()) {}

void QNExchangeCanceller::cancel() {
  QNLockGuard lock(mutex_);
  // Setting the flag a second time returns before the write, so the counter stays at 1 and the
  // single read in allow() clears it.
  if (cancelled_.exchange(true) || !fd_) return;
  const std::uint64_t one = 1;
  // A full counter (never reached: it only holds 0 or 1) would still leave it readable.
  (void)!write(fd_.get(), &one, sizeof one);
}

void QNExchangeCanceller::allow() {
  QNLockGuard lock(mutex_);
  if (!cancelled_.exchange(false) || !fd_) return;
  std::uint64_t count = 0;
  (void)!read(fd_.get(), &count, sizeof count);
}
