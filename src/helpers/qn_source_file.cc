#include "helpers/qn_source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/qn_unique_fd.h"

QNFilePtr QNOpenRegularFile(const std::string& path) {
  QNUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return {};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  FILE* file = ::fdopen(fd.get(), "rb");
  if (file == nullptr) return {};
  fd.release();
  return QNFilePtr(file);
}
