#pragma once
// A temporary helper folder holding the fake helper program under the names
// of the real ones, with the socket, record, log and lock folders beside it,
// and the environment that points the daemon side and the fake at them.
// Set up before any thread starts; the environment stays for the test
// process, which runs one test.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/qn_process_helper_socket.h"
#include "library/qn_helper_process_timing.h"
#include "support/temp_dir.h"

namespace qn_test {

struct FakeHelperStart {
  pid_t pid = 0;
  std::vector<std::string> argv;
};

class FakeHelperFolder {
 public:
  FakeHelperFolder() {
    for (const auto& folder : {helpers(), sockets(), records(), logs(), locks()}) {
      std::filesystem::create_directories(folder);
    }
    setenv(QNProcessHelperSocket::kQNHelperSocketFolderVariable, sockets().c_str(), 1);
    setenv("FAKE_HELPER_RECORD_DIR", records().c_str(), 1);
    unsetenv("FAKE_HELPER_MODE");
    unsetenv("FAKE_HELPER_LOCK_FOLDER");
    unsetenv("FAKE_HELPER_DROP_COUNT");
  }

  std::filesystem::path helpers() const { return dir_ / "helpers"; }
  std::filesystem::path sockets() const { return dir_ / "s"; }
  std::filesystem::path records() const { return dir_ / "records"; }
  std::filesystem::path logs() const { return dir_ / "logs"; }
  std::filesystem::path locks() const { return dir_ / "locks"; }
  std::filesystem::path root() const { return dir_.path(); }

  static std::filesystem::path FakeProgram() { return std::filesystem::path(QN_FAKES_DIR) / "fake_helper"; }

  // The fake under the program name, as a link to the built program.
  void Install(const std::string& name) const { std::filesystem::create_symlink(FakeProgram(), helpers() / name); }

  static void SetMode(const std::string& mode) { setenv("FAKE_HELPER_MODE", mode.c_str(), 1); }

  // Every start the fake recorded, in order.
  std::vector<FakeHelperStart> Starts() const {
    std::vector<FakeHelperStart> starts;
    std::ifstream in(records() / "starts.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string word;
      FakeHelperStart start;
      words >> word >> start.pid;
      while (words >> word) {
        start.argv.push_back(word);
      }
      starts.push_back(start);
    }
    return starts;
  }

  // True once the fake with that pid listens (its signal handlers are set).
  bool Listening(pid_t pid) const {
    std::ifstream in(records() / "ready.log");
    for (pid_t ready = 0; in >> ready;) {
      if (ready == pid) {
        return true;
      }
    }
    return false;
  }

  // Every request the fake received, as compact JSON, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    std::ifstream in(records() / "requests.log");
    for (std::string line; std::getline(in, line);) {
      requests.push_back(line);
    }
    return requests;
  }

  // A file that exists, for requests that should be answered in full.
  std::filesystem::path MediaFile(const std::string& name, const std::string& content = "not really media") const {
    const auto path = dir_ / "media" / name;
    WriteFile(path, content);
    return path;
  }

  // Short bounds, so fault paths take milliseconds.
  static QNHelperProcessTiming FastTiming() {
    QNHelperProcessTiming timing;
    timing.stopGrace = std::chrono::milliseconds(3000);
    timing.connectTimeout = std::chrono::milliseconds(3000);
    timing.receiveTimeout = std::chrono::milliseconds(3000);
    timing.readyWait = std::chrono::milliseconds(3000);
    timing.restartBackoff = std::chrono::milliseconds(50);
    timing.restartBackoffCap = std::chrono::milliseconds(200);
    return timing;
  }

 private:
  TempDir dir_;
};

// True while the process exists at all (a zombie included).
inline bool ProcessExists(pid_t pid) {
  struct stat info {};
  return pid > 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

}  // namespace qn_test
