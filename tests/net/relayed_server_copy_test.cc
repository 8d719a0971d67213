// A copy between two real daemons that only the relay can carry: daemon A
// starts relayed (the router and the cloud disagree on its public address)
// and the cloud lists its local and external endpoints on ports nobody
// listens on, so B reaches A only through A's relay port.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/server_copy_fixture.h"
#include "fakes/relay/relay_agent_fake.h"
#include "fakes/relay/relay_server_fake.h"
#include "igd_fake_support.h"
#include "ignore_sigpipe.h"
#include "support/free_port.h"
#include "support/wait_for.h"

namespace {

using namespace qn_daemon_test;

const std::string kSharedText(2048, 'r');
const std::string kRouterAddress = "127.0.61.2";
const std::string kAgentHost = "127.0.61.3";
const std::string kRelayHost = "127.0.61.4";

class RelayedServerCopy : public ServerCopy {
 protected:
  void SetUp() override {
    ServerCopy::SetUp();
    if (HasFatalFailure()) return;
    router_ = std::make_unique<qn_upnp_test::IgdFake>(std::vector<std::string>{"--external-ip", kRouterAddress});
    ASSERT_TRUE(router_->started());
    // The relay speaks TLS with A's own demo certificate.
    QNTransportSettings tls;
    tls.certificate_path = (a->dir / "certs" / "quarnel.pem").string();
    tls.certificate_password = a->pass_phrase;
    qn_fake::RelayServerFake::Options relayOptions;
    relayOptions.tls = tls;
    relayOptions.host = kRelayHost;
    relay_ = std::make_unique<qn_fake::RelayServerFake>(relayOptions);
    ASSERT_TRUE(relay_->Start());
    qn_fake::RelayAgentFake::Options agentOptions;
    agentOptions.tls = tls;
    agentOptions.host = kAgentHost;
    agentOptions.shared_text = kSharedText;
    agentOptions.relay_hosts = {kRelayHost};
    agent_ = std::make_unique<qn_fake::RelayAgentFake>(agentOptions);
    ASSERT_TRUE(agent_->Start());
    a->Configure(cws_port, "UpnpGatewayUrls=" + router_->url() + "\nRouteFile=" + (a->dir / "route").string() +
                               "\nRelayAgentHost=" + kAgentHost + "\nRelayAgentPort=" + std::to_string(agent_->port()) +
                               "\nRelayAgentSharedText=" + kSharedText +
                               "\nRelayServerPort=" + std::to_string(relay_->port()) + "\nCwsTotalTimeoutMs=3000\n");
    qn_test::WriteFile(a->dir / "route",
                       "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                       "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    b->Configure(cws_port, "EndpointPingSpacingMs=50\n");
  }

  std::unique_ptr<qn_upnp_test::IgdFake> router_;
  std::unique_ptr<qn_fake::RelayServerFake> relay_;
  std::unique_ptr<qn_fake::RelayAgentFake> agent_;
};

TEST_F(RelayedServerCopy, BCopiesAFileOfAThroughARelayPort) {
  const std::string content = PatternedContent();
  const fs::path source = a->dir / "library" / "relayed.mov";
  qn_test::WriteFile(source, content);
  // Ports bound once and let go: nobody listens there.
  ASSERT_TRUE(ListInCloud(*a, "lip=127.0.0.1&lport=" + std::to_string(qn_test::FreePort()) +
                                  "&eip=127.0.0.1&eport=" + std::to_string(qn_test::FreePort())));
  StartBoth();
  if (HasFatalFailure()) return;
  const std::string registration = qn_test::ReadFile(root / "cws.log");
  ASSERT_NE(registration.find("rip=" + kRelayHost), std::string::npos) << registration << a->Log();
  ASSERT_NE(registration.find("rport=" + std::to_string(relay_->relay_port())), std::string::npos) << registration;
  std::string id;
  ASSERT_TRUE(qn_test::WaitFor([&] { return !(id = a->IdOf(source)).empty(); })) << a->Log();
  const std::size_t relayedBefore = relay_->identifications().size();

  EXPECT_EQ(AskBToCopy(id, "relayed copy.mov"), "ok") << b->Log();
  const fs::path copy = b->downloads() / "relayed copy.mov";
  ASSERT_TRUE(qn_test::WaitFor([&] { return fs::exists(copy) && fs::file_size(copy) == content.size(); }, 30s))
      << b->Log();
  EXPECT_EQ(qn_test::ReadFile(copy), content);
  // B's ping and its transfer each came to A as a client of the relay.
  EXPECT_EQ(relay_->identifications().size(), relayedBefore + 2);
  EXPECT_NE(a->Log().find("QNRelayServerConnectionHandler - received connection attempt"), std::string::npos)
      << a->Log();
  EXPECT_NE(b->Log().find("DownloadOperation: starting relay ping"), std::string::npos) << b->Log();
}

}  // namespace
