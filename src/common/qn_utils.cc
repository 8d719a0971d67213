/*
 * Holds small helpers for hashing, text, paths and folders, followed by the launch of cpulimit
 * against a helper process. For that launch, set_process_limit picks a percentage from the
 * settings service, and LaunchLimiter forks an intermediate child that forks again and leaves. The
 * second child becomes cpulimit, while the parent learns the outcome from a pipe. The arguments
 * and signal sets are prepared in LimiterLaunch before the first fork.
 */
#include "common/qn_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "common/hash_32a.h"
#include "common/hash_64a.h"
#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_process_limit_settings.h"
#include "common/qn_service_registry.h"
#include "common/qn_unique_fd.h"

std::uint64_t StringHash64(const std::string& text) { return fnv_32a_str(text.c_str(), kFnv32Init); }

std::uint64_t MakeResourceIdFrom(std::uint64_t device, std::uint64_t inode) {
  // The separator keeps pairs apart: device 1 with inode 23 gives "1&23", device 12 with inode 3
  // gives "12&3". The shift then leaves at most 53 bits, a range that a double holds exactly.
  const std::string text = std::to_string(device) + "&" + std::to_string(inode);
  return fnv_64a_str(text.c_str(), kFnv64Init) >> 11;
}

std::string GenerateGUID() {
  uuid_t uuid;
  uuid_generate(uuid);
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

// Inner empty fields are kept but a trailing delimiter adds none: "a,,b," gives "a", "" and "b".
// An empty text gives no fields.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> fields;
  std::istringstream in(text);
  for (std::string field; std::getline(in, field, delimiter);) {
    fields.push_back(field);
  }
  return fields;
}

// Text after the number is ignored, so " +42abc" gives 42. No digits, a sign pair such as "+-5",
// or a value too large for long long gives an empty result.
std::optional<long long> LeadingNumber(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  // from_chars takes a "-" but not a "+".
  if (end - begin > 1 && *begin == '+' && begin[1] != '-') ++begin;
  long long value = 0;
  const auto [next, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || next == begin) {
    return std::nullopt;
  }
  return value;
}

// 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds duration) {
  return timeval{static_cast<time_t>(duration.count() / 1000),
                 static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

void to_lower(std::string& text) {
  for (char& c : text) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char may hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
}

// Looks only at the last path component: "/a/.b" is dotted, "/.a/b" is not, and "/a/" has an empty
// last component and gives false.
bool is_dotted(std::string path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t first = slash == std::string::npos ? 0 : slash + 1;
  return first < path.size() && path[first] == '.';
}

namespace {

// The home directory of the real user from the password database; false when
// the user has no entry. An entry without a home gives an empty text.
bool HomeFromPasswordDatabase(std::string* home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for no fixed limit, and its value is only a hint, so the loop below
  // doubles the buffer while the entry does not fit.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    return false;
  }
  QN_LOG_DEBUG("getpwuid returned not null");
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    QN_LOG_DEBUG("getpwuid HOME is NULL.");
    home->clear();
  } else {
    QN_LOG_DEBUG("getpwuid HOME is " << found->pw_dir);
    *home = found->pw_dir;
  }
  return true;
}

std::string ExpandHome(const std::string& path) {
  // A HOME that is set wins even when it is empty: "~/a" then becomes "/a".
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    QN_LOG_DEBUG("##HOME## is " << home);
    return home + path.substr(1);
  }
  QN_LOG_DEBUG("##HOME## is NULL. Using getpwuid()");
  std::string home;
  if (!HomeFromPasswordDatabase(&home)) {
    return path;
  }
  return home.empty() ? path.substr(2) : home + path.substr(1);
}

}  // namespace

// Only a leading "./" or "~/" is expanded; "~", "~user/x" and "../x" come back as they are. In the
// working directory /srv, "./a" becomes "/srv/a".
std::string expand_path(const std::string& path) {
  if (path.size() < 2 || path[1] != '/') {
    return path;
  }
  if (path[0] == '.') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      QN_LOG_WARN("expand_path: cannot read the working directory: " << ec.message());
      return path;
    }
    return cwd.string() + path.substr(1);
  }
  if (path[0] == '~') {
    return ExpandHome(path);
  }
  return path;
}

// True only when the folder was made by this call and its permissions were set. A folder that
// already exists gives false without an error line and keeps its permissions, so false alone does
// not mean failure. Of several new levels, only the last gets the open permissions.
bool create_folder(const std::string& path) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(path, ec);
  if (!ec && created) {
    std::filesystem::permissions(path, std::filesystem::perms::all, std::filesystem::perm_options::replace, ec);
  }
  if (ec) {
    QN_LOG_ERROR("Cannot create directory " << QNLogText(path) << ". Error: " << ec.message());
    return false;
  }
  return created;
}

namespace {

// What the limiter's children report through the status pipe. The pipe is
// close-on-exec, so end of file means cpulimit was started.
struct LaunchFailure {
  enum Stage : int { kFork = 1, kExec = 2 };
  int stage;
  int error;
};

// Everything the children need, built before fork: after fork they only make
// async-signal-safe calls.
struct LimiterLaunch {
  LimiterLaunch(std::string path, pid_t pid, int limit)
      : program(std::move(path)), args{program, "-p", std::to_string(pid), "-l", std::to_string(limit)} {
    // argv points into the strings of args, so args must not change once this is filled, and a
    // copy of the object would still point into the original.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigemptyset(&emptyMask);
  }

  // Must stay declared before args, whose initialiser reads it.
  std::string program;
  std::vector<std::string> args;
  std::vector<char*> argv;
  struct sigaction defaultAction {};
  sigset_t emptyMask{};
};

// The daemon blocks its shutdown signals and ignores SIGPIPE; cpulimit must
// start with neither.
void ResetSignalState(const LimiterLaunch& launch) {
  // Dispositions go first: were the mask emptied before them, a signal arriving in between could
  // run a handler inherited from the daemon.
  for (int sig = 1; sig < NSIG; ++sig) {
    sigaction(sig, &launch.defaultAction, nullptr);  // fails harmlessly for SIGKILL/SIGSTOP
  }
  sigprocmask(SIG_SETMASK, &launch.emptyMask, nullptr);
}

[[noreturn]] void ReportAndExit(int statusFd, LaunchFailure::Stage stage, int error) {
  const LaunchFailure failure{stage, error};
  [[maybe_unused]] const ssize_t ignored = write(statusFd, &failure, sizeof(failure));
  // _exit skips the exit handlers and stdio buffers copied from the daemon, which exit would run
  // and flush a second time.
  _exit(1);
}

// Runs in the intermediate child: forks cpulimit and leaves at once, so that
// cpulimit is re-parented and never becomes the daemon's zombie.
[[noreturn]] void RunIntermediate(const LimiterLaunch& launch, int statusFd) {
  ResetSignalState(launch);
  // cpulimit gets no descriptor but 0-2, also none that a library opened
  // without close-on-exec (miniupnpc's sockets). Marked, not closed: the
  // status pipe must stay open until the exec.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  const pid_t child = fork();
  if (child < 0) {
    ReportAndExit(statusFd, LaunchFailure::kFork, errno);
  }
  if (child == 0) {
    execv(launch.program.c_str(), launch.argv.data());
    // Reached only when execv fails, as it does not return on success.
    ReportAndExit(statusFd, LaunchFailure::kExec, errno);
  }
  _exit(0);
}

// Waits (bounded) for the status pipe: end of file once cpulimit runs, or the
// failure a child reported.
void ReadLaunchResult(int statusFd, const std::string& program) {
  pollfd waiter{statusFd, POLLIN, 0};
  constexpr int kTimeoutMs = 5000;
  int ready;
  // An interrupted poll starts again with the full 5 seconds.
  while ((ready = poll(&waiter, 1, kTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) {
    QN_LOG_WARN("set_process_limit: no word from the cpulimit start of " << program);
    return;
  }
  LaunchFailure failure{};
  ssize_t got;
  while ((got = read(statusFd, &failure, sizeof(failure))) < 0 && errno == EINTR) {
  }
  // The record is far smaller than PIPE_BUF, so it arrives whole or not at all.
  if (got != static_cast<ssize_t>(sizeof(failure))) {
    return;  // end of file: exec succeeded
  }
  if (failure.stage == LaunchFailure::kFork) {
    QN_LOG_ERROR("set_process_limit fork() failed! " << ErrnoText(failure.error));
  } else {
    QN_LOG_ERROR("set_process_limit - cpulimit Execl() failed! " << ErrnoText(failure.error));
    QN_LOG_ERROR("set_process_limit run path " << program);
  }
}

void LaunchLimiter(const LimiterLaunch& launch) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    QN_LOG_ERROR("set_process_limit: pipe2() failed! " << ErrnoText(errno));
    return;
  }
  QNUniqueFd readEnd(fds[0]);
  QNUniqueFd writeEnd(fds[1]);
  const pid_t intermediate = fork();
  if (intermediate < 0) {
    QN_LOG_ERROR("set_process_limit fork() failed! " << ErrnoText(errno));
    return;
  }
  if (intermediate == 0) {
    RunIntermediate(launch, writeEnd.get());
  }
  // The parent's own copy must close before the read: while it is open, end of file cannot come
  // and a successful start would look like a timeout.
  writeEnd.reset();
  int status = 0;
  // Reaps the intermediate child, which ends soon after its fork. cpulimit may not have reached
  // its exec by then, so the pipe is still needed.
  while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  ReadLaunchResult(readEnd.get(), launch.program);
}

std::string LimiterPath() {
  const char* folder = std::getenv(kQNHelperProcessesPathVariable);
  return folder == nullptr ? std::string("cpulimit") : (std::filesystem::path(folder) / "cpulimit").string();
}

}  // namespace

void set_process_limit(const std::string& processName, pid_t pid) {
  // The registry's own cast is unchecked and the settings interface is not derived from QNService,
  // so a dynamic cast crosses over. It is empty both for a missing service and for one without the
  // interface.
  const auto settings = std::dynamic_pointer_cast<QNProcessLimitSettings>(
      QNServiceRegistry::RetriveService<QNService>(kQNPreferencesServiceName));
  if (!settings) {
    QN_LOG_ERROR("set_process_limit: could not get Preferences service");
    return;
  }
  int limit;
  if (processName == kQNGDHelper) {
    limit = settings->thumbnail_proc_max_cpu();
  } else if (processName == kQNMediaInfoHelper) {
    limit = settings->metadata_proc_max_cpu();
  } else {
    QN_LOG_ERROR("set_process_limit: invalid process name " << processName);
    return;
  }
  if (limit == 0 || limit == 100) {
    QN_LOG_DEBUG("set_process_limit: process limit is disabled. Value is " << limit);
    return;
  }
  // The temporary lives until LaunchLimiter returns, so the argument pointers stay valid through
  // both forks. A limit of 30 is passed as "-l" "30".
  LaunchLimiter(LimiterLaunch(LimiterPath(), pid, limit));
}
