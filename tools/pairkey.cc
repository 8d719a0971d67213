// pairkey: turns every short press of the NAS copy button into the line
// "pair" in a fifo. It registers its process id with the button driver,
// which signals SIGUSR1 at the release of a short press (and SIGUSR2, left at
// its default action, at a long one). Runs until SIGINT or SIGTERM.
//
// The signal handler only records; the main thread prints and writes. The
// three signals stay blocked except inside sigsuspend and the fifo open, so
// no signal can slip in between a check and a wait.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kDefaultDevice[] = "/dev/btncpy";
constexpr char kDefaultFifo[] = "/tmp/my_fifo";
// Test seams; the defaults are the NAS's own paths.
constexpr char kDeviceVariable[] = "QUARNEL_BTNCPY_DEVICE";
constexpr char kFifoVariable[] = "QUARNEL_PAIRKEY_FIFO";

constexpr unsigned long BTNCPY_IOC_SET_NUM = 0x6701;

volatile sig_atomic_t g_presses = 0;
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_stop_signal = 0;

void handle_signal(int sig, siginfo_t*, void*) {
  switch (sig) {
    case SIGUSR1:
      g_presses = g_presses + 1;
      break;
    case SIGINT:
    case SIGTERM:
      g_stop_signal = sig;
      g_stop = 1;
      break;
    default:
      break;
  }
}

const char* PathFrom(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}

void PrintLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

// Attempts at a missing name, in case another process makes it between the
// look and the creation.
constexpr int kOpenAttempts = 3;

// The fifo lives in a world-writable folder and this program runs as root: a
// name planted there must not redirect the write. So the open follows no
// symlink and truncates nothing, and a missing name is created afresh (never
// one that appeared in between).
int OpenFifoName(const char* fifo) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int fd = open(fifo, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    const int created = open(fifo, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (created >= 0 || errno != EEXIST) return created;
  }
  return -1;
}

// A fifo is written as it is. A plain file is the one an earlier press made
// without a reader, and is rewritten, but only when it is ours and has no
// other name: a hard link planted there would otherwise make root truncate
// and write the file it names.
bool MayWrite(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (S_ISFIFO(status.st_mode)) return true;
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid() && ftruncate(fd, 0) == 0;
}

// Opening a fifo waits for a reader. The signals are let in meanwhile, so a
// stop ends the wait (a press only interrupts it, and the open resumes).
void WritePair(const char* fifo, const sigset_t& waitMask) {
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, &waitMask, &blocked);
  int fd = -1;
  while (!g_stop) {
    fd = OpenFifoName(fifo);
    if (fd >= 0 || errno != EINTR) break;
  }
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  if (fd < 0) {
    if (!g_stop) {
      const std::string text = std::string("open ") + fifo + " failed\n";
      std::perror(text.c_str());
    }
    return;
  }
  if (!MayWrite(fd)) {
    std::fprintf(stderr, "%s is neither a fifo nor a file of our own; not written\n", fifo);
    close(fd);
    return;
  }
  static const char kLine[] = "pair\n";
  const char* data = kLine;
  size_t left = sizeof(kLine) - 1;
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

// What the handler recorded since the last wake-up, in order: the presses,
// then the stop. Presses still pending at a stop are printed but not written,
// since the write could wait for a reader for ever.
void HandleRecorded(const char* fifo, const sigset_t& waitMask) {
  while (g_presses > 0) {
    g_presses = g_presses - 1;
    PrintLine("SIGUSR1 catched");
    if (!g_stop) WritePair(fifo, waitMask);
  }
  if (g_stop) PrintLine(g_stop_signal == SIGINT ? "SIGINT catched" : "SIGTERM catched");
}

bool InstallHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = handle_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGUSR1, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
         sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

int main() {
  std::printf("pid = %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  const char* device = PathFrom(kDeviceVariable, kDefaultDevice);
  const char* fifo = PathFrom(kFifoVariable, kDefaultFifo);

  const int node = open(device, O_RDWR | O_CLOEXEC);
  if (node < 0) {
    std::perror("open /dev/btncpy failed\n");
    return 1;
  }

  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGUSR1);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigset_t waitMask;
  sigprocmask(SIG_BLOCK, &handled, &waitMask);
  for (const int sig : {SIGUSR1, SIGINT, SIGTERM}) sigdelset(&waitMask, sig);

  // Handlers before registration: a press right after it must not meet
  // SIGUSR1's default action, which would end the program.
  if (!InstallHandlers()) {
    std::perror("sigaction failed\n");
    close(node);
    return 1;
  }
  if (ioctl(node, BTNCPY_IOC_SET_NUM, static_cast<unsigned long>(getpid())) < 0) {
    std::perror("ioctl failed\n");
    close(node);
    return 1;
  }

  for (;;) {
    HandleRecorded(fifo, waitMask);
    if (g_stop) break;
    sigsuspend(&waitMask);
  }
  close(node);
  signal(SIGUSR1, SIG_DFL);
  return 0;
}
