#include "common/qn_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "common/qn_path_utils.h"

QNFolder QNFolder::Open(const std::string& path) {
  QNFolder folder;
  folder.fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
