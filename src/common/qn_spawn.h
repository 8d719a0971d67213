#pragma once
// Starting outside programs from a threaded process. posix_spawn keeps the
// child to async-signal-safe work, and the child starts with an empty signal
// mask and default dispositions: the daemon blocks SIGINT/SIGTERM/SIGPIPE in
// all its threads, and a child must not inherit that. The child holds no
// descriptor of ours but 0-2.

#include <sys/types.h>

#include <string>
#include <vector>

// Starts argv[0] with the arguments argv; with searchPath the program is
// looked up in PATH, otherwise argv[0] is a path. Returns the child's pid, or
// -1 when it could not be started. Logs nothing (the log sinks use it).
pid_t qn_spawn(const std::vector<std::string>& argv, bool searchPath);

// Waits for that child to end (retrying on EINTR). Returns its wait status,
// or -1 when it cannot be waited for.
int qn_wait_child(pid_t pid);
