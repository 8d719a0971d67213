/*
 * Starts a program with fork and execve, then polls for its end. Wait stores the decoded exit
 * status in status_, which tells later Wait calls and the destructor that the child is already
 * reaped. RunProgram wraps one such life and collects the output.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace qn_test {

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
  // Built before the fork, since a child of a threaded process may not safely allocate. The
  // pointers lead into argv and env, so neither may change before execve.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& extra : options.environment) env.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string output = options.output_file.empty() ? "/dev/null" : options.output_file.string();
  const std::string folder = options.working_folder.string();

  pid_ = fork();
  if (pid_ == 0) {
    // The signal mask survives fork and execve; a SIGTERM blocked in the test would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Opened before chdir, so a relative output path counts from the test's folder.
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || chdir(folder.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_) {
    return;
  }
  // A program that owns children of its own (the daemon and its helpers)
  // ends them on SIGTERM; SIGKILL would leave them behind.
  kill(pid_, SIGTERM);
  if (!Wait(std::chrono::seconds(15))) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::Signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so a zero time-out still polls once.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)); }

RunResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder,
                     std::chrono::milliseconds timeout) {
  const auto output = workingFolder / (".run-output-" + std::to_string(getpid()));
  // The child appends, so a leftover file would show up in the result.
  std::filesystem::remove(output);
  RunResult result;
  {
    // The inner scope ends the child before its output is read; a time-out gives -1.
    ChildProcess child(argv, {workingFolder, {}, output});
    result.status = child.Wait(timeout).value_or(-1);
  }
  result.output = ReadFile(output);
  std::filesystem::remove(output);
  return result;
}

}  // namespace qn_test
