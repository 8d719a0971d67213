#pragma once
// Owns one file descriptor and closes it when it goes. Movable, not copyable;
// not thread-safe by itself: its owner decides who may close it and when.

#include <unistd.h>

#include <utility>

class QNUniqueFd {
 public:
  explicit QNUniqueFd(int fd = -1) : fd_(fd) {}
  QNUniqueFd(QNUniqueFd&& other) noexcept : fd_(other.release()) {}
  QNUniqueFd& operator=(QNUniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  QNUniqueFd(const QNUniqueFd&) = delete;
  QNUniqueFd& operator=(const QNUniqueFd&) = delete;
  ~QNUniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and says whether close succeeded (a late write error shows
  // there).
  bool Close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};
