// The connection manager inside the real daemon: reached through a relay
// stand-in when the cloud and the router disagree on the public address; a
// status report after each restart that says what the restart's
// registration gave; the client port open within the relay set-up's
// deadlines when the agent or every relay server stalls; and SIGTERM ending
// the daemon promptly at each slow step of the start sequence (the cloud's
// "/getip", the agent's and a relay server's handshake, the wait for the
// relay port, the self-ping).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "daemon/daemon_process_fixture.h"
#include "fakes/relay/relay_agent_fake.h"
#include "fakes/relay/relay_server_fake.h"
#include "fakes/relay/silent_hosts.h"
#include "igd_fake_support.h"
#include "protocol/qn_test_client.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;
using qn_daemon_test::fs::path;

const std::string kSharedText(2048, 'q');
// As many relay servers as an agent's list of 64 KiB can name is no bound
// the set-up may rely on; a few hundred show it.
constexpr int kManySilentRelays = 300;

// What stands outside the machine, on the test's own loopback addresses
// 127.0.<subnet>.x: the router at .2, the relay agent at .3, the relay server
// at .4 (or, for relays that never answer, as many hosts of their own).
struct Outside {
  enum class Relays {
    kGranting,        // the relay server grants a port
    kSilentAfterTls,  // the relay server completes TLS and never answers
    kNoHandshake,     // many relay hosts accept TCP and never answer TLS
  };
  explicit Outside(int subnetOfTest) : subnet(subnetOfTest) {}
  Outside& With(Relays kind) {
    relays = kind;
    return *this;
  }
  Outside& WithSilentAgent() {
    agent_handshakes = false;
    return *this;
  }
  Outside& WithForwardingRouter() {
    router_forwards = true;
    return *this;
  }
  Outside& WithConfig(std::string lines) {
    config = std::move(lines);
    return *this;
  }

  int subnet;
  Relays relays = Relays::kGranting;
  // False: the agent accepts TCP and never answers TLS.
  bool agent_handshakes = true;
  bool router_forwards = false;
  std::string config;  // further configuration lines
};

class ConnectionManagerDaemon : public qn_daemon_test::DaemonProcess {
 protected:
  void SetUp() override {
    DaemonProcess::SetUp();
    if (HasFatalFailure()) return;
    certs_ = qn_test::MakeTestCertificates(dir / "certs");
  }

  QNTransportSettings Tls() const {
    QNTransportSettings tls;
    tls.certificate_path = certs_.pem.string();
    tls.certificate_password = certs_.pass_phrase;
    return tls;
  }

  static std::string At(int subnet, int host) { return "127.0." + std::to_string(subnet) + "." + std::to_string(host); }

  void StartOutside(const Outside& outside) {
    const int n = outside.subnet;
    SetRouterAddress(At(n, 2));
    std::vector<std::string> routerArgs = {"--external-ip-file", (dir / "wan-ip").string()};
    if (outside.router_forwards) routerArgs.push_back("--forward");
    router_ = std::make_unique<qn_upnp_test::IgdFake>(routerArgs);
    ASSERT_TRUE(router_->started());

    std::vector<std::string> relayHosts = {At(n, 4)};
    int relayPort = 0;
    if (outside.relays == Outside::Relays::kNoHandshake) {
      silent_relays_ = std::make_unique<qn_fake::SilentHosts>(
          qn_fake::SilentHosts::LoopbackRange(100 + 2 * (n - 50), kManySilentRelays));
      ASSERT_NE(silent_relays_->port(), 0);
      relayHosts = silent_relays_->addresses();
      relayPort = silent_relays_->port();
    } else {
      qn_fake::RelayServerFake::Options relayOptions;
      relayOptions.tls = Tls();
      relayOptions.host = At(n, 4);
      relayOptions.mode = outside.relays == Outside::Relays::kSilentAfterTls ? qn_fake::RelayServerFake::Mode::kSilent
                                                                             : qn_fake::RelayServerFake::Mode::kGrant;
      relay_ = std::make_unique<qn_fake::RelayServerFake>(relayOptions);
      ASSERT_TRUE(relay_->Start());
      relayPort = relay_->port();
    }

    int agentPort = 0;
    if (outside.agent_handshakes) {
      qn_fake::RelayAgentFake::Options agentOptions;
      agentOptions.tls = Tls();
      agentOptions.host = At(n, 3);
      agentOptions.shared_text = kSharedText;
      agentOptions.relay_hosts = relayHosts;
      agent_ = std::make_unique<qn_fake::RelayAgentFake>(agentOptions);
      ASSERT_TRUE(agent_->Start());
      agentPort = agent_->port();
    } else {
      silent_agent_ = std::make_unique<qn_fake::SilentHosts>(std::vector<std::string>{At(n, 3)});
      ASSERT_NE(silent_agent_->port(), 0);
      agentPort = silent_agent_->port();
    }

    WriteConfiguration("SSLCertificatePassword=" + certs_.pass_phrase + "\nUpnpGatewayUrls=" + router_->url() +
                       "\nRouteFile=" + (dir / "route").string() + "\nRelayAgentHost=" + At(n, 3) +
                       "\nRelayAgentPort=" + std::to_string(agentPort) + "\nRelayAgentSharedText=" + kSharedText +
                       "\nRelayServerPort=" + std::to_string(relayPort) +
                       "\nRelayPortWaitMs=600000\nCwsTotalTimeoutMs=3000\n" + outside.config);
    qn_test::WriteFile(dir / "route",
                       "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                       "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  }

  // The router's WAN address from its next answer on; written whole, then
  // renamed, so the router never reads half an address.
  void SetRouterAddress(const std::string& address) {
    qn_test::WriteFile(dir / "wan-ip.new", address + "\n");
    std::filesystem::rename(dir / "wan-ip.new", dir / "wan-ip");
  }

  std::string CloudLog() const { return qn_test::ReadFile(dir / "cws.log"); }

  // A client application's signed ping of this server at host:port.
  qn_test::RunResult Ping(const std::string& host, int port) {
    return qn_test::RunProgram(
        {QN_FAKES_DIR "/qn_probe", "ping", host, std::to_string(port), "-f", (dir / "quarnel.conf").string(), "-d",
         (dir / "data" / "quarnel.dat").string(), "-v", "1.0", "-t", "1"},
        dir.path());
  }

  qn_test::TestCertificates certs_;
  std::unique_ptr<qn_upnp_test::IgdFake> router_;
  std::unique_ptr<qn_fake::RelayServerFake> relay_;
  std::unique_ptr<qn_fake::RelayAgentFake> agent_;
  std::unique_ptr<qn_fake::SilentHosts> silent_relays_;
  std::unique_ptr<qn_fake::SilentHosts> silent_agent_;
};

TEST_F(ConnectionManagerDaemon, RelayedWhenTheAddressesDifferAndAClientComesThroughTheRelay) {
  StartOutside(Outside(51));
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const std::string registration = CloudLog();
  EXPECT_NE(registration.find("rip=127.0.51.4"), std::string::npos) << registration;
  EXPECT_NE(registration.find("rport=" + std::to_string(relay_->relay_port())), std::string::npos) << registration;

  // A client application's ping through the relay port.
  const auto ping = Ping("127.0.51.4", relay_->relay_port());
  EXPECT_EQ(ping.status, 0) << ping.output << Log();
  EXPECT_EQ(relay_->identifications().size(), 1u);
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(20s), std::optional<int>(1)) << Log();
}

TEST_F(ConnectionManagerDaemon, AfterEachMonitorRestartTheStatusSaysWhatItsRegistrationGave) {
  // Direct (the cloud sees the router's address, the router forwards), with
  // an address monitor that checks often; each move of the address makes it
  // restart the connection manager.
  StartOutside(Outside(53).WithForwardingRouter().WithConfig("ExternalIpCheckPeriodMs=2000\n"));
  ASSERT_TRUE(qn_daemon_test::CloudControl(cws_port, "/_fake/ip", "ip=" + At(53, 2)));
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("\"text\" : \"Online\"")) << Log();

  struct Restart {
    int address_host;
    const char* registration;  // the cloud stand-in's mode for it
    const char* status_text;
  };
  // In order: a restart that registers, one that fails, one that registers.
  for (const Restart& restart :
       {Restart{5, "normal", "Online"}, Restart{6, "refuse", "Offline"}, Restart{7, "normal", "Online"}}) {
    const std::string address = At(53, restart.address_host);
    ASSERT_TRUE(qn_daemon_test::CloudControl(cws_port, "/_fake/mode",
                                             std::string("endpoint=/server/create&mode=") + restart.registration));
    ASSERT_TRUE(qn_daemon_test::CloudControl(cws_port, "/_fake/ip", "ip=" + address));
    SetRouterAddress(address);
    ASSERT_TRUE(qn_test::WaitFor([&] { return CloudLog().find("eip=" + address) != std::string::npos; }, 30s)) << Log();
    const std::string expected = std::string("\"text\" : \"") + restart.status_text + "\"";
    EXPECT_TRUE(WaitForStatus(expected, 20s))
        << "after the restart to " << address << ": " << qn_daemon_test::Command(control_port, "get_status");
  }
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(20s), std::optional<int>(1)) << Log();
}

// A relay set-up whose outside peers never answer a TLS handshake, with
// every per-connection bound long (the network time-out and the relay port
// wait): only the deadline of the step in question lets the start sequence
// go on to the registration, after which the client port opens.
struct StalledStep {
  const char* name;
  Outside outside;
  std::chrono::milliseconds deadline;  // the step's deadline, in the configuration
  const char* over;                    // the log line that shows the deadline passed
};

class ConnectionManagerDaemonDeadline : public ConnectionManagerDaemon,
                                        public ::testing::WithParamInterface<StalledStep> {};

TEST_P(ConnectionManagerDaemonDeadline, TheClientPortOpensWithinTheStepsDeadline) {
  const StalledStep& step = GetParam();
  StartOutside(step.outside);
  auto daemon = StartDaemon();
  ASSERT_TRUE(qn_test::WaitFor([&] { return Log().find("Connecting to relay agent [") != std::string::npos; }, 30s))
      << Log();
  // Room for a sanitised start of the client server after the deadline; a
  // single stalled handshake alone takes the 30-second network time-out.
  const auto bound = step.deadline + 15s;
  EXPECT_TRUE(qn_test::WaitFor([&] { return Ping("127.0.0.1", client_port).status == 0; }, bound)) << Log();
  EXPECT_NE(Log().find(step.over), std::string::npos) << Log();
  EXPECT_NE(CloudLog().find("rport=-1"), std::string::npos) << "registered without relay: " << CloudLog();
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(20s), std::optional<int>(1)) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectionManagerDaemonDeadline,
    ::testing::Values(
        StalledStep{"AgentThatNeverHandshakes", Outside(54).WithSilentAgent().WithConfig("RelayAgentTimeoutMs=1500\n"),
                    1500ms, "Relay agent dialogue not done within 1500 ms"},
        StalledStep{"ManyRelaysThatNeverHandshake",
                    Outside(55).With(Outside::Relays::kNoHandshake).WithConfig("RelaySetupTimeoutMs=1500\n"), 1500ms,
                    "within 1500 ms; no further one is tried"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SlowStep {
  const char* name;
  Outside outside;
  const char* cloud_getip_mode;
  bool direct;          // the cloud sees the router's address
  const char* reached;  // the log line that shows the step is under way
  std::chrono::seconds exit_within;
};

class ConnectionManagerDaemonStop : public ConnectionManagerDaemon, public ::testing::WithParamInterface<SlowStep> {};

TEST_P(ConnectionManagerDaemonStop, SigtermDuringTheStepEndsTheDaemonWithStatusOne) {
  const SlowStep& step = GetParam();
  StartOutside(step.outside);
  if (*step.cloud_getip_mode) {
    ASSERT_TRUE(qn_daemon_test::CloudControl(
        cws_port, "/_fake/mode", std::string("endpoint=/getip&mode=") + step.cloud_getip_mode + "&arg=600"));
  }
  if (step.direct) {
    ASSERT_TRUE(qn_daemon_test::CloudControl(cws_port, "/_fake/ip", "ip=" + At(step.outside.subnet, 2)));
  }
  auto daemon = StartDaemon();
  ASSERT_TRUE(qn_test::WaitFor([&] { return Log().find(step.reached) != std::string::npos; }, 30s)) << Log();
  // Peers that never answer: the handshake with one of them is under way.
  for (const auto* silent : {silent_agent_.get(), silent_relays_.get()}) {
    if (silent) {
      ASSERT_TRUE(qn_test::WaitFor([&] { return silent->HostsReached() > 0; }, 30s)) << Log();
    }
  }
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(step.exit_within), std::optional<int>(1)) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectionManagerDaemonStop,
    ::testing::Values(
        SlowStep{"RelayPortWait", Outside(52).With(Outside::Relays::kSilentAfterTls), "", false,
                 "Trying relay server [127.0.52.4:", 30s},
        SlowStep{"GetIp", Outside(52), "delay", false, "performing getip request", 30s},
        // The router does not forward: the self-ping is refused, and its wait
        // is long.
        SlowStep{"SelfPing", Outside(52).WithConfig("ExternalIpCheckPeriodMs=200\nSelfPingWaitMs=600000\n"), "", true,
                 "QNConnectionManager: starting external ping", 30s},
        // Peers that take the TCP connection and never answer the TLS
        // handshake, with the default bounds.
        SlowStep{"AgentHandshake", Outside(56).WithSilentAgent(), "", false, "Connecting to relay agent [", 5s},
        SlowStep{"RelayHandshake", Outside(57).With(Outside::Relays::kNoHandshake), "", false,
                 "Trying relay server [127.0.", 5s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
