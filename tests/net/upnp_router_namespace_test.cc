// The port mapper against a real UPnP daemon: Debian's miniupnpd in a router
// network namespace, the mapper in a client namespace behind it, and a host
// outside the router (all made by tests/fakes/upnp_netns.sh and removed
// afterwards). The mapper runs with the daemon's defaults: real SSDP
// discovery, the kernel's route file and the client's interfaces. Its
// discovery multicast can only reach the router namespace: the mapper runs
// in a child process or on a thread that has entered the client namespace,
// and refuses to run when it could not.
//
// miniupnpd answers its external address as empty (and refuses a mapping
// with 501) while its WAN address is private or reserved, which every
// address a test may use is; but it takes its external address from STUN
// without that check. So the first tests run it without STUN (discovery, the
// description, the external-address query and that refusal), and the others
// with a STUN stand-in on the router's loopback answering 192.0.2.1 (a
// documentation address, routed nowhere): the whole cycle of mapping, a
// signed ping from outside through the router's forwarding, a mapping the
// router lost, a port something on the router holds, and the removal.
//
// Needs root to make namespaces; skipped, saying so, without it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/qn_unique_fd.h"
#include "net/qn_port_mapper.h"
#include "net/qn_tcp_server.h"
#include "protocol/protocol_fixture.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

const std::string kScript = QN_SOURCE_DIR "/tests/fakes/upnp_netns.sh";
const std::string kMiniupnpd = "/usr/sbin/miniupnpd";
const std::string kIp = "/usr/sbin/ip";
const std::string kNft = "/usr/sbin/nft";
const std::string kUpnpc = "/usr/bin/upnpc";
const std::string kStunFake = QN_SOURCE_DIR "/tests/fakes/stun_fake.py";
const std::string kUuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

std::string NamespaceName() {
  static std::atomic<int> next{0};
  return "qnupnp" + std::to_string(getpid()) + "x" + std::to_string(next++);
}

ino_t Inode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

ino_t NetworkNamespaceInode() { return Inode("/proc/self/ns/net"); }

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

// A thread inside one of the test's network namespaces: the sockets of what
// it runs are made there (a thread's own namespace decides, and the threads
// it starts inherit it). It runs nothing unless it really left the test
// machine's namespace for the one named.
class NamespaceThread {
 public:
  explicit NamespaceThread(const std::string& name) {
    thread_ = std::thread([this, name] { Loop(name); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::kStarting; });
  }
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;
  ~NamespaceThread() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  bool entered() const {
    std::lock_guard lock(mutex_);
    return state_ == State::kEntered;
  }

  // Runs work there and returns what it returned (a default value, and a
  // failed test, when the thread is not in the namespace).
  template <typename Work>
  auto Run(Work work) -> decltype(work()) {
    if (!entered()) {
      ADD_FAILURE() << "not inside the namespace: nothing is run";
      return decltype(work())();
    }
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([&task] { task(); });
    }
    changed_.notify_all();
    return result.get();
  }

 private:
  enum class State { kStarting, kEntered, kFailed };

  void Loop(const std::string& name) {
    const std::string own = "/proc/thread-self/ns/net";
    const ino_t before = Inode(own);
    const QNUniqueFd ns(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    const bool entered = ns && setns(ns.get(), CLONE_NEWNET) == 0 && Inode(own) != 0 && Inode(own) != before &&
                         Inode(own) == Inode("/run/netns/" + name);
    std::unique_lock lock(mutex_);
    state_ = entered ? State::kEntered : State::kFailed;
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kStarting;
  bool ending_ = false;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

// The rules of one chain of the router's nftables table (empty lines and
// the chain's own lines left out).
std::vector<std::string> ChainRules(const std::string& listing, const std::string& chain) {
  std::vector<std::string> rules;
  std::istringstream lines(listing);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(" \t");
    const std::string text = first == std::string::npos ? "" : line.substr(first);
    if (text == "chain " + chain + " {") {
      inside = true;
    } else if (inside && text == "}") {
      return rules;
    } else if (inside && !text.empty()) {
      rules.push_back(text);
    }
  }
  return rules;
}

// The whole home network with a router that maps: miniupnpd with its
// external address from the STUN stand-in, a client-protocol server in the
// LAN client, and the LAN client's port mapper as the daemon makes it.
class UpnpRealRouter : public qn_test::ProtocolFixture {
 protected:
  static constexpr int kListeningPort = 19500;

  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "making network namespaces needs root: the test against a real UPnP daemon did not run";
    }
    for (const auto& program : {kMiniupnpd, kIp, kNft, kUpnpc}) {
      if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << program << " is missing (scripts/setup installs miniupnpd-nftables, miniupnpc, nftables)";
      }
    }
    ProtocolFixture::SetUp();
    set_up_ = true;
    if (HasFatalFailure()) return;
    name_ = NamespaceName();
    const auto up = qn_test::RunProgram({"/bin/bash", kScript, "up", name_, Config(), "--stun"}, dir_.path());
    made_ = true;
    ASSERT_EQ(up.status, 0) << up.output;
    lan_ = std::make_unique<NamespaceThread>(name_ + "-c");
    outside_ = std::make_unique<NamespaceThread>(name_ + "-o");
    ASSERT_TRUE(lan_->entered() && outside_->entered());
  }

  void TearDown() override {
    if (!set_up_) return;
    if (lan_ && lan_->entered()) {
      lan_->Run([this] {
        mapper_.reset();
        if (server_) server_->Stop();
        server_.reset();
        return true;
      });
    }
    lan_.reset();
    outside_.reset();
    router_.reset();
    stun_.reset();
    if (made_) {
      const auto down = qn_test::RunProgram({"/bin/bash", kScript, "down", name_}, dir_.path());
      EXPECT_EQ(down.status, 0) << down.output;
    }
    ProtocolFixture::TearDown();
  }

  std::string Config() const { return (dir_ / "miniupnpd.conf").string(); }
  std::string RouterLog() const { return qn_test::ReadFile(dir_ / "miniupnpd.log"); }
  std::string RouterUrl() const { return router_url_; }

  // miniupnpd with its external address from the STUN stand-in.
  void StartRouter() {
    const std::string ready = (dir_ / "stun.ready").string();
    stun_ = std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{kIp, "netns", "exec", name_ + "-r", "/usr/bin/python3", kStunFake, "--mapped-address",
                                 "192.0.2.1", "--ready-file", ready},
        qn_test::ChildProcess::Options{dir_.path(), {}, dir_ / "stun.log"});
    ASSERT_TRUE(qn_test::WaitFor([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(20)))
        << qn_test::ReadFile(dir_ / "stun.log");
    router_ = std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{kIp, "netns", "exec", name_ + "-r", kMiniupnpd, "-d", "-f", Config(), "-P",
                                 (dir_ / "miniupnpd.pid").string()},
        qn_test::ChildProcess::Options{dir_.path(), {}, dir_ / "miniupnpd.log"});
    const std::string listening = "HTTP listening on port ";
    ASSERT_TRUE(
        qn_test::WaitFor([&] { return RouterLog().find(listening) != std::string::npos; }, std::chrono::seconds(30)))
        << RouterLog();
    const std::string log = RouterLog();
    ASSERT_NE(log.find("Port forwarding is now enabled"), std::string::npos) << log;
    const int port = std::stoi(log.substr(log.find(listening) + listening.size()));
    router_url_ = "http://10.77.0.1:" + std::to_string(port) + "/rootDesc.xml";
  }

  // The LAN client's port mapper, started: the daemon's settings, but the
  // route file of the thread's own namespace (/proc/net is the process's).
  void StartMapper(std::chrono::milliseconds discoveryTimeout) {
    lan_->Run([&] {
      QNPortMapperSettings settings;
      settings.route_file = "/proc/thread-self/net/route";
      settings.discovery_timeout = discoveryTimeout;
      mapper_ = std::make_unique<QNPortMapper>(qn_test::kServerUuid, settings);
      mapper_->start();
      return true;
    });
  }

  // The client-protocol server listening in the LAN client, and its port mapper.
  void StartLanSide() {
    ASSERT_TRUE(lan_->Run([this] {
      auto settings = Settings();
      settings.bind_address = "10.77.0.2";
      server_ = std::make_unique<QNTCPServer>(settings);
      return server_->Listen(kListeningPort);
    }));
    StartMapper(std::chrono::milliseconds(1000));
  }

  bool Map(const std::shared_ptr<QNPortMapping>& mapping) {
    return lan_->Run([&] { return mapper_->addPortMapping(mapping, true, false); });
  }
  bool Refresh() {
    return lan_->Run([&] { return mapper_->refresh(false); });
  }

  // A client application outside the router: a signed ping to the router's
  // external address and port, answered by the server in the LAN.
  bool PingFromOutside(int port) {
    return outside_->Run([&] {
      qn_test::TlsTestClient client;
      auto options = ClientOptions();
      options.timeout = std::chrono::seconds(10);
      if (!client.Connect("192.0.2.1", port, options) || !client.Send(qn_test::MakeSignedPing(Ping(2)))) {
        return false;
      }
      const auto reply = client.ReadReply();
      return reply && reply->Text() == "{\"stat\":\"ok\"}" &&
             qn_test::VerifyJsonReply(*reply, qn_test::kTokenTolvane, qn_test::kServerUuid, "");
    });
  }

  std::string Firewall() const {
    const auto listing =
        qn_test::RunProgram({kIp, "netns", "exec", name_ + "-r", kNft, "list", "table", "inet", "filter"}, dir_.path());
    EXPECT_EQ(listing.status, 0) << listing.output;
    return listing.output;
  }

  bool set_up_ = false;
  std::string name_;
  bool made_ = false;
  std::unique_ptr<NamespaceThread> lan_;
  std::unique_ptr<NamespaceThread> outside_;
  std::unique_ptr<qn_test::ChildProcess> stun_;
  std::unique_ptr<qn_test::ChildProcess> router_;
  std::string router_url_;
  // Made, used and dropped on the LAN thread, as is the fixture's server_.
  std::unique_ptr<QNPortMapper> mapper_;
};

TEST_F(UpnpRealRouter, MapsIsReachedFromOutsideMapsAgainWhatTheRouterLostAndRemovesOnStop) {
  StartRouter();
  StartLanSide();
  auto mapping = std::make_shared<QNPortMapping>(kListeningPort, 26534, kQNPortMappingTCP);
  EXPECT_TRUE(Map(mapping)) << log_.Text();
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), 26534);
  EXPECT_EQ(lan_->Run([&] { return mapper_->externalIPAddress(); }), "192.0.2.1");
  EXPECT_EQ(lan_->Run([&] { return mapper_->localIPAddress(); }), "10.77.0.2");
  EXPECT_TRUE(log_.Contains("QNUPNPPortMapper:adding " + RouterUrl() + " [10.77.0.1] [10.77.0.1]")) << log_.Text();
  EXPECT_EQ(ChainRules(Firewall(), "prerouting_miniupnpd"),
            std::vector<std::string>{"iif \"wan0\" @nh,72,8 0x6 th dport 26534 dnat ip to 10.77.0.2:19500"});
  EXPECT_TRUE(PingFromOutside(26534));

  // Lost on the router: outside clients are shut out until the next refresh
  // adds it again.
  const auto deleted = qn_test::RunProgram(
      {kIp, "netns", "exec", name_ + "-c", kUpnpc, "-u", RouterUrl(), "-d", "26534", "TCP"}, dir_.path());
  ASSERT_EQ(deleted.status, 0) << deleted.output;
  ASSERT_TRUE(ChainRules(Firewall(), "prerouting_miniupnpd").empty());
  EXPECT_FALSE(PingFromOutside(26534));
  EXPECT_TRUE(Refresh()) << log_.Text();
  EXPECT_TRUE(log_.Contains("QNUPNPPortMapper: the router no longer has port mapping")) << log_.Text();
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), 26534);
  EXPECT_TRUE(PingFromOutside(26534));
  // Present, it is recognised and left alone.
  EXPECT_TRUE(Refresh());
  EXPECT_EQ(ChainRules(Firewall(), "prerouting_miniupnpd").size(), 1u);

  lan_->Run([&] {
    mapper_->stop();
    return true;
  });
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  const std::string firewall = Firewall();
  for (const char* chain : {"miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"}) {
    EXPECT_TRUE(ChainRules(firewall, chain).empty()) << chain << "\n" << firewall;
  }
  EXPECT_FALSE(PingFromOutside(26534));
}

TEST_F(UpnpRealRouter, APortASocketOnTheRouterHoldsMovesToTheNextPort) {
  StartRouter();
  StartLanSide();
  // A service of the router's own listens on the desired port: miniupnpd
  // answers 729 (ConflictWithOtherMechanisms).
  NamespaceThread router(name_ + "-r");
  ASSERT_TRUE(router.entered());
  const QNUniqueFd holder(router.Run([] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(26534);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0 ? fd : -1;
  }));
  ASSERT_TRUE(holder);

  auto mapping = std::make_shared<QNPortMapping>(kListeningPort, 26534, kQNPortMappingTCP);
  EXPECT_TRUE(Map(mapping)) << log_.Text();
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), 26535);
  EXPECT_TRUE(log_.Contains("Error 729: ")) << log_.Text();
  EXPECT_NE(RouterLog().find("port 26534 protocol TCP already in use"), std::string::npos) << RouterLog();
  EXPECT_TRUE(PingFromOutside(26535));
}

TEST_F(UpnpRealRouter, ACancelEndsTheDiscovery) {
  // No router answers: the discovery would wait its whole time.
  StartMapper(std::chrono::minutes(10));
  auto refreshed = std::async(std::launch::async, [this] { return Refresh(); });
  ASSERT_EQ(refreshed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto cancelled = std::chrono::steady_clock::now();
  mapper_->cancelExchanges();
  ASSERT_EQ(refreshed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(refreshed.get());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
  EXPECT_TRUE(log_.Contains("No IDG Device found on the network!"));
}

}  // namespace
