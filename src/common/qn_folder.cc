#include "common/qn_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/qn_path_utils.h"

namespace {

// Whether a local user other than this process's own could have put an
// entry into the folder: it belongs to another user, or its group or
// everyone else may write it.
bool OthersMayWrite(int folder) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) {
    return true;
  }
  return status.st_uid != ::geteuid() || (status.st_mode & S_IWOTH) != 0 ||
         ((status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid());
}

// The folder at path, walked one component at a time from "/" (or from the
// working folder), each step relative to the last; the last one opened for
// reading, those before it only to walk through.
QNUniqueFd OpenWalking(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return QNUniqueFd();
  }
  QNUniqueFd at(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t begin = 0;
  while (at) {
    begin = path.find_first_not_of('/', begin);
    if (begin == std::string::npos) {
      // Every component is walked: open the last folder for reading.
      return QNUniqueFd(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string name = path.substr(begin, end - begin);
    begin = end;
    // A link is taken only from a folder nobody else may write: there the
    // owner put it. Anywhere else it may have been planted.
    const int follow = OthersMayWrite(at.get()) ? O_NOFOLLOW : 0;
    QNUniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
    if (!next && follow != 0) {
      // Said as what it is rather than as "not a folder".
      const int error = errno;
      struct stat status {};
      const bool link = ::fstatat(at.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
      errno = link ? ELOOP : error;
    }
    at = std::move(next);
  }
  return at;
}

}  // namespace

QNFolder QNFolder::Open(const std::string& path) {
  QNFolder folder;
  folder.fd_ = OpenWalking(path);
  const int error = errno;
  folder.path_ = path;
  errno = error;
  return folder;
}

std::string QNFolder::PathOf(const std::string& name) const { return JoinPath(path_, name); }

bool QNFolder::IsPlainFile(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_nlink == 1; }

std::optional<struct stat> QNFolder::Status(const std::string& name) const {
  struct stat status {};
  if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return status;
}

QNUniqueFd QNFolder::OpenFileForWriting(const std::string& name, int create_flags, mode_t mode) const {
  // O_NONBLOCK: opening a FIFO must not wait for a reader. It changes
  // nothing for a regular file.
  const int flags = (create_flags & (O_CREAT | O_EXCL)) | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  QNUniqueFd file(::openat(fd_.get(), name.c_str(), flags, mode));
  if (!file) {
    return file;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return QNUniqueFd();
  }
  if (!IsPlainFile(status)) {
    file.reset();
    errno = EPERM;
  }
  return file;
}

bool QNFolder::MakeFolder(const std::string& name, mode_t mode) const {
  return ::mkdirat(fd_.get(), name.c_str(), mode) == 0;
}

bool QNFolder::SetFolderMode(const std::string& name, mode_t mode) const {
  const QNUniqueFd folder(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder && ::fchmod(folder.get(), mode) == 0;
}

int QNFolder::RenameNoReplace(const std::string& name, const QNFolder& to, const std::string& to_name) const {
  return ::renameat2(fd_.get(), name.c_str(), to.fd_.get(), to_name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int QNFolder::Rename(const std::string& name, const QNFolder& to, const std::string& to_name) const {
  return ::renameat(fd_.get(), name.c_str(), to.fd_.get(), to_name.c_str()) == 0 ? 0 : errno;
}

bool QNFolder::Remove(const std::string& name) const { return ::unlinkat(fd_.get(), name.c_str(), 0) == 0; }
