// One UPnP refresh of the port mapper with 10 and 100 entries in the
// router's table, beside `upnpc -u URL -l` (miniupnpc's command-line client)
// listing the same table of the same router.
//
// The router is the stand-in tests/fakes/igd_fake.py on loopback (found
// beside this file's source, or at $QN_IGD_FAKE), named by its description
// URL: no SSDP discovery, so the discovery time-out (2.5 s in the daemon) is
// not part of either figure. The table holds this server's own entry and
// other devices' entries, so a refresh reads every entry and adds nothing
// (the steady state of the daemon's address monitor).
//
// Per run: the refresh fetches the description, asks the external address
// and reads the N entries plus the end of the table; upnpc fetches the
// description, asks four status values and reads the same entries, and
// starts a process. The Python stand-in answers one request at a time per
// connection and dominates both.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qn_logger.h"
#include "common/qn_spawn.h"
#include "net/qn_port_mapper.h"

extern char** environ;

namespace {

const std::string kUuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
// The description of kUuid's entries (see upnp_port_mapper_test.cc).
const std::string kDescription = "zNUMRI-Quarnel-" + kUuid;
constexpr int kListeningPort = 19500;
constexpr int kDesiredPort = 26534;

std::string FakePath() {
  if (const char* path = getenv("QN_IGD_FAKE")) return path;
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/fakes/igd_fake.py").string();
}

// A router stand-in whose table holds `entries` entries, this server's first.
class Router {
 public:
  explicit Router(int entries) {
    char pattern[] = "/tmp/qn_upnp_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::vector<std::string> argv = {"python3", FakePath(), "--quiet", "--port-file", (dir_ / "port").string()};
    argv.insert(argv.end(), {"--entry", "TCP,26534,127.0.0.1,19500," + kDescription});
    for (int i = 1; i < entries; ++i) {
      const std::string port = std::to_string(30000 + i);
      argv.insert(argv.end(), {"--entry", "TCP," + port + ",127.0.0.5," + port + ",Another device " + port});
    }
    pid_ = qn_spawn(argv, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_ / "port") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(dir_ / "port") >> port_;
  }
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      qn_wait_child(pid_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool ready() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One stand-in per table size, kept for the whole run.
Router& RouterWith(int entries) {
  static std::map<int, std::unique_ptr<Router>> routers;
  auto& router = routers[entries];
  if (!router) router = std::make_unique<Router>(entries);
  return *router;
}

void BM_PortMapperRefresh(benchmark::State& state) {
  qn_log_level = -1;
  Router& router = RouterWith(static_cast<int>(state.range(0)));
  if (!router.ready()) {
    state.SkipWithError("router stand-in not available");
    return;
  }
  std::ofstream(router.dir() / "route") << "Iface\tDestination\tGateway\nlo\t00000000\t0100007F\t0003\n";
  QNPortMapperSettings settings;
  settings.route_file = (router.dir() / "route").string();
  settings.gateway_description_urls = {router.url()};
  QNPortMapper mapper(kUuid, settings);
  mapper.start();
  auto mapping = std::make_shared<QNPortMapping>(kListeningPort, kDesiredPort, kQNPortMappingTCP);
  if (!mapper.addPortMapping(mapping, true, false) || mapping->externalPort() != kDesiredPort) {
    state.SkipWithError("the first refresh did not find the own entry");
    return;
  }
  for (auto _ : state) {
    if (!mapper.refresh(false)) {
      state.SkipWithError("refresh failed");
      break;
    }
  }
}
BENCHMARK(BM_PortMapperRefresh)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// upnpc -u URL -l, its output thrown away.
bool RunUpnpcList(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "upnpc", dashU = "-u", target = url, dashL = "-l";
  char* argv[] = {program.data(), dashU.data(), target.data(), dashL.data(), nullptr};
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, "upnpc", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  const int status = qn_wait_child(pid);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_UpnpcList(benchmark::State& state) {
  Router& router = RouterWith(static_cast<int>(state.range(0)));
  if (!router.ready()) {
    state.SkipWithError("router stand-in not available");
    return;
  }
  for (auto _ : state) {
    if (!RunUpnpcList(router.url())) {
      state.SkipWithError("upnpc -l failed (is miniupnpc installed?)");
      break;
    }
  }
}
BENCHMARK(BM_UpnpcList)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
