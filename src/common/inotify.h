#pragma once
// The program's own inotify calls, straight to the kernel through syscall().
// glibc declares functions of the same names, so these live in a namespace.
// Each returns the kernel's result (-1 on failure, errno kept) and on failure
// also prints one line naming the call and errno to standard error.
// Callable from any thread.

namespace qn_inotify {

// A blocking inotify descriptor, close-on-exec.
int inotify_init();
int inotify_add_watch(int fd, const char* path, unsigned mask);
int inotify_rm_watch(int fd, int wd);

}  // namespace qn_inotify
