/*
 * Starts a child through posix_spawn and waits for it. Two small owners prepare the signal state
 * and the descriptor list, and qn_spawn hands both to the system together with the argument array.
 * The caller passes the returned pid to qn_wait_child, which also reaps the child.
 */
#include "common/qn_spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace {

// Owns the attribute object and sets the clean signal state of the child.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns the file actions: the child keeps standard input, output and error
// and nothing else, whatever a library of ours opened without close-on-exec.
class SpawnFileActions {
 public:
  SpawnFileActions() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

pid_t qn_spawn(const std::vector<std::string>& argv, bool searchPath) {
  if (argv.empty()) {
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    // The pointers borrow the caller's strings, which outlive the call; the cast only fits the C
    // signature.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  const SpawnAttributes attributes;
  const SpawnFileActions actions;
  pid_t pid = -1;
  // These functions return the error number itself, so success is tested on rc, not on errno.
  const int rc = searchPath ? posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ)
                            : posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  return rc == 0 ? pid : -1;
}

int qn_wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // This is the raw wait status: an exit code of 1 arrives as 256, so decode it with WIFEXITED and
  // WEXITSTATUS.
  return status;
}
