#include "protocol/qn_upload_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/qn_utils.h"

namespace {

// A chunk is written in pieces of this size: measured on the kernels we run,
// one write of a whole 1 MiB frame costs the page cache several times the
// CPU of the same bytes in 64 KiB pieces (it builds large folios for it).
constexpr std::size_t kWritePiece = 64 * 1024;

}  // namespace

QNUploadFile::OpenResult QNUploadFile::Open(const std::string& path) {
  Close();
  QNUniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return OpenResult::kFailed;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? OpenResult::kBusy : OpenResult::kFailed;
  }
  // An upload that finished between our open and our lock moved this very
  // file to its final name: the path must still lead to the locked file.
  struct stat opened {};
  struct stat atPath {};
  if (::fstat(fd.get(), &opened) != 0) {
    return OpenResult::kFailed;
  }
  if (::stat(path.c_str(), &atPath) != 0 || atPath.st_dev != opened.st_dev || atPath.st_ino != opened.st_ino) {
    return OpenResult::kBusy;
  }
  fd_ = std::move(fd);
  path_ = path;
  length_ = static_cast<std::uint64_t>(opened.st_size);
  resource_id_ = MakeResourceIdFrom(opened.st_dev, opened.st_ino);
  return OpenResult::kOpened;
}

bool QNUploadFile::Append(const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t written =
        ::pwrite(fd_.get(), data + done, std::min(n - done, kWritePiece), static_cast<off_t>(length_));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      // Nothing past the accepted bytes may stay: a resume starts there.
      (void)::ftruncate(fd_.get(), static_cast<off_t>(length_));
      errno = error;
      return false;
    }
    done += static_cast<std::size_t>(written);
    length_ += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool QNUploadFile::SetMode(mode_t mode) { return ::fchmod(fd_.get(), mode) == 0; }

QNUploadFile::MoveResult QNUploadFile::MoveNoReplace(const std::string& destination) {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    return errno == EEXIST ? MoveResult::kExists : MoveResult::kFailed;
  }
  path_ = destination;
  return MoveResult::kMoved;
}

bool QNUploadFile::Remove() { return ::unlink(path_.c_str()) == 0; }

void QNUploadFile::Close() { fd_.reset(); }
