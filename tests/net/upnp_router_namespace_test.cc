// The port mapper against a real UPnP daemon: Debian's miniupnpd in a router
// network namespace, the mapper in a client namespace behind it (both made by
// tests/fakes/upnp_netns.sh and removed afterwards). The mapper runs with the
// daemon's defaults: real SSDP discovery, the kernel's route file and the
// client's interfaces. Its discovery multicast can only reach the router
// namespace: the mapper runs in a child process that has entered the client
// namespace, and refuses to run when it could not.
//
// miniupnpd answers its external address as empty (and would refuse a
// mapping with 501) while its WAN address is private or reserved, which
// every address a test may use is; so this covers discovery, the
// description, the external-address query and that refusal. The whole
// mapping cycle runs against the stand-in (upnp_port_mapper_test.cc).
//
// Needs root to make namespaces; skipped, saying so, without it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/qn_unique_fd.h"
#include "net/qn_port_mapper.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

const std::string kScript = QN_SOURCE_DIR "/tests/fakes/upnp_netns.sh";
const std::string kMiniupnpd = "/usr/sbin/miniupnpd";
const std::string kIp = "/usr/sbin/ip";
const std::string kUuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

std::string NamespaceName() {
  static std::atomic<int> next{0};
  return "qnupnp" + std::to_string(getpid()) + "x" + std::to_string(next++);
}

ino_t NetworkNamespaceInode() {
  struct stat info {};
  return stat("/proc/self/ns/net", &info) == 0 ? info.st_ino : 0;
}

// Runs work in a child process that has entered the network namespace, and
// returns what work wrote, "" when the child failed or did not end in time.
std::string RunInNamespace(const std::string& name, const std::function<std::string()>& work) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  QNUniqueFd reader(fds[0]);
  QNUniqueFd writer(fds[1]);
  const ino_t ours = NetworkNamespaceInode();
  const std::string path = "/run/netns/" + name;
  const pid_t pid = fork();
  if (pid < 0) return "";
  if (pid == 0) {
    reader.reset();
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Never discover in the test machine's own namespace.
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0 || NetworkNamespaceInode() == ours || NetworkNamespaceInode() == 0) {
      _exit(2);
    }
    const std::string report = work();
    std::size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = write(writer.get(), report.data() + written, report.size() - written);
      if (n <= 0) _exit(3);
      written += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  writer.reset();
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{reader.get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n = read(reader.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? report : "";
}

// What the mapper in the client namespace made of the network: one refresh
// with the connection manager's mapping, as "key=value" lines, then its log.
struct MapperReport {
  std::map<std::string, std::string> values;
  std::string log;
};

MapperReport MapInClientNamespace(const std::string& name, std::chrono::milliseconds discoveryTimeout) {
  const std::string text = RunInNamespace(name + "-c", [discoveryTimeout] {
    const qn_test::LogCapture log;
    QNPortMapperSettings settings;  // the daemon's defaults: discovery and /proc/net/route
    settings.discovery_timeout = discoveryTimeout;
    QNPortMapper mapper(kUuid, settings);
    mapper.start();
    const auto mapping = std::make_shared<QNPortMapping>(19500, 26534, kQNPortMappingTCP);
    const bool refreshed = mapper.addPortMapping(mapping, true, false);
    std::ostringstream out;
    out << "refresh=" << refreshed << "\nstatus=" << mapping->mappingStatus() << "\nport=" << mapping->externalPort()
        << "\nlocal=" << mapper.localIPAddress() << "\nrouter=" << mapper.routerIPAddress()
        << "\nexternal=" << mapper.externalIPAddress() << "\n\n"
        << log.Text();
    return out.str();
  });
  MapperReport report;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line) && !line.empty();) {
    const auto equals = line.find('=');
    report.values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  report.log.assign(std::istreambuf_iterator<char>(in), {});
  return report;
}

class UpnpRouterNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "making network namespaces needs root: the test against a real UPnP daemon did not run";
    }
    if (!std::filesystem::exists(kMiniupnpd) || !std::filesystem::exists(kIp)) {
      GTEST_SKIP() << "miniupnpd or ip is missing (scripts/setup installs miniupnpd-nftables and iproute2)";
    }
    name_ = NamespaceName();
    const auto up = qn_test::RunProgram({"/bin/bash", kScript, "up", name_, Config()}, dir_.path());
    made_ = true;
    ASSERT_EQ(up.status, 0) << up.output;
  }

  void TearDown() override {
    daemon_.reset();  // SIGTERM, then reaped
    if (made_) {
      const auto down = qn_test::RunProgram({"/bin/bash", kScript, "down", name_}, dir_.path());
      EXPECT_EQ(down.status, 0) << down.output;
      EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name_ + "-r"));
      EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name_ + "-c"));
    }
  }

  std::string Config() const { return (dir_ / "miniupnpd.conf").string(); }
  std::string DaemonLog() const { return qn_test::ReadFile(dir_ / "miniupnpd.log"); }

  void StartDaemon() {
    daemon_ = std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{kIp, "netns", "exec", name_ + "-r", kMiniupnpd, "-d", "-f", Config(), "-P",
                                 (dir_ / "miniupnpd.pid").string()},
        qn_test::ChildProcess::Options{dir_.path(), {}, dir_ / "miniupnpd.log"});
    ASSERT_TRUE(qn_test::WaitFor([this] { return DaemonLog().find("HTTP listening on port") != std::string::npos; },
                                 std::chrono::seconds(20)))
        << DaemonLog();
  }

  qn_test::TempDir dir_;
  std::string name_;
  bool made_ = false;
  std::unique_ptr<qn_test::ChildProcess> daemon_;
};

TEST_F(UpnpRouterNamespace, DiscoversTheRouterAndEndsUnmappedWhenItHasNoPublicAddress) {
  StartDaemon();
  const MapperReport report = MapInClientNamespace(name_, std::chrono::milliseconds(1000));
  ASSERT_FALSE(report.values.empty()) << "the mapper did not run in the client namespace";
  EXPECT_EQ(report.values.at("local"), "10.77.0.2");
  EXPECT_EQ(report.values.at("router"), "10.77.0.1");
  EXPECT_EQ(report.values.at("external"), "");
  EXPECT_EQ(report.values.at("refresh"), "0");
  EXPECT_EQ(report.values.at("status"), "0");
  EXPECT_EQ(report.values.at("port"), "0");

  const std::string& log = report.log;
  // Found by SSDP, recognised as the default gateway, its description read.
  EXPECT_NE(log.find("QNUPNPPortMapper:adding http://10.77.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("/rootDesc.xml [10.77.0.1] [10.77.0.1]"), std::string::npos) << log;
  EXPECT_NE(log.find("QNUPNPPortMapper: checking http://10.77.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("QNUPNPPortMapper: UPNP_GetIGDFromUrl returned 1"), std::string::npos) << log;
  // The external address query succeeds with an empty address: the refusal.
  EXPECT_NE(log.find("QNUPNPPortMapper: UPNP_GetExternalIPAddress returned 0"), std::string::npos) << log;
  std::size_t at = 0;
  for (const char* line : {"INFO: ", "No external IP address!", "ERROR:", "No IDG Device found on the network!",
                           "ERROR:", "Router doesn't support UPnP or not enabled"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }

  const std::string daemonLog = DaemonLog();
  EXPECT_NE(daemonLog.find("SSDP M-SEARCH from 10.77.0.2"), std::string::npos) << daemonLog;
  EXPECT_NE(daemonLog.find("GetExternalIPAddress"), std::string::npos) << daemonLog;
  EXPECT_EQ(daemonLog.find("AddPortMapping"), std::string::npos) << daemonLog;
}

TEST_F(UpnpRouterNamespace, NoRouterAnsweringTheDiscovery) {
  const MapperReport report = MapInClientNamespace(name_, std::chrono::milliseconds(300));
  ASSERT_FALSE(report.values.empty()) << "the mapper did not run in the client namespace";
  EXPECT_EQ(report.values.at("local"), "10.77.0.2");
  EXPECT_EQ(report.values.at("status"), "0");
  EXPECT_EQ(report.log.find("QNUPNPPortMapper:"), std::string::npos) << report.log;
  std::size_t at = report.log.find("No IDG Device found on the network!");
  ASSERT_NE(at, std::string::npos) << report.log;
  EXPECT_NE(report.log.find("Router doesn't support UPnP or not enabled", at), std::string::npos) << report.log;
}

}  // namespace
