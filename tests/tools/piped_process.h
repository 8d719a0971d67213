#pragma once
// One program under test run as a real child process on pipes: its
// environment changed per run (variables set or removed), standard input
// fed and standard output and error collected apart and without blocking
// while it runs, its end awaited with a bound, and SIGKILL plus a reap if the
// test leaves it running. Used by the admin page and the NAS tool tests,
// which talk to their programs while they run (support/child_process.h
// collects output in a file for programs that are only awaited). One thread
// uses an object at a time.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/wait_for.h"

extern char** environ;

namespace qn_test {

struct PipedOptions {
  std::vector<std::string> argv;
  // Set (value) or removed (nullopt) on top of the test's own environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Instead of pipes: files opened as standard input or output.
  std::optional<std::string> stdin_path;
  std::optional<std::string> stdout_path;
};

class PipedProcess {
 public:
  PipedProcess() = default;
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;
  ~PipedProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    CloseFd(&stdin_);
    CloseFd(&stdout_);
    CloseFd(&stderr_);
  }

  bool Start(const PipedOptions& options) {
    // Writing to a child that has ended must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!options.stdin_path && ::pipe2(in, O_CLOEXEC) != 0) return false;
    if (!options.stdout_path && ::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_path) {
      posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path->c_str(), O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    if (options.stdout_path) {
      posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path->c_str(), O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    // The child starts with no blocked signals and every default action.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> environment = Environment(options.env);
    std::vector<char*> envp, argv;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd : {in[0], out[1], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    for (int fd : {stdout_, stderr_}) {
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  void CloseStdin() { CloseFd(&stdin_); }

  // Feeds `input` to standard input, then closes it; reads the output
  // meanwhile, so a child that writes while it reads never stalls.
  bool Feed(const std::string& input, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (stdin_ < 0) return false;
    ::fcntl(stdin_, F_SETFL, ::fcntl(stdin_, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    const bool done = WaitFor(
        [&] {
          Drain();
          while (written < input.size()) {
            const ssize_t n = ::write(stdin_, input.data() + written, input.size() - written);
            if (n > 0) {
              written += static_cast<size_t>(n);
              continue;
            }
            // EPIPE: the child stopped reading; the rest is not needed.
            if (n < 0 && errno == EPIPE) return true;
            return false;
          }
          return true;
        },
        timeout);
    CloseStdin();
    return done;
  }

  // Reads what standard output and error hold now.
  void Drain() {
    ReadAvailable(&stdout_, &out_);
    ReadAvailable(&stderr_, &err_);
  }

  // Waits (bounded) for the child's end and the end of its output.
  bool WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor(
        [&] {
          Drain();
          if (!ended_) {
            const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
            if (done == pid_) ended_ = true;
          }
          return ended_ && stdout_ < 0 && stderr_ < 0;
        },
        timeout);
  }

  // Whether the child has ended, without waiting.
  bool HasEnded() {
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

  bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

  // The exit status, or -1 when a signal ended the child.
  int exit_code() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // The signal that ended the child, or 0.
  int term_signal() const { return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

 private:
  static void CloseFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }

  // Closes the descriptor at the end of the output.
  static void ReadAvailable(int* fd, std::string* text) {
    if (*fd < 0) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(*fd, buffer, sizeof(buffer));
      if (n > 0) {
        text->append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) CloseFd(fd);
      return;
    }
  }

  static std::vector<std::string> Environment(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool changed = false;
      for (const auto& change : changes) changed = changed || change.first == name;
      if (!changed) result.push_back(text);
    }
    for (const auto& change : changes) {
      if (change.second) result.push_back(change.first + "=" + *change.second);
    }
    return result;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

struct PipedRun {
  bool ended = false;
  int exit_code = -1;
  int term_signal = 0;
  std::string out;
  std::string err;
};

// Starts a program, feeds it `input` and waits (bounded) for its end.
inline PipedRun RunPiped(const PipedOptions& options, const std::string& input = "") {
  PipedRun result;
  PipedProcess child;
  if (!child.Start(options)) return result;
  if (options.stdin_path) {
    child.CloseStdin();
  } else {
    child.Feed(input);
  }
  result.ended = child.WaitExit();
  result.exit_code = child.exit_code();
  result.term_signal = child.term_signal();
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace qn_test
