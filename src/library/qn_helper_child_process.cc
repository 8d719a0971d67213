#include "library/qn_helper_child_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <exception>
#include <system_error>

#include "common/qn_mutex.h"
#include "common/qn_thread.h"
#include "common/qn_thread_annotations.h"

namespace {

// Everything the child needs, made before the fork: after it, in a threaded
// process, the child may not allocate or take locks.
struct ChildLaunch {
  std::vector<char*> argv;
  const std::string* failureLine;
  struct sigaction defaultAction;
  sigset_t emptyMask;
  // The daemon's pid: the child dies with it.
  pid_t parent;
};

[[noreturn]] void RunChild(const ChildLaunch& launch) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      sigaction(sig, &launch.defaultAction, nullptr);
    }
  }
  sigprocmask(SIG_SETMASK, &launch.emptyMask, nullptr);
  // A parent that died between the fork and this request has already handed
  // the child to another process and sends no signal any more.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launch.parent) {
    _exit(1);
  }
  // Descriptors of the daemon are close-on-exec; this also covers any a
  // library opened without it (miniupnpc's sockets, for one), so a helper
  // parsing hostile media files holds none of the daemon's sockets or files.
  close_range(3, ~0U, 0);
  execv(launch.argv[0], launch.argv.data());
  const ssize_t ignored = write(STDERR_FILENO, launch.failureLine->data(), launch.failureLine->size());
  (void)ignored;
  _exit(1);
}

// The one thread that forks the helpers. The kernel sends a child's
// parent-death signal when the THREAD that forked it ends, not the process:
// a helper forked by a thread that ends before the daemon (a run loop that
// restarts, the thumbnail evictor, a monitor that gave up, a test's thread)
// would be killed with that thread. Forked here, on a thread that ends only
// with the process, every helper gets SIGKILL exactly when the daemon dies,
// by a crash or a SIGKILL included, and at no other time.
//
// Threads: Fork is called from any thread and waits for its own request.
// The object and its thread live until the process ends.
class ForkThread {
 public:
  // The thread, started at the first call; empty when it cannot be started
  // (the next call tries again).
  static ForkThread* Instance() noexcept {
    try {
      // Never destroyed: the thread must outlive every caller, static
      // destructors included.
      static ForkThread* const instance = new ForkThread();
      return instance;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Forks on the thread; the child runs RunChild. The child's pid, or -1
  // with errno set.
  pid_t Fork(const ChildLaunch& launch) EXCLUDES(mutex_) {
    Request request{&launch};
    QNMutexLock lock(mutex_);
    queue_.push_back(&request);
    wake_.SignalAll();
    done_.Wait(lock, [&request]() REQUIRES(mutex_) { return request.done; });
    errno = request.error;
    return request.pid;
  }

 private:
  struct Request {
    const ChildLaunch* launch;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  ForkThread() {
    // Every signal blocked on the thread: they belong to the daemon's own
    // signal thread, and the child starts with a clean mask anyway.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    QNThread thread;
    const bool started = thread.Start([this] { Run(); });
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
      // Leaves the instance unmade, so that Instance tries again next time.
      throw std::system_error(error, std::generic_category(), "fork thread");
    }
    thread.Detach();
  }

  [[noreturn]] void Run() EXCLUDES(mutex_) {
    QNMutexLock lock(mutex_);
    for (;;) {
      wake_.Wait(lock, [this]() REQUIRES(mutex_) { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.Unlock();
      const pid_t pid = fork();
      if (pid == 0) {
        RunChild(*request->launch);
      }
      const int error = pid < 0 ? errno : 0;
      lock.Lock();
      request->pid = pid;
      request->error = error;
      request->done = true;
      done_.SignalAll();
    }
  }

  QNMutex mutex_;
  QNCondVar wake_;
  QNCondVar done_;
  std::deque<Request*> queue_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<QNHelperChildProcess> QNHelperChildProcess::Start(const std::vector<std::string>& argv,
                                                                  const std::string& execFailureLine) {
  if (argv.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  ChildLaunch launch;
  launch.argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    launch.argv.push_back(const_cast<char*>(arg.c_str()));
  }
  launch.argv.push_back(nullptr);
  launch.failureLine = &execFailureLine;
  launch.defaultAction = {};
  launch.defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&launch.defaultAction.sa_mask);
  sigemptyset(&launch.emptyMask);
  launch.parent = getpid();

  ForkThread* const forker = ForkThread::Instance();
  if (forker == nullptr) {
    errno = EAGAIN;
    return nullptr;
  }
  const pid_t pid = forker->Fork(launch);
  if (pid < 0) {
    return nullptr;
  }
  auto child = std::shared_ptr<QNHelperChildProcess>(new QNHelperChildProcess(pid));
  if (!child->pidfd_.valid()) {
    // Not reaped yet, so the number is still this child's.
    const int savedErrno = errno;
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child->reaped_ = true;
    errno = savedErrno;
    return nullptr;
  }
  return child;
}

QNHelperChildProcess::QNHelperChildProcess(pid_t pid)
    : pid_(pid), pidfd_(pid), started_(std::chrono::steady_clock::now()) {}

QNHelperChildProcess::~QNHelperChildProcess() {
  if (!reaped_) {
    Signal(SIGKILL);
    Reap();
  }
}

bool QNHelperChildProcess::Signal(int sig) const { return pidfd_.Signal(sig); }

bool QNHelperChildProcess::WaitExit(std::chrono::milliseconds timeout) const { return pidfd_.WaitExit(timeout); }

int QNHelperChildProcess::Reap() {
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info, WEXITED) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  reaped_ = true;
  return info.si_code == CLD_EXITED ? (info.si_status & 0xff) : 0;
}
