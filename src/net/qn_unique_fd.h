#pragma once
// QNUniqueFd: sole owner of one file descriptor, closed when the object goes.
// Not thread-safe by itself: its owner decides who may close it and when.

#include <unistd.h>

#include <utility>

class QNUniqueFd {
 public:
  QNUniqueFd() = default;
  explicit QNUniqueFd(int fd) : fd_(fd) {}
  QNUniqueFd(const QNUniqueFd&) = delete;
  QNUniqueFd& operator=(const QNUniqueFd&) = delete;
  QNUniqueFd(QNUniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  QNUniqueFd& operator=(QNUniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  ~QNUniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
