#pragma once
// Runs a real helper program (quarnel_gd or quarnel_mediainfo) as a child
// process in a temporary folder: its socket folder and lock folder are
// handed down through the environment, its log goes to the folder, and the
// test talks to it over the real socket. The child is killed when the object
// goes, if it still runs.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qn_process_helper_socket.h"
#include "helpers/qn_helper_environment.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

extern char** environ;

namespace qn_helpers_test {

struct HelperOptions {
  std::vector<std::string> arguments;  // after the program path
  // Largest file the child may write (RLIMIT_FSIZE); 0: no limit.
  rlim_t fileSizeLimit = 0;
};

class HelperProgram {
 public:
  using Options = HelperOptions;

  // program: "quarnel_gd" or "quarnel_mediainfo"; socketName: its socket,
  // in socketFolder (default: the folder's "sockets").
  HelperProgram(const qn_test::TempDir& folder, std::string program, std::string socketName,
                std::filesystem::path socketFolder = {})
      : folder_(folder.path()),
        program_(std::move(program)),
        socketName_(std::move(socketName)),
        sockets_(socketFolder.empty() ? folder_ / "sockets" : std::move(socketFolder)) {
    std::filesystem::create_directories(sockets());
    std::filesystem::create_directories(locks());
  }
  HelperProgram(const HelperProgram&) = delete;
  HelperProgram& operator=(const HelperProgram&) = delete;
  ~HelperProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  const std::filesystem::path& sockets() const { return sockets_; }
  std::filesystem::path locks() const { return folder_ / "locks"; }
  std::string socket_path() const { return (sockets() / socketName_).string(); }
  std::filesystem::path log_file() const { return folder_ / (program_ == "quarnel_gd" ? "gd.log" : "mediainfo.log"); }
  pid_t pid() const { return pid_; }

  // Starts the program with "-o <folder>" and the options' arguments.
  void Start(const Options& options = {}) {
    std::vector<std::string> argv = {std::string(QN_BIN_DIR) + "/" + program_, "-o", folder_.string()};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    pid_ = Spawn(argv, options);
  }

  // Starts it and waits until it accepts connections.
  bool StartAndWait(const Options& options = {}) {
    Start(options);
    return qn_test::WaitFor([&] { return Connect() != nullptr || Exited(); }) && !Exited();
  }

  // A connected socket, or null.
  std::shared_ptr<QNProcessHelperSocket> Connect() const {
    if (!std::filesystem::exists(socket_path())) return nullptr;
    auto socket = std::make_shared<QNProcessHelperSocket>(socket_path());
    return socket->ConnectToServer() ? socket : nullptr;
  }

  void Signal(int signalNumber) const { ::kill(pid_, signalNumber); }

  bool Exited() {
    if (status_) return true;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  // The wait status once the program ended within the time, else empty.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    qn_test::WaitFor([&] { return Exited(); }, timeout);
    return status_;
  }

  std::string Log() const { return qn_test::ReadFile(log_file()); }

 private:
  pid_t Spawn(const std::vector<std::string>& argv, const Options& options) const {
    // Everything the child needs is made before the fork.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(QNProcessHelperSocket::kQNHelperSocketFolderVariable) + "=" + sockets().string());
    environment.push_back(std::string(QNHelperEnvironment::kQNLockFolderVariable) + "=" + locks().string());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const std::string cwd = folder_.string();
    const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};

    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.fileSizeLimit != 0) {
      // A write past the limit then fails with EFBIG instead of a signal.
      signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(args[0], args.data(), env.data());
    _exit(127);
  }

  std::filesystem::path folder_;
  std::string program_;
  std::string socketName_;
  std::filesystem::path sockets_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One request and its reply on a connection; empty optional when the
// exchange failed.
inline std::optional<std::string> Exchange(QNProcessHelperSocket& socket, const std::string& request) {
  if (!socket.Send(reinterpret_cast<const unsigned char*>(request.data()), static_cast<unsigned>(request.size()))) {
    return std::nullopt;
  }
  std::shared_ptr<unsigned char> reply;
  const int length = socket.Receive(reply);
  if (length < 0 || (length == 0 && !socket.IsValid())) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(reply.get()), static_cast<size_t>(length));
}

}  // namespace qn_helpers_test
