/*
 * Opens a path without blocking, checks the type on the open descriptor, so that the file checked
 * is the one later read, and can wrap it in a stream.
 */
#include "helpers/qn_source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

QNUniqueFd QNOpenRegularDescriptor(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  QNUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return QNUniqueFd();
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return QNUniqueFd();
  }
  // O_NONBLOCK served only the open; clearing it gives callers ordinary blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return QNUniqueFd();
  return fd;
}

QNFilePtr QNOpenRegularFile(const std::string& path) {
  QNUniqueFd fd = QNOpenRegularDescriptor(path);
  if (!fd) return {};
  FILE* file = ::fdopen(fd.get(), "rb");
  if (file == nullptr) return {};
  // The stream owns the descriptor from here; keeping it in fd too would close it twice.
  fd.release();
  return QNFilePtr(file);
}
