#include "common/qn_log2_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Owner reads and writes, the group reads, others nothing: a log holds
// request bodies and signatures at DEBUG.
constexpr mode_t kLogFileMode = 0640;

// A regular file that others (or the group, for writing) could use is made
// private to the log's owner and group. Devices such as /dev/null keep their
// mode.
void NarrowMode(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777 & ~kLogFileMode) != 0) {
    (void)::fchmod(fd, status.st_mode & kLogFileMode);
  }
}

// The same for a file that is not opened for writing (an older log beside
// the live one). A link or a fifo there is left alone.
void NarrowModeOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    NarrowMode(fd);
    ::close(fd);
  }
}

}  // namespace

QNLog2FILE::QNLog2FILE(std::string path, long maxSize) : path_(std::move(path)), max_size_(maxSize) {
  OpenForAppend();
  // Older logs left by an earlier run may have been made readable by all.
  for (unsigned i = 0; i <= kOldestRotated; ++i) {
    NarrowModeOf(RotatedPath(i));
  }
  std::fputs("Log started!\n", stream_);
  std::fflush(stream_);
}

QNLog2FILE::~QNLog2FILE() {
  std::fputs("Log ended!\n", stream_);
  std::fflush(stream_);
  if (!OnStandardError()) {
    std::fclose(stream_);
  }
}

void QNLog2FILE::OpenForAppend() {
  // Close-on-exec: the log file must not leak into the helper programs we
  // start.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kLogFileMode);
  FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (stream == nullptr) {
    if (fd >= 0) {
      ::close(fd);
    }
    stream_ = stderr;
    std::fprintf(stderr, "Cannot open log file %s Using stderr instead!\n", path_.c_str());
    return;
  }
  NarrowMode(fd);
  // The append position is only known after a seek; the size test needs it.
  std::fseek(stream, 0, SEEK_END);
  stream_ = stream;
}

void QNLog2FILE::DoLog(const std::string& piece) {
  if (!OnStandardError()) {
    const long size = std::ftell(stream_);
    if (size >= 0 && size + static_cast<long>(piece.size()) > max_size_) {
      rotate_log();
    }
  }
  std::fwrite(piece.data(), 1, piece.size(), stream_);
  std::fflush(stream_);
}

std::string QNLog2FILE::RotatedPath(unsigned number) const {
  const auto slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  return folder + "/" + std::to_string(number) + base;
}

void QNLog2FILE::rotate_log() {
  for (unsigned i = kOldestRotated; i-- > 0;) {
    const std::string from = RotatedPath(i);
    const std::string to = RotatedPath(i + 1);
    std::printf("Moving log %s to %s!\n", from.c_str(), to.c_str());
    std::rename(from.c_str(), to.c_str());
  }
  std::fflush(stream_);
  std::fclose(stream_);
  stream_ = stderr;
  std::rename(path_.c_str(), RotatedPath(0).c_str());
  OpenForAppend();
}
