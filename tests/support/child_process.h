#pragma once
// A program started by a test, with its standard output and error in files,
// its own working folder and extra environment. Ended (SIGTERM, then SIGKILL
// after 15 s) and reaped when the object goes, unless the test waited for it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qn_test {

class ChildProcess {
 public:
  struct Options {
    std::filesystem::path working_folder = ".";
    std::vector<std::string> environment;  // "NAME=value", added to ours
    std::filesystem::path output_file;     // stdout and stderr; empty: /dev/null
  };

  ChildProcess(std::vector<std::string> argv, Options options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool Signal(int signal) const;
  // The exit status when the program ended within the time-out (a signal
  // number is given as 128 + signal), or nothing.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end and returns its exit status and output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace qn_test
