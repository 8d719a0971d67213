#include "common/qn_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "common/qn_mutex.h"
#include "common/qn_unique_fd.h"

namespace {

QNMutex folder_mutex;
std::string lock_folder GUARDED_BY(folder_mutex) = kQNDefaultLockFolder;
std::atomic<bool> helper_messages{false};

constexpr std::size_t kEvidenceSize = 1024;

std::string LockPath(const char* name) {
  std::string path = qn_lock_folder();
  if (path.empty() || path.back() != '/') path += '/';
  return path + name + ".pid";
}

// Reads at most kEvidenceSize - 1 bytes and ends them with a NUL. False on a
// read error (errno kept).
bool ReadEvidence(int fd, char (&text)[kEvidenceSize]) {
  std::size_t used = 0;
  while (used < kEvidenceSize - 1) {
    const ssize_t got = read(fd, text + used, kEvidenceSize - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text[used] = '\0';
  return true;
}

// Opens a file that must not block (a FIFO planted as lock file) and must not
// be a link to somewhere else.
int OpenEvidence(const std::string& path) { return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }

// The pid at the start of the text, as "%d" reads it; false when there is no
// number or it does not fit a pid.
bool ParsePid(const char* text, long* pid) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value > INT_MAX || value < INT_MIN) return false;
  *pid = value;
  return true;
}

// Whether process pid runs with a first argument that contains name. Every
// failure to read the evidence is a WARN line and false.
bool ProcessRunsAs(long pid, const char* name) {
  const std::string procPath = "/proc/" + std::to_string(pid) + "/cmdline";
  struct stat info {};
  if (stat(procPath.c_str(), &info) != 0) {
    QN_LOG_WARN("Failed to stat the proc file! " << procPath << ": " << ErrnoText(errno));
    return false;
  }
  const QNUniqueFd fd(OpenEvidence(procPath));
  if (fd.get() < 0) {
    QN_LOG_WARN("Failed to open the proc file! " << procPath << ": " << ErrnoText(errno));
    return false;
  }
  char cmdline[kEvidenceSize];
  if (!ReadEvidence(fd.get(), cmdline)) {
    QN_LOG_WARN("Proc file read error! " << procPath << ": " << ErrnoText(errno));
    return false;
  }
  // Arguments are NUL-separated, so this sees the program path as started.
  if (std::strstr(cmdline, name) == nullptr) {
    QN_LOG_WARN("Pid file mismatch!");
    return false;
  }
  return true;
}

}  // namespace

void qn_set_lock_folder(const std::string& folder) {
  QNLockGuard lock(folder_mutex);
  lock_folder = folder;
}

std::string qn_lock_folder() {
  QNLockGuard lock(folder_mutex);
  return lock_folder;
}

void qn_set_lock_helper_messages(bool helper) { helper_messages = helper; }

int qn_check_lock(const char* name) {
  if (name == nullptr) {
    QN_LOG_ERROR("qn_check_lock received NULL parameter!");
    return 1;
  }
  const std::string path = LockPath(name);
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    QN_LOG_WARN("Failed to stat the lock file! " << path << ": " << ErrnoText(errno));
    return 0;
  }
  char text[kEvidenceSize];
  {
    const QNUniqueFd fd(OpenEvidence(path));
    if (fd.get() < 0) {
      QN_LOG_WARN("Failed to open the lock file! " << path << ": " << ErrnoText(errno));
      return 0;
    }
    if (!ReadEvidence(fd.get(), text)) {
      QN_LOG_WARN("Lock file read error! " << path << ": " << ErrnoText(errno));
      return 0;
    }
  }
  long pid = 0;
  if (!ParsePid(text, &pid)) {
    QN_LOG_WARN("Failed to parse the pid file content");
    return 0;
  }
  return ProcessRunsAs(pid, name) ? 1 : 0;
}

int qn_lock(const char* name) {
  if (name == nullptr) {
    QN_LOG_ERROR("qn_lock received NULL parameter!");
    return 1;
  }
  const std::string path = LockPath(name);
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && unlink(path.c_str()) != 0) {
    QN_LOG_WARN("Failed to remove stale lock file! " << path << ": " << ErrnoText(errno));
  }
  // Exclusive and without following links: whatever appeared at the path
  // since the removal is not written through.
  const QNUniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    QN_LOG_ERROR("Quarnel lock file creation failed! " << path << ": " << ErrnoText(errno));
    return 1;
  }
  fchmod(fd.get(), 0644);  // the mode of the pid file, whatever the umask
  char text[20];
  const int length = std::snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
  ssize_t written;
  while ((written = write(fd.get(), text, static_cast<std::size_t>(length))) < 0 && errno == EINTR) {
  }
  if (written < length) {
    QN_LOG_ERROR("Lock file creation error! " << path << ": " << (written < 0 ? ErrnoText(errno) : "short write"));
    return 1;
  }
  return 0;
}

int qn_unlock(const char* name) {
  if (name == nullptr) {
    QN_LOG_ERROR("qn_unlock received NULL parameter!");
    return 1;
  }
  const bool helper = helper_messages;
  if (!helper) {
    QN_LOG_DEBUG("Removing lock file " << name);
  }
  if (unlink(LockPath(name).c_str()) != 0) {
    if (helper) {
      QN_LOG_WARN("Quarnel lock file already deleted?");
    } else {
      QN_LOG_WARN(name << " lock file already deleted?");
    }
    return 1;
  }
  return 0;
}
