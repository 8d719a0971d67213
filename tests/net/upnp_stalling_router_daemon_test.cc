// The daemon against a home router that stalls (its description or its SOAP
// replies a byte a second) or floods (100 MiB): the client port opens soon
// after the router's deadline (the router counts as one that refused, and
// the start goes on to the relays and the registration), the daemon does not
// keep what the router sends, and SIGTERM ends it within five seconds while
// its start waits on the router.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/daemon_process_fixture.h"
#include "igd_fake_support.h"
#include "test_certificates.h"

namespace {

using namespace std::chrono_literals;

// What the daemon may hold at its peak: well above its own size (about
// 18 MiB, 90 MiB under the sanitizers), below its size plus the 100 MiB a
// flooding router sends.
#if defined(QN_SANITIZED_UNDER_TEST)
constexpr long kMaxPeakKiB = 160 * 1024;
#else
constexpr long kMaxPeakKiB = 64 * 1024;
#endif

struct RouterCase {
  const char* name;
  std::vector<std::string> router_args;
};

class StallingRouterDaemon : public qn_daemon_test::DaemonProcess, public ::testing::WithParamInterface<RouterCase> {
 protected:
  void StartRouter(std::chrono::milliseconds deadline) {
    certs_ = qn_test::MakeTestCertificates(dir / "certs");
    router_ = std::make_unique<qn_upnp_test::IgdFake>(GetParam().router_args);
    ASSERT_TRUE(router_->started());
    WriteConfiguration("SSLCertificatePassword=" + certs_.pass_phrase + "\nUpnpGatewayUrls=" + router_->url() +
                       "\nRouteFile=" + (dir / "route").string() +
                       "\nUpnpExchangeDeadlineMs=" + std::to_string(deadline.count()) + "\nCwsTotalTimeoutMs=3000\n");
    qn_test::WriteFile(dir / "route",
                       "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                       "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  }

  // A client application's signed ping on the client port.
  bool PingAnswered() {
    return qn_test::RunProgram(
               {QN_FAKES_DIR "/qn_probe", "ping", "127.0.0.1", std::to_string(client_port), "-f",
                (dir / "quarnel.conf").string(), "-d", (dir / "data" / "quarnel.dat").string(), "-v", "1.0", "-t", "1"},
               dir.path())
               .status == 0;
  }

  // The daemon's peak resident size (VmHWM), in KiB; -1 when unknown.
  static long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  qn_test::TestCertificates certs_;
  std::unique_ptr<qn_upnp_test::IgdFake> router_;
};

TEST_P(StallingRouterDaemon, TheClientPortOpensSoonAfterTheRouterDeadline) {
  constexpr auto kDeadline = 2s;
  StartRouter(kDeadline);
  auto daemon = StartDaemon();
  // The daemon's own start (library, helpers) and the relays' failures
  // come on top of the deadline.
  EXPECT_TRUE(qn_test::WaitFor([&] { return PingAnswered(); }, kDeadline + 25s)) << Log();
  EXPECT_NE(Log().find("Router doesn't support UPnP or not enabled"), std::string::npos) << Log();
  const long peak = PeakKiB(daemon->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMaxPeakKiB);
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(5s), std::optional<int>(1)) << Log();
}

INSTANTIATE_TEST_SUITE_P(Routers, StallingRouterDaemon,
                         ::testing::Values(RouterCase{"DescriptionDrip", {"--description-reply", "drip"}},
                                           RouterCase{"HugeDescription", {"--description-reply", "huge-body"}},
                                           RouterCase{"SoapDrip", {"--soap-reply", "drip"}},
                                           RouterCase{"HugeSoapHeader", {"--soap-reply", "huge-headers"}}),
                         [](const auto& info) { return std::string(info.param.name); });

class StallingRouterDaemonStop : public StallingRouterDaemon {};

TEST_P(StallingRouterDaemonStop, SigtermWhileTheStartWaitsOnTheRouterEndsTheDaemonWithinFiveSeconds) {
  StartRouter(10min);
  auto daemon = StartDaemon();
  // The description asked for; with a dripping SOAP reply, the external
  // address asked for too.
  const bool soap = GetParam().router_args.front() == "--soap-reply";
  ASSERT_TRUE(qn_test::WaitFor(
      [&] {
        return soap ? !router_->Actions("GetExternalIPAddress").empty()
                    : Log().find("QNUPNPPortMapper: checking http") != std::string::npos;
      },
      30s))
      << Log();
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(5s), std::optional<int>(1)) << Log();
}

INSTANTIATE_TEST_SUITE_P(Routers, StallingRouterDaemonStop,
                         ::testing::Values(RouterCase{"DescriptionDrip", {"--description-reply", "drip"}},
                                           RouterCase{"SoapDrip", {"--soap-reply", "drip"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
