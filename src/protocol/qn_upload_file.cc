#include "protocol/qn_upload_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/qn_utils.h"

namespace {

// A chunk is written in pieces of this size: measured on the kernels we run,
// one write of a whole 1 MiB frame costs the page cache several times the
// CPU of the same bytes in 64 KiB pieces (it builds large folios for it).
constexpr std::size_t kWritePiece = 64 * 1024;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes all n bytes at offset; false with errno, after written holds the
// count that went in.
bool WriteAllAt(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t offset, std::size_t& written) {
  written = 0;
  while (written < n) {
    const ssize_t done =
        ::pwrite(fd, data + written, std::min(n - written, kWritePiece), static_cast<off_t>(offset + written));
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      if (done == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    written += static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace

QNUploadFile::OpenResult QNUploadFile::Open(const std::string& path) {
  const std::filesystem::path whole(path);
  QNFolder folder = QNFolder::Open(whole.has_parent_path() ? whole.parent_path().string() : ".");
  if (!folder.valid()) {
    return OpenResult::kFailed;
  }
  return Open(std::move(folder), whole.filename().string());
}

QNUploadFile::OpenResult QNUploadFile::Open(QNFolder folder, const std::string& name) {
  Close();
  QNUniqueFd fd = folder.OpenFileForWriting(name, O_CREAT, 0666);
  if (!fd) {
    return errno == ELOOP || errno == ENXIO || errno == EPERM ? OpenResult::kNotPlain : OpenResult::kFailed;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? OpenResult::kBusy : OpenResult::kFailed;
  }
  // An upload that finished between our open and our lock moved this very
  // file to its final name: the name must still lead to the locked file.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return OpenResult::kFailed;
  }
  const auto atName = folder.Status(name);
  if (!atName || !SameFile(*atName, opened)) {
    errno = EWOULDBLOCK;
    return OpenResult::kBusy;
  }
  folder_ = std::move(folder);
  fd_ = std::move(fd);
  name_ = name;
  length_ = static_cast<std::uint64_t>(opened.st_size);
  resource_id_ = MakeResourceIdFrom(opened.st_dev, opened.st_ino);
  return OpenResult::kOpened;
}

bool QNUploadFile::Append(const std::uint8_t* data, std::size_t n) {
  std::size_t written = 0;
  const bool whole = WriteAllAt(fd_.get(), data, n, length_, written);
  length_ += written;
  if (!whole) {
    const int error = errno;
    // Nothing past the accepted bytes may stay: a resume starts there.
    (void)::ftruncate(fd_.get(), static_cast<off_t>(length_));
    errno = error;
  }
  return whole;
}

bool QNUploadFile::SetMode(mode_t mode) { return ::fchmod(fd_.get(), mode) == 0; }

QNUploadFile::MoveResult QNUploadFile::MoveNoReplace(const std::string& destination) {
  const int error = folder_.RenameNoReplace(name_, folder_, destination);
  if (error != 0) {
    errno = error;
    return error == EEXIST ? MoveResult::kExists : MoveResult::kFailed;
  }
  name_ = destination;
  return MoveResult::kMoved;
}

bool QNUploadFile::CopyBytes(int target) const {
  std::vector<std::uint8_t> buffer(kWritePiece);
  for (std::uint64_t offset = 0;;) {
    const ssize_t got = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    std::size_t written = 0;
    if (!WriteAllAt(target, buffer.data(), static_cast<std::size_t>(got), offset, written)) {
      return false;
    }
    offset += written;
  }
}

QNUploadFile::MoveResult QNUploadFile::CopyTo(const std::string& destination, mode_t mode) const {
  // Read from our own descriptor, written to a file made new here: neither
  // end can be a link someone put at a name.
  QNUniqueFd copy = folder_.OpenFileForWriting(destination, O_CREAT | O_EXCL, mode);
  if (!copy) {
    return errno == EEXIST ? MoveResult::kExists : MoveResult::kFailed;
  }
  if (!CopyBytes(copy.get()) || ::fchmod(copy.get(), mode) != 0 || !copy.Close()) {
    const int error = errno;
    (void)folder_.Remove(destination);
    errno = error;
    return MoveResult::kFailed;
  }
  return MoveResult::kMoved;
}

bool QNUploadFile::Remove() { return folder_.Remove(name_); }

void QNUploadFile::Close() { fd_.reset(); }
