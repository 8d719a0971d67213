// Stand-in for the helper programs quarnel_gd and quarnel_mediainfo, for the
// daemon's supervisor and clients until the real programs exist, and for the
// faults the real ones show only by accident.
//
// Role: the base name of argv[0] ("quarnel_gd" or "quarnel_mediainfo"), else
// FAKE_HELPER_ROLE ("gd" or "mediainfo"). Command line "-l N [-o DIR]".
// It listens on the helper socket of its role in the folder the daemon hands
// down (QUARNEL_HELPER_SOCKET_FOLDER) and serves each connection on a thread:
// - gd: the bytes of a small PNG when "_path" names an existing file, else a
//   single 0x00;
// - mediainfo: the eleven string fields when "filePath" names an existing
//   file (Title is the file's stem, Duration "2500", Released_Date
//   "2009-05-01", Track/Position "7", FileExtension the extension, or x when
//   the file's first line is "ext=x"), else {}.
// SIGINT, SIGTERM and SIGQUIT close the socket and connections and end it.
//
// Environment:
// - FAKE_HELPER_RECORD_DIR: appends "start <pid> <argv...>" to starts.log,
//   its pid to ready.log once it listens, and each request, as compact JSON,
//   to requests.log.
// - FAKE_HELPER_LOCK_FOLDER: as gd, takes the single-instance lock
//   "quarnel_gd" in that folder and ends with status 2 when a live instance
//   holds it.
// - FAKE_HELPER_MODE: words separated by commas:
//   "exit2" ends at once with status 2; "crash" ends at once by SIGKILL;
//   "ignore_sigterm" and "ignore_sigquit" ignore those signals;
//   "never_reply" reads requests and never answers;
//   "drop" closes the connection without answer, and "cut" sends a reply cut
//   short and closes, for the first FAKE_HELPER_DROP_COUNT requests (counted
//   across restarts in RECORD_DIR/drops).

#include <fcntl.h>
#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_parser.h"
#include "common/qn_lock.h"
#include "common/qn_process_helper_socket.h"

namespace {

constexpr unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                  0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                  0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                                  0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                                  0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

enum class Role { kGD, kMediaInfo };

struct Config {
  Role role = Role::kMediaInfo;
  std::set<std::string> modes;
  std::string recordDir;
  int dropCount = 0;
  bool Has(const std::string& mode) const { return modes.count(mode) != 0; }
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

std::mutex recordMutex;

void Append(const Config& config, const std::string& file, const std::string& line) {
  if (config.recordDir.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(recordMutex);
  std::ofstream out(std::filesystem::path(config.recordDir) / file, std::ios::app);
  out << line << '\n';
}

// Counts a request in RECORD_DIR/drops; true while it is one of the first
// dropCount ones.
bool TakeDrop(const Config& config) {
  std::lock_guard<std::mutex> lock(recordMutex);
  const auto path = std::filesystem::path(config.recordDir) / "drops";
  int used = 0;
  std::ifstream(path) >> used;
  if (used >= config.dropCount) {
    return false;
  }
  std::ofstream(path, std::ios::trunc) << used + 1;
  return true;
}

int signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  const char byte = static_cast<char>(sig);
  const ssize_t ignored = write(signalPipe[1], &byte, 1);
  (void)ignored;
}

void Handle(int sig, bool ignore) {
  struct sigaction action {};
  action.sa_handler = ignore ? SIG_IGN : OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

std::string Field(const JSON::JSONParser& parser, const std::string& name) {
  const auto node = parser.node(name);
  return node == nullptr ? std::string() : node->stringValue;
}

std::string MediaInfoReply(const std::string& path) {
  if (!IsFile(path)) {
    return "{}";
  }
  const std::filesystem::path file(path);
  std::string extension = file.extension().string();
  if (!extension.empty()) {
    extension.erase(0, 1);
  }
  // A file whose first line is "ext=<x>" is reported as being of type x,
  // whatever its name says.
  std::string firstLine;
  std::getline(std::ifstream(path), firstLine);
  if (firstLine.rfind("ext=", 0) == 0) {
    extension = firstLine.substr(4);
  }
  const std::vector<std::pair<std::string, std::string>> fields = {{"Title", file.stem().string()},
                                                                   {"Released_Date", "2009-05-01"},
                                                                   {"Genre", "Fake Genre"},
                                                                   {"Duration", "2500"},
                                                                   {"Performer", "Fake Performer"},
                                                                   {"Album", "Fake Album"},
                                                                   {"Album/Performer", "Fake Album Artist"},
                                                                   {"Track/Position", "7"},
                                                                   {"Description", "Fake description"},
                                                                   {"Rating", "4"},
                                                                   {"FileExtension", extension}};
  std::string reply = "{";
  for (const auto& [key, value] : fields) {
    if (reply.size() > 1) {
      reply += ",";
    }
    JSON::AppendQuoted(reply, key);
    reply += ":";
    JSON::AppendQuoted(reply, value);
  }
  return reply + "}";
}

void Serve(const Config& config, std::shared_ptr<QNProcessHelperSocket> connection) {
  for (;;) {
    std::shared_ptr<unsigned char> request;
    const int length = connection->Receive(request);
    if (length <= 0) {
      return;
    }
    JSON::JSONParser parser;
    parser.parse(reinterpret_cast<const char*>(request.get()), static_cast<unsigned>(length));
    Append(config, "requests.log", parser.buildJSONRepresentation());
    if (config.Has("never_reply")) {
      continue;
    }
    if (config.Has("drop") && TakeDrop(config)) {
      connection->Close();
      return;
    }
    std::string reply;
    if (config.role == Role::kGD) {
      reply = IsFile(Field(parser, "_path")) ? std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng))
                                             : std::string(1, '\0');
    } else {
      reply = MediaInfoReply(Field(parser, "filePath"));
    }
    if (config.Has("cut") && TakeDrop(config)) {
      // A header promising more than follows, then the end of the connection.
      const uint32_t promised = static_cast<uint32_t>(reply.size()) + 16;
      const unsigned char header[4] = {static_cast<unsigned char>(promised >> 24),
                                       static_cast<unsigned char>(promised >> 16),
                                       static_cast<unsigned char>(promised >> 8), static_cast<unsigned char>(promised)};
      const std::string partial = std::string(reinterpret_cast<const char*>(header), 4) + reply;
      const ssize_t ignored = send(connection->m_sock(), partial.data(), partial.size(), MSG_NOSIGNAL);
      (void)ignored;
      connection->Close();
      return;
    }
    if (!connection->Send(reinterpret_cast<const unsigned char*>(reply.data()), static_cast<unsigned>(reply.size()))) {
      return;
    }
  }
}

Config ReadConfig(const char* argv0) {
  Config config;
  const std::string base = std::filesystem::path(argv0).filename().string();
  const std::string role = Env("FAKE_HELPER_ROLE");
  config.role = (base == "quarnel_gd" || role == "gd") ? Role::kGD : Role::kMediaInfo;
  std::stringstream modes(Env("FAKE_HELPER_MODE"));
  for (std::string mode; std::getline(modes, mode, ',');) {
    config.modes.insert(mode);
  }
  config.recordDir = Env("FAKE_HELPER_RECORD_DIR");
  config.dropCount = std::atoi(Env("FAKE_HELPER_DROP_COUNT").c_str());
  return config;
}

// The options the helpers take; the values are recorded, not used.
bool ParseOptions(int argc, char** argv) {
  int option;
  while ((option = getopt(argc, argv, "l:o:")) != -1) {
    if (option == '?') {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Config config = ReadConfig(argv[0]);
  std::string started = "start " + std::to_string(getpid());
  for (int i = 0; i < argc; ++i) {
    started += std::string(" ") + argv[i];
  }
  Append(config, "starts.log", started);
  if (!ParseOptions(argc, argv)) {
    return 1;
  }
  if (config.Has("exit2")) {
    return 2;
  }
  if (config.Has("crash")) {
    kill(getpid(), SIGKILL);
  }
  const std::string lockFolder = Env("FAKE_HELPER_LOCK_FOLDER");
  if (config.role == Role::kGD && !lockFolder.empty()) {
    qn_set_lock_folder(lockFolder);
    if (qn_check_lock("quarnel_gd") == 1) {
      return 2;
    }
    if (qn_lock("quarnel_gd") != 0) {
      return 1;
    }
  }

  // Like the real helpers: handlers for the three signals, which do not
  // touch the signal mask. A mask inherited with them blocked would keep
  // them from ever running.
  if (pipe2(signalPipe, O_CLOEXEC) != 0) {
    return 1;
  }
  Handle(SIGINT, false);
  Handle(SIGTERM, config.Has("ignore_sigterm"));
  Handle(SIGQUIT, config.Has("ignore_sigquit"));

  const std::string socketName =
      config.role == Role::kGD ? QNProcessHelperSocket::kQNGDSocketName : QNProcessHelperSocket::kQNMediaInfoSocketName;
  auto listener = std::make_shared<QNProcessHelperSocket>(QNProcessHelperSocket::HelperSocketPath(socketName));
  if (!listener->InitSocketServer()) {
    return 1;
  }
  std::mutex connectionsMutex;
  std::vector<std::shared_ptr<QNProcessHelperSocket>> connections;
  std::atomic<bool> stopping{false};
  std::thread acceptor([&] {
    while (!stopping) {
      auto connection = std::make_shared<QNProcessHelperSocket>(listener->path());
      if (!listener->Accept(connection)) {
        continue;
      }
      std::lock_guard<std::mutex> lock(connectionsMutex);
      connections.push_back(connection);
      std::thread(Serve, std::cref(config), connection).detach();
    }
  });

  Append(config, "ready.log", std::to_string(getpid()));
  char signalNumber = 0;
  while (read(signalPipe[0], &signalNumber, 1) < 0 && errno == EINTR) {
  }
  stopping = true;
  listener->Shutdown();
  acceptor.join();
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& connection : connections) {
      connection->Shutdown();
    }
  }
  if (config.role == Role::kGD && !lockFolder.empty()) {
    qn_unlock("quarnel_gd");
  }
  // The workers are detached and may still run: leave without the static
  // destructors they could trip over.
  _exit(0);
}
