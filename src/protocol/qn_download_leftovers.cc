/*
 * Walks the download folder tree and unlinks regular files that carry the temporary name form.
 * RemoveIn opens the top folder and passes its descriptor to Sweep, which calls itself for each
 * subfolder and adds up the counts on the way back. An entry that cannot be examined, opened or
 * removed is passed over, and the walk goes on.
 */
#include "protocol/qn_download_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "protocol/qn_download_file.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entry's type without following a link; DT_UNKNOWN when it cannot be told.
unsigned char EntryType(int dirFd, const dirent& entry) {
  // Some file systems leave d_type unset; only then is the extra fstatat call needed.
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type;
  }
  struct stat status {};
  if (::fstatat(dirFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return DT_UNKNOWN;
  }
  if (S_ISREG(status.st_mode)) return DT_REG;
  if (S_ISDIR(status.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

}  // namespace

std::size_t QNDownloadLeftovers::RemoveIn(const std::string& folder) {
  // The configured folder may itself be a link the owner made; nothing below it is followed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  // A folder that does not exist yet is no failure: it falls through and is logged as zero
  // removed.
  if (fd < 0 && errno != ENOENT) {
    QN_LOG_WARN("DownloadManager: cannot look for leftovers of interrupted copies in " << QNLogText(folder) << ": "
                                                                                       << ErrnoText(errno));
    return 0;
  }
  const std::size_t removed = fd < 0 ? 0 : Sweep(fd, 0);
  QN_LOG_INFO("DownloadManager: removed " << removed << " leftover files of interrupted copies from "
                                          << QNLogText(folder));
  return removed;
}

std::size_t QNDownloadLeftovers::Sweep(int dirFd, int depth) {
  // On success the stream takes over dirFd and closes it when dir goes, so dirFd stays usable for
  // the calls below. On failure it is still ours to close.
  DirPtr dir(::fdopendir(dirFd));
  if (!dir) {
    ::close(dirFd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Following "." would sweep this folder again, and ".." would climb out of the tree.
    if (IsDotOrDotDot(entry->d_name)) {
      continue;
    }
    const unsigned char type = EntryType(dirFd, *entry);
    if (type == DT_REG && QNDownloadFile::IsTemporaryName(entry->d_name)) {
      if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        QN_LOG_WARN("DownloadManager: cannot remove " << QNLogText(entry->d_name) << ": " << ErrnoText(errno));
      }
    } else if (type == DT_DIR && depth < kMaxDepth) {
      // O_NOFOLLOW: a folder swapped for a link since readdir is not entered.
      const int child = ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (child >= 0) {
        removed += Sweep(child, depth + 1);
      }
    }
  }
  return removed;
}
