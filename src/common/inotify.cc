#include "common/inotify.h"

#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qn_inotify {
namespace {

// Prints the failure line, keeping errno for the caller.
int Reported(long result, const char* call) {
  if (result == -1) {
    const int error = errno;
    std::fprintf(stderr, "command %s failed, errno = %d\n", call, error);
    errno = error;
  }
  return static_cast<int>(result);
}

}  // namespace

int inotify_init() {
  // inotify_init1 exists on every architecture (plain inotify_init does not
  // on the newer ones) and gives close-on-exec at creation.
  return Reported(syscall(SYS_inotify_init1, IN_CLOEXEC), "inotify_init");
}

int inotify_add_watch(int fd, const char* path, unsigned mask) {
  return Reported(syscall(SYS_inotify_add_watch, fd, path, mask), "inotify_add_watch");
}

int inotify_rm_watch(int fd, int wd) { return Reported(syscall(SYS_inotify_rm_watch, fd, wd), "inotify_rm_watch"); }

}  // namespace qn_inotify
