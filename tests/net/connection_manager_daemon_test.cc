// The connection manager inside the real daemon: reached through a relay
// stand-in when the cloud and the router disagree on the public address, and
// ended promptly by SIGTERM at each slow step of the start sequence (the
// cloud's "/getip", the wait for the relay port).

#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/daemon_process_fixture.h"
#include "fakes/relay/relay_agent_fake.h"
#include "fakes/relay/relay_server_fake.h"
#include "igd_fake_support.h"
#include "protocol/qn_test_client.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;
using qn_daemon_test::fs::path;

const std::string kSharedText(2048, 'q');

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

  // Router at wanIp, relay agent at 127.0.<n>.3 naming the relay server at
  // 127.0.<n>.4, and the daemon configured for them.
  void StartOutside(int n, qn_fake::RelayServerFake::Mode mode, const std::string& extraConfig = "") {
    const std::string prefix = "127.0." + std::to_string(n) + ".";
    router_ = std::make_unique<qn_upnp_test::IgdFake>(std::vector<std::string>{"--external-ip", prefix + "2"});
    ASSERT_TRUE(router_->started());
    qn_fake::RelayServerFake::Options relayOptions;
    relayOptions.tls = Tls();
    relayOptions.host = prefix + "4";
    relayOptions.mode = mode;
    relay_ = std::make_unique<qn_fake::RelayServerFake>(relayOptions);
    ASSERT_TRUE(relay_->Start());
    qn_fake::RelayAgentFake::Options agentOptions;
    agentOptions.tls = Tls();
    agentOptions.host = prefix + "3";
    agentOptions.shared_text = kSharedText;
    agentOptions.relay_hosts = {prefix + "4"};
    agent_ = std::make_unique<qn_fake::RelayAgentFake>(agentOptions);
    ASSERT_TRUE(agent_->Start());
    WriteConfiguration("SSLCertificatePassword=" + certs_.pass_phrase + "\nUpnpGatewayUrls=" + router_->url() +
                       "\nRouteFile=" + (dir / "route").string() + "\nRelayAgentHost=" + prefix +
                       "3\nRelayAgentPort=" + std::to_string(agent_->port()) + "\nRelayAgentSharedText=" + kSharedText +
                       "\nRelayServerPort=" + std::to_string(relay_->port()) +
                       "\nRelayPortWaitMs=600000\nCwsTotalTimeoutMs=3000\n" + extraConfig);
    qn_test::WriteFile(dir / "route",
                       "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                       "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  }

  std::string CloudLog() const { return qn_test::ReadFile(dir / "cws.log"); }

  qn_test::TestCertificates certs_;
  std::unique_ptr<qn_upnp_test::IgdFake> router_;
  std::unique_ptr<qn_fake::RelayServerFake> relay_;
  std::unique_ptr<qn_fake::RelayAgentFake> agent_;
};

TEST_F(ConnectionManagerDaemon, RelayedWhenTheAddressesDifferAndAClientComesThroughTheRelay) {
  StartOutside(51, qn_fake::RelayServerFake::Mode::kGrant);
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const std::string registration = CloudLog();
  EXPECT_NE(registration.find("rip=127.0.51.4"), std::string::npos) << registration;
  EXPECT_NE(registration.find("rport=" + std::to_string(relay_->relay_port())), std::string::npos) << registration;

  // A client application's ping through the relay port.
  const auto ping = qn_test::RunProgram(
      {QN_FAKES_DIR "/qn_probe", "ping", "127.0.51.4", std::to_string(relay_->relay_port()), "-f",
       (dir / "quarnel.conf").string(), "-d", (dir / "data" / "quarnel.dat").string(), "-v", "1.0", "-t", "1"},
      dir.path());
  EXPECT_EQ(ping.status, 0) << ping.output << Log();
  EXPECT_EQ(relay_->identifications().size(), 1u);
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(20s), std::optional<int>(1)) << Log();
}

struct SlowStep {
  const char* name;
  bool silent_relay;
  const char* cloud_getip_mode;
  bool direct;          // the cloud sees the router's address
  const char* config;   // further configuration lines
  const char* reached;  // the log line that shows the step is under way
};

class ConnectionManagerDaemonStop : public ConnectionManagerDaemon, public ::testing::WithParamInterface<SlowStep> {};

TEST_P(ConnectionManagerDaemonStop, SigtermDuringTheStepEndsTheDaemonWithStatusOne) {
  const SlowStep& step = GetParam();
  StartOutside(52, step.silent_relay ? qn_fake::RelayServerFake::Mode::kSilent : qn_fake::RelayServerFake::Mode::kGrant,
               step.config);
  if (*step.cloud_getip_mode) {
    ASSERT_TRUE(qn_daemon_test::CloudControl(
        cws_port, "/_fake/mode", std::string("endpoint=/getip&mode=") + step.cloud_getip_mode + "&arg=600"));
  }
  if (step.direct) {
    ASSERT_TRUE(qn_daemon_test::CloudControl(cws_port, "/_fake/ip", "ip=127.0.52.2"));
  }
  auto daemon = StartDaemon();
  ASSERT_TRUE(qn_test::WaitFor([&] { return Log().find(step.reached) != std::string::npos; }, 30s)) << Log();
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(30s), std::optional<int>(1)) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectionManagerDaemonStop,
    ::testing::Values(SlowStep{"RelayPortWait", true, "", false, "", "Trying relay server [127.0.52.4:"},
                      SlowStep{"GetIp", false, "delay", false, "", "performing getip request"},
                      // The router does not forward: the self-ping is refused,
                      // and its wait is long.
                      SlowStep{"SelfPing", false, "", true, "ExternalIpCheckPeriodMs=200\nSelfPingWaitMs=600000\n",
                               "QNConnectionManager: starting external ping"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
