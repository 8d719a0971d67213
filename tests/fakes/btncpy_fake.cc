// Stand-in for the NAS button, LED and buzzer driver. No kernel driver (nor
// CUSE) exists here, so the fake runs the program under test as its child
// with a seccomp filter that hands every ioctl with a request number of the
// driver's 0x67xx family to this process (seccomp user notification). The
// fake answers requests on the fake device file like the driver would, logs
// them, and refuses them on any other descriptor with ENOTTY, as a kernel
// does for a request its file does not know.
//
//   btncpy_fake DEVICE LOG [REQUEST=RESULT ...] -- PROGRAM [ARGS ...]
//
// DEVICE is the file that plays the device node; LOG gets one line per
// request on it, "0x<request> 0x<argument>" (the argument passed by value);
// REQUEST=RESULT (hex request, decimal result) scripts a return value, a
// negative one making the call fail with that errno (default 0). The fake
// exits with the program's status, or 128 + signal when a signal ended it.
// x86-64 and AArch64 only.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "btncpy_fake knows the seccomp architecture of x86-64 and AArch64 only"
#endif

constexpr unsigned kDriverFamilyMask = 0xffffff00u;
constexpr unsigned kDriverFamily = 0x6700u;

struct Options {
  std::string device;
  std::string log;
  std::map<unsigned long, long> results;
  std::vector<char*> program;  // ends with nullptr
};

bool ParseOptions(int argc, char** argv, Options* options) {
  if (argc < 5) return false;
  options->device = argv[1];
  options->log = argv[2];
  int i = 3;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr) return false;
    options->results[std::strtoul(argv[i], nullptr, 16)] = std::strtol(equals + 1, nullptr, 10);
  }
  if (i + 1 >= argc) return false;
  for (++i; i < argc; ++i) options->program.push_back(argv[i]);
  options->program.push_back(nullptr);
  return true;
}

// ioctl with a request of the driver's family goes to the supervisor; every
// other system call runs as usual.
int InstallFilter() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low word of the request (little-endian argument layout).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kDriverFamilyMask),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDriverFamily, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// One byte carrying one descriptor (SCM_RIGHTS); the message points into
// the object, which is therefore neither copied nor moved.
struct FdMessage {
  FdMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

bool SendFd(int sock, int fd) {
  FdMessage out;
  cmsghdr* header = CMSG_FIRSTHDR(&out.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return sendmsg(sock, &out.message, 0) == 1;
}

int ReceiveFd(int sock) {
  FdMessage in;
  if (recvmsg(sock, &in.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&in.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void RunChild(int sock, char* const* program) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int listener = InstallFilter();
  if (listener < 0 || !SendFd(sock, listener)) _exit(127);
  close(listener);
  close(sock);
  execvp(program[0], program);
  _exit(127);
}

// True when descriptor `fd` of process `pid` is the fake device file.
bool IsDevice(pid_t pid, unsigned long fd, const std::string& devicePath) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/fd/%lu", static_cast<int>(pid), fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length < 0) return false;
  target[length] = '\0';
  char device[PATH_MAX];
  if (realpath(devicePath.c_str(), device) == nullptr) return false;
  return std::strcmp(target, device) == 0;
}

void Answer(int listener, const Options& options) {
  seccomp_notif notification{};
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) return;
  seccomp_notif_resp response{};
  response.id = notification.id;
  const unsigned long request = static_cast<unsigned int>(notification.data.args[1]);
  if (!IsDevice(static_cast<pid_t>(notification.pid), notification.data.args[0], options.device)) {
    response.error = -ENOTTY;
  } else {
    if (FILE* log = std::fopen(options.log.c_str(), "a")) {
      std::fprintf(log, "0x%lx 0x%llx\n", request, static_cast<unsigned long long>(notification.data.args[2]));
      std::fclose(log);
    }
    const auto scripted = options.results.find(request);
    const long result = scripted == options.results.end() ? 0 : scripted->second;
    if (result < 0) {
      response.error = static_cast<int>(result);
    } else {
      response.val = result;
    }
  }
  (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

int ExitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s DEVICE LOG [REQUEST=RESULT ...] -- PROGRAM [ARGS ...]\n", argv[0]);
    return 2;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("socketpair");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) RunChild(pair[1], options.program.data());
  close(pair[1]);
  const int listener = ReceiveFd(pair[0]);
  close(pair[0]);

  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return ExitStatusOf(status);
    if (ended < 0 && errno != EINTR) return 2;
    if (listener < 0) {
      // The filter could not be set up: the child ends with 127 by itself.
      pollfd none{};
      poll(&none, 0, 10);
      continue;
    }
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 10) > 0 && (ready.revents & POLLIN) != 0) Answer(listener, options);
  }
}
