// The real daemon reached through a relay stand-in that announces 3,000
// clients at once, none of which ever sends a request: relayed clients count
// against the caps of accepted ones, so the daemon never holds more than its
// unsigned cap of them (threads and descriptors stay bounded). The owner's
// ping is answered directly meanwhile, and through the relay again once the
// relayed connections that never sent a request have timed out.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/daemon_process_fixture.h"
#include "fakes/relay/relay_agent_fake.h"
#include "fakes/relay/relay_server_fake.h"
#include "igd_fake_support.h"
#include "support/process_status.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;

const std::string kSharedText(2048, 'f');
constexpr int kAnnouncements = 3000;
constexpr long kUnsignedCap = 24;

class RelayFlood : public qn_daemon_test::DaemonProcess {
 protected:
  // A router whose address the cloud does not see (so the daemon goes
  // through a relay), the relay agent at 127.0.54.3 naming the relay server
  // at 127.0.54.4, and the daemon configured for them with small caps.
  void SetUp() override {
    DaemonProcess::SetUp();
    if (HasFatalFailure()) return;
    certs_ = qn_test::MakeTestCertificates(dir / "certs");
    QNTransportSettings tls;
    tls.certificate_path = certs_.pem.string();
    tls.certificate_password = certs_.pass_phrase;
    router_ = std::make_unique<qn_upnp_test::IgdFake>(std::vector<std::string>{"--external-ip", "127.0.54.2"});
    ASSERT_TRUE(router_->started());
    qn_fake::RelayServerFake::Options relayOptions;
    relayOptions.tls = tls;
    relayOptions.host = "127.0.54.4";
    // A client the daemon does not take up is sent away soon.
    relayOptions.identification_wait = 1s;
    relay_ = std::make_unique<qn_fake::RelayServerFake>(relayOptions);
    ASSERT_TRUE(relay_->Start());
    qn_fake::RelayAgentFake::Options agentOptions;
    agentOptions.tls = tls;
    agentOptions.host = "127.0.54.3";
    agentOptions.shared_text = kSharedText;
    agentOptions.relay_hosts = {"127.0.54.4"};
    agent_ = std::make_unique<qn_fake::RelayAgentFake>(agentOptions);
    ASSERT_TRUE(agent_->Start());
    WriteConfiguration("SSLCertificatePassword=" + certs_.pass_phrase + "\nUpnpGatewayUrls=" + router_->url() +
                       "\nRouteFile=" + (dir / "route").string() +
                       "\nRelayAgentHost=127.0.54.3\nRelayAgentPort=" + std::to_string(agent_->port()) +
                       "\nRelayAgentSharedText=" + kSharedText + "\nRelayServerPort=" + std::to_string(relay_->port()) +
                       "\nMaxClientConnections=48\nMaxUnsignedClientConnections=" + std::to_string(kUnsignedCap) +
                       "\nUnsignedClientDropStart=12\nClientFirstRequestTimeoutMs=1000\n");
    qn_test::WriteFile(dir / "route",
                       "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                       "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  }

  // The owner's signed ping through the probe tool.
  int Ping(const std::string& host, int port) const {
    return qn_test::RunProgram(
               {QN_FAKES_DIR "/qn_probe", "ping", host, std::to_string(port), "-f", (dir / "quarnel.conf").string(),
                "-d", (dir / "data" / "quarnel.dat").string(), "-v", "1.0", "-t", "1"},
               dir.path())
        .status;
  }

  std::size_t LogCount(const std::string& text) const { return qn_test::Occurrences(Log(), text); }

  qn_test::TestCertificates certs_;
  std::unique_ptr<qn_upnp_test::IgdFake> router_;
  std::unique_ptr<qn_fake::RelayServerFake> relay_;
  std::unique_ptr<qn_fake::RelayAgentFake> agent_;
};

TEST_F(RelayFlood, ThreeThousandAnnouncementsStayWithinTheCaps) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  ASSERT_GT(relay_->relay_port(), 0);
  const long threadsOnline = qn_test::StatusValue(daemon->pid(), "Threads");
  const long descriptorsOnline = qn_test::DescriptorCount(daemon->pid());

  std::vector<std::string> tokens;
  for (int i = 0; i < kAnnouncements; ++i) {
    std::string token = std::to_string(10000000 + i);
    tokens.push_back(token.substr(token.size() - 8));
  }
  for (std::size_t from = 0; from < tokens.size(); from += 500) {
    ASSERT_TRUE(relay_->Announce({tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                  tokens.begin() + static_cast<std::ptrdiff_t>(from + 500)}));
  }
  long mostThreads = 0;
  long mostDescriptors = 0;
  auto nextLook = std::chrono::steady_clock::now();
  EXPECT_TRUE(qn_test::WaitFor(
      [&] {
        mostThreads = std::max(mostThreads, qn_test::StatusValue(daemon->pid(), "Threads"));
        mostDescriptors = std::max(mostDescriptors, qn_test::DescriptorCount(daemon->pid()));
        // The log is long by then: read now and then, not at every look.
        if (std::chrono::steady_clock::now() < nextLook) return false;
        nextLook += 250ms;
        return LogCount("received connection attempt") >= static_cast<std::size_t>(kAnnouncements);
      },
      120s))
      << LogCount("received connection attempt");
  // A thread and a descriptor for each relayed client, and a few on their
  // way out after making room.
  EXPECT_LE(mostThreads, threadsOnline + kUnsignedCap + 8);
  EXPECT_LE(mostDescriptors, descriptorsOnline + kUnsignedCap + 8);

  EXPECT_EQ(Ping("127.0.0.1", client_port), 0) << "directly";
  EXPECT_TRUE(qn_test::WaitFor([&] { return Ping("127.0.54.4", relay_->relay_port()) == 0; }, 20s))
      << "through the relay";
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(30s), std::optional<int>(1)) << Log();
}

}  // namespace
