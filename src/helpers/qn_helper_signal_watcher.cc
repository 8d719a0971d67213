/*
 * Turns blocked signals into plain function calls. BlockSignals has to come first, because a
 * signal that is not blocked takes its default action instead of waiting in the signalfd. Start
 * then opens the signalfd and an eventfd and launches Run, which polls both; Stop writes to the
 * eventfd to end that loop.
 */
#include "helpers/qn_helper_signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/qn_logger.h"

QNHelperSignalWatcher::~QNHelperSignalWatcher() { Stop(); }

sigset_t QNHelperSignalWatcher::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool QNHelperSignalWatcher::BlockSignals() {
  sigset_t set = StopSignals();
  // A write to a connection the daemon closed must fail, not end the program.
  sigaddset(&set, SIGPIPE);
  // SIGPIPE is blocked here but is not in the signalfd's set, so the handler never receives it.
  const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) {
    QN_LOG_ERROR("Cannot block the stop signals: " << std::strerror(error));
    return false;
  }
  return true;
}

bool QNHelperSignalWatcher::Start(Handler handler) {
  handler_ = std::move(handler);
  const sigset_t set = StopSignals();
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!signals_ || !wake_) {
    const int error = errno;
    QN_LOG_ERROR("Cannot watch the stop signals: " << std::strerror(error));
    return false;
  }
  if (!thread_.Start([this] { Run(); })) {
    const int error = errno;
    QN_LOG_ERROR("Cannot start the stop signal watcher: " << std::strerror(error));
    return false;
  }
  return true;
}

void QNHelperSignalWatcher::Stop() {
  // Covers a Start that failed before making the thread.
  if (!thread_.Joinable()) return;
  const uint64_t one = 1;
  // Run polls without a timeout, so a wake-up lost to EINTR would leave Join waiting.
  while (::write(wake_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  thread_.Join();
}

void QNHelperSignalWatcher::Run() {
  pollfd watched[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    watched[0].revents = watched[1].revents = 0;
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      QN_LOG_ERROR("Waiting for stop signals failed: " << std::strerror(error));
      return;
    }
    // Checked before the signal: when both are ready, stopping wins and the signal stays unread.
    if (watched[1].revents != 0) return;
    signalfd_siginfo info{};
    const ssize_t got = ::read(signals_.get(), &info, sizeof(info));
    if (got == static_cast<ssize_t>(sizeof(info))) handler_(static_cast<int>(info.ssi_signo));
  }
}
