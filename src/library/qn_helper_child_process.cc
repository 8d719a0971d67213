#include "library/qn_helper_child_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// Everything the child needs, made before the fork: after it, in a threaded
// process, the child may not allocate or take locks.
struct ChildLaunch {
  std::vector<char*> argv;
  const std::string* failureLine;
  struct sigaction defaultAction;
  sigset_t emptyMask;
  // The daemon's pid when the child is to die with it, else 0.
  pid_t parent;
};

[[noreturn]] void RunChild(const ChildLaunch& launch) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      sigaction(sig, &launch.defaultAction, nullptr);
    }
  }
  sigprocmask(SIG_SETMASK, &launch.emptyMask, nullptr);
  if (launch.parent != 0) {
    // A parent that died between the fork and this request has already
    // handed the child to another process and sends no signal any more.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launch.parent) {
      _exit(1);
    }
  }
  // Descriptors of the daemon are close-on-exec; this also covers any a
  // library opened without it, so a helper parsing hostile media files holds
  // none of the daemon's sockets or files.
  close_range(3, ~0U, 0);
  execv(launch.argv[0], launch.argv.data());
  const ssize_t ignored = write(STDERR_FILENO, launch.failureLine->data(), launch.failureLine->size());
  (void)ignored;
  _exit(1);
}

}  // namespace

std::shared_ptr<QNHelperChildProcess> QNHelperChildProcess::Start(const std::vector<std::string>& argv,
                                                                  const std::string& execFailureLine,
                                                                  bool endWithParent) {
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
  launch.parent = endWithParent ? getpid() : 0;

  const pid_t pid = fork();
  if (pid < 0) {
    return nullptr;
  }
  if (pid == 0) {
    RunChild(launch);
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
