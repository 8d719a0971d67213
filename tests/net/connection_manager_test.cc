// The connection manager against stand-ins of everything outside: the cloud
// web service (real child process), the home router (the IGD stand-in, with
// its forward for the self-ping), the relay agent and a relay server. Real
// TLS on loopback; every address and port is the test's own, and the
// periods are milliseconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "common/qn_service_registry.h"
#include "daemon/cloud_test_support.h"
#include "fakes/relay/relay_agent_fake.h"
#include "fakes/relay/relay_server_fake.h"
#include "igd_fake_support.h"
#include "net/qn_connection_manager.h"
#include "net/qn_relay_server_connection_handler.h"
#include "net/tls_fixture.h"
#include "protocol/qn_request_ping.h"
#include "protocol/qn_test_client.h"
#include "protocol/scripted_peer.h"
#include "support/free_port.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using qn_cloud_test::CwsFake;
using qn_cloud_test::LoggedRequest;
using qn_test::WaitFor;

// StartCloud writes this uuid to quarnel.dat, the direct registration must carry it as "tnid", and
// PingAnswered addresses the server by it. The three have to agree.
const std::string kUuid = "6B1D0E2A-3C4F-4A5B-9C8D-7E6F5A4B3C2D";
const std::string kDbVersion = "1.3";
const std::string kSharedText(2048, 'k');
// The default route on the loopback interface: local address 127.0.0.1.
const std::string kRouteFile =
    "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
    "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

// Each test has its own addresses (127.0.<n>.x), so that the fixed ports
// (the router's 26534) never meet another test's.
struct Addresses {
  explicit Addresses(int n) : prefix("127.0." + std::to_string(n) + ".") {}
  std::string At(int host) const { return prefix + std::to_string(host); }
  std::string prefix;
};

class ConnectionManagerTest : public qn_test::TlsFixture {
 protected:
  // Comes first in a test: it makes the preferences, the account and the logged-in user that the
  // manager works with. publicIp is the address the cloud reports for this server. Set beside the
  // router's external address, it decides between a direct and a relayed server.
  void StartCloud(const std::string& publicIp) {
    cloud_ = std::make_unique<CwsFake>(
        std::vector<std::string>{"--account", qn_cloud_test::kEmail + "=" + qn_cloud_test::kDigest, "--ip", publicIp});
    ASSERT_TRUE(cloud_->started());
    qn_test::WriteFile(dir_ / "quarnel.conf", "CwsURL=" + cloud_->url() + "\nCwsClientToken=" + qn_cloud_test::kToken +
                                                  "\nUserDataPath=" + (dir_ / "users").string() +
                                                  "\nQuarnelDataFolder=" + dir_.str() +
                                                  "\nModelNameFile=" + (dir_ / "modelname").string() +
                                                  "\nCwsConnectTimeoutMs=5000\nCwsTotalTimeoutMs=20000\n");
    // The free port is where the client-protocol server will listen. Tests read it back through
    // preferences_->port_number() and never repeat the number.
    qn_test::WriteFile(dir_ / "quarnel.dat",
                       "TolvaneUUID=" + kUuid + "\nPortNumber=" + std::to_string(qn_test::FreePort()) + "\n");
    preferences_ = std::make_shared<QNPreferences>();
    (void)preferences_->Init((dir_ / "quarnel.conf").string());
    // Preferences are registered before the account manager, and TearDown removes the services in
    // the reverse order.
    QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences_);
    account_ = std::make_shared<QNAccountManager>();
    QNServiceRegistry::RegisterService(kQNAccountManagerServiceName, account_);
    // This login already reaches the cloud, so its request log is not empty when a test begins.
    // That is why Registrations() filters by endpoint and why the test without a user allows
    // "/login".
    account_->login(qn_cloud_test::kEmail, qn_cloud_test::kDigest);
    ASSERT_TRUE(account_->isUserLoggedIn());
    // The library's version, as the library service sets it.
    ASSERT_TRUE(preferences_->set_db_version(kDbVersion));
  }

  // A router reporting externalIp (changeable through the file), forwarding
  // its mappings unless told otherwise.
  void StartRouter(const std::string& externalIp, bool forward = true, const std::vector<std::string>& more = {}) {
    // The address goes through a file and not an argument, so that a test can rewrite it while the
    // router runs; the address change test does just that.
    qn_test::WriteFile(dir_ / "wan-ip", externalIp + "\n");
    std::vector<std::string> args = {"--external-ip-file", (dir_ / "wan-ip").string()};
    if (forward) args.push_back("--forward");
    args.insert(args.end(), more.begin(), more.end());
    router_ = std::make_unique<qn_upnp_test::IgdFake>(args);
    ASSERT_TRUE(router_->started());
  }

  void StartRelays(const std::string& agentHost, std::vector<std::string> relayHosts, const std::string& relayHost,
                   qn_fake::RelayServerFake::Mode mode = qn_fake::RelayServerFake::Mode::kGrant) {
    qn_fake::RelayServerFake::Options relayOptions;
    relayOptions.tls = Settings();
    relayOptions.host = relayHost;
    relayOptions.mode = mode;
    relay_ = std::make_unique<qn_fake::RelayServerFake>(relayOptions);
    ASSERT_TRUE(relay_->Start());
    qn_fake::RelayAgentFake::Options agentOptions;
    agentOptions.tls = Settings();
    agentOptions.host = agentHost;
    agentOptions.shared_text = kSharedText;
    agentOptions.relay_hosts = std::move(relayHosts);
    agent_ = std::make_unique<qn_fake::RelayAgentFake>(agentOptions);
    ASSERT_TRUE(agent_->Start());
    // Kept for ManagerSettings. It stays empty in a test that starts no relays.
    agent_host_ = agentHost;
  }

  QNConnectionSettings ManagerSettings() {
    qn_test::WriteFile(dir_ / "route", kRouteFile);
    QNConnectionSettings settings;
    settings.transport = Settings();
    settings.port_mapper.route_file = (dir_ / "route").string();
    if (router_) settings.port_mapper.gateway_description_urls = {router_->url()};
    // Without a router stand-in: one that refuses, never SSDP.
    else
      settings.port_mapper.gateway_description_urls = {"http://127.0.0.1:1/rootDesc.xml"};
    settings.agent.connection.transport = Settings();
    settings.agent.shared_text = kSharedText;
    settings.agent.dialogue_timeout = 10s;
    settings.relay_agent_host = agent_host_;
    // Port 1 takes the place of an agent that was not started, so that the manager's attempt fails
    // instead of reaching a real service. The relay server port below works the same way.
    settings.relay_agent_port = agent_ ? agent_->port() : 1;
    settings.relay.connection.transport = Settings();
    settings.relay.port_wait = 10s;
    settings.relay_server_port = relay_ ? relay_->port() : 1;
    // A day is longer than any test, so by default neither monitor acts. Tests can then expect
    // exactly one registration after a start. A test about a monitor shortens the period of that
    // monitor.
    settings.address_check_period = 24h;
    settings.reachability_period = 24h;
    return settings;
  }

  // Only creates and registers the manager; the test calls start() itself, so it can still prepare
  // the cloud or the account. Ending a manager early means undoing both steps here, RemoveService
  // and reset.
  void MakeManager(const QNConnectionSettings& settings) {
    manager_ = std::make_shared<QNConnectionManager>(settings);
    // Registered, so that signatures name this server's uuid.
    QNServiceRegistry::RegisterService(kQNConnectionManagerServiceName, manager_);
  }

  void TearDown() override {
    if (manager_) manager_->stop();
    QNServiceRegistry::RemoveService(kQNConnectionManagerServiceName);
    manager_.reset();
    QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
    QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  }

  // Reads the cloud's log afresh on each call, in the order the requests came. Refused attempts
  // count as well: after one refusal and one success the size is 2.
  std::vector<LoggedRequest> Registrations() const {
    std::vector<LoggedRequest> found;
    for (auto& request : cloud_->Requests()) {
      if (request.endpoint == "/server/create") found.push_back(std::move(request));
    }
    return found;
  }
  // Looks at the present state and not for a change, so it returns at once if the state already
  // holds. To see a restart through, wait first for something new, such as one more registration,
  // and only then for REGISTERED.
  bool WaitForState(QNConnectionManagerState state, std::chrono::milliseconds timeout = 20s) {
    return WaitFor([&] { return manager_->state() == state; }, timeout);
  }
  // Works on one snapshot, so lines logged meanwhile cannot disturb the search. The log keeps
  // growing over a test, restarts included; callers therefore compare with an earlier count more
  // often than with a fixed number.
  std::size_t Count(const std::string& text) const {
    const std::string log = log_.Text();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // A direct server (the cloud and the router agree on at.At(1)) whose
  // address monitor checks every two seconds, registered.
  void StartWithAddressMonitor(const Addresses& at) {
    StartCloud(at.At(1));
    StartRouter(at.At(1));
    auto settings = ManagerSettings();
    // Longer than a start sequence on a slow machine, sanitised: a shorter
    // period pings every start before its server listens, and restarts it
    // again and again.
    settings.address_check_period = 2s;
    // The reachability monitor looks often here too. This server has an external endpoint, so
    // these looks must not lead to restarts, or the registration counts in the tests would rise.
    settings.reachability_period = 200ms;
    // Room for a slow (sanitised) handshake: the answer ends the wait anyway.
    settings.self_ping_wait = 5s;
    MakeManager(settings);
    manager_->start();
    ASSERT_TRUE(WaitForState(QNConnectionManagerState::REGISTERED)) << log_.Text();
  }
  // A cycle that falls inside a slow start sequence pings before the client
  // server listens, and restarts as it must. Counting therefore begins at an
  // answered ping, when the server is known to listen.
  bool RegisteredAndAnswered() {
    // The count is taken first so that only a new answer will do: with 3 in the log it waits for
    // the 4th. The state is checked after the ping, because a restart may have been under way
    // until then.
    const std::size_t answered = Count("Ping result 1");
    return WaitFor([&] { return Count("Ping result 1") > answered; }, 30s) &&
           WaitForState(QNConnectionManagerState::REGISTERED);
  }
  bool AnsweredTwiceMore() {
    // One answer might belong to a ping that was already on its way when the count was taken. With
    // two, at least one whole check has begun and ended since, and a restart it caused would show.
    const std::size_t answered = Count("Ping result 1");
    return WaitFor([&] { return Count("Ping result 1") >= answered + 2; }, 30s);
  }

  // A signed ping of this server through host:port, as a client app sends it.
  bool PingAnswered(const std::string& host, int port) {
    // False covers three cases: the request did not start, it did not finish within WaitFor's
    // default time, or it finished without success. The flag is atomic because the callback may
    // run on another thread than the wait.
    QNRequestPing ping(host, port, kUuid, Settings());
    ping.set_client_db_version(preferences_->db_version());
    std::atomic<bool> finished{false};
    ping.set_request_finished_callback([&] { finished = true; });
    if (ping.Start() != QNRequestBase::kStarted) return false;
    return WaitFor([&] { return finished.load(); }) && ping.success();
  }

  std::unique_ptr<CwsFake> cloud_;
  std::unique_ptr<qn_upnp_test::IgdFake> router_;
  std::unique_ptr<qn_fake::RelayServerFake> relay_;
  std::unique_ptr<qn_fake::RelayAgentFake> agent_;
  std::string agent_host_;
  std::shared_ptr<QNPreferences> preferences_;
  std::shared_ptr<QNAccountManager> account_;
  std::shared_ptr<QNConnectionManager> manager_;
};

TEST_F(ConnectionManagerTest, TheRoutersAddressSeenByTheCloudMeansDirect) {
  const Addresses at(31);
  StartCloud(at.At(1));
  StartRouter(at.At(1));
  MakeManager(ManagerSettings());
  manager_->start();
  ASSERT_TRUE(WaitForState(QNConnectionManagerState::REGISTERED)) << log_.Text();

  const auto registrations = Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  const LoggedRequest& r = registrations[0];
  EXPECT_EQ(r.Field("rip"), "0.0.0.0");
  EXPECT_EQ(r.Field("rport"), "-1");
  EXPECT_EQ(r.Field("eip"), at.At(1));
  // The port on the router, which differs from the server's own port in "lport". The ping further
  // down goes to this one and so proves the mapping as well.
  EXPECT_EQ(r.Field("eport"), "26534");
  EXPECT_EQ(r.Field("lip"), "127.0.0.1");
  EXPECT_EQ(r.Field("lport"), std::to_string(preferences_->port_number()));
  EXPECT_EQ(r.Field("tnid"), kUuid);
  EXPECT_EQ(r.Field("istcp"), "1");
  EXPECT_EQ(r.Field("dbversion"), kDbVersion);
  EXPECT_FALSE(log_.Contains("Connecting to relay agent")) << "no agent for a direct server";
  // The token is a secret between server and cloud and must not appear in the log, however much of
  // a request is logged.
  EXPECT_FALSE(log_.Contains(qn_cloud_test::kToken));
  const std::string log = log_.Text();
  // Positions in the log stand for order in time: the earlier text has the smaller offset.
  EXPECT_LT(log.find("Server registered."), log.find("start_servers() - starting TCP server"))
      << "the client-protocol server opens only after the registration";
  EXPECT_EQ(manager_->server_port(), preferences_->port_number());
  // The router's forward reaches this server.
  EXPECT_TRUE(PingAnswered(at.At(1), 26534));

  // Stopped here and not left to TearDown, so that the router is still there to show its table
  // afterwards.
  manager_->stop();
  EXPECT_EQ(manager_->state(), QNConnectionManagerState::STOPPED);
  EXPECT_EQ(manager_->server_port(), -1);
  EXPECT_TRUE(router_->Table().empty()) << "the mapping is removed";
}

TEST_F(ConnectionManagerTest, ADifferentAddressMeansRelayedAndClientsComeThroughTheRelay) {
  const Addresses at(32);
  StartCloud(at.At(1));
  StartRouter(at.At(2));
  // The first host has no relay server: the second one is used.
  StartRelays(at.At(3), {at.At(9), at.At(4), at.At(5)}, at.At(4));
  MakeManager(ManagerSettings());
  manager_->start();
  ASSERT_TRUE(WaitForState(QNConnectionManagerState::REGISTERED)) << log_.Text();

  const auto registrations = Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].Field("rip"), at.At(4));
  EXPECT_EQ(registrations[0].Field("rport"), std::to_string(relay_->relay_port()));
  // The external address is still reported, as the router gave it, although clients are to use the
  // relay.
  EXPECT_EQ(registrations[0].Field("eip"), at.At(2));
  EXPECT_EQ(manager_->relayedAddress(), at.At(4));
  // The failed attempt at the first host does not count as a setup.
  EXPECT_EQ(Count("Relay connection setup done"), 1u);
  // Of the three offered hosts, At(9) is tried in vain and At(4) grants a port, so At(5) must stay
  // untouched. The search ends at the first success.
  EXPECT_TRUE(log_.Contains("Trying relay server [" + at.At(9) + "]"));
  EXPECT_FALSE(log_.Contains("Trying relay server [" + at.At(5) + "]"));
  // One dialogue with the agent is enough for the whole list; moving on to the next host needs no
  // second proof.
  EXPECT_EQ(agent_->valid_proofs(), 1);

  EXPECT_TRUE(PingAnswered(at.At(4), relay_->relay_port())) << log_.Text();
  // Checked after the ping: a client coming through the relay must not cause a further
  // identification.
  EXPECT_EQ(relay_->identifications().size(), 1u);
}

// Equal addresses alone are not enough for a direct server. The router answers each mapping
// request with an error, so there is no open port and the manager must fall back to the relay.
TEST_F(ConnectionManagerTest, ARouterThatMapsNoPortMeansRelayedThoughTheCloudSeesItsAddress) {
  const Addresses at(42);
  StartCloud(at.At(1));
  StartRouter(at.At(1), /*forward=*/true, {"--add-error", "501"});
  StartRelays(at.At(3), {at.At(4)}, at.At(4));
  MakeManager(ManagerSettings());
  manager_->start();
  ASSERT_TRUE(WaitForState(QNConnectionManagerState::REGISTERED)) << log_.Text();

  // AddedPorts() comes from the router's action log and includes refused requests, while Table()
  // holds only what was granted. Together they show that the manager asked and got nothing.
  ASSERT_FALSE(router_->AddedPorts().empty()) << "the router was asked";
  EXPECT_TRUE(router_->Table().empty());
  const auto registrations = Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].Field("eip"), at.At(1));
  // The address is known but no port is mapped, so "eip" is filled and "eport" is -1.
  EXPECT_EQ(registrations[0].Field("eport"), "-1");
  EXPECT_EQ(registrations[0].Field("rip"), at.At(4));
  EXPECT_EQ(registrations[0].Field("rport"), std::to_string(relay_->relay_port()));
  EXPECT_TRUE(PingAnswered(at.At(4), relay_->relay_port())) << log_.Text();
}

TEST_F(ConnectionManagerTest, ARefusedRegistrationStillServesAndARenameRegistersAgain) {
  const Addresses at(33);
  StartCloud(at.At(1));
  StartRouter(at.At(1));
  // Set before start(), so that the very first registration meets the refusal.
  ASSERT_TRUE(cloud_->SetMode("/server/create", "refuse"));
  MakeManager(ManagerSettings());
  manager_->start();
  ASSERT_TRUE(WaitForState(QNConnectionManagerState::REGISTRATION_FAILED)) << log_.Text();
  EXPECT_TRUE(log_.Contains("Server registration failed."));
  EXPECT_TRUE(log_.Contains("[Connection Manager] server registration failed"));
  // Goes straight to the server's own port and past the router, as a client in the home network
  // would. A failed registration must not keep the client-protocol server closed.
  EXPECT_TRUE(PingAnswered("127.0.0.1", preferences_->port_number())) << "direct clients are served";

  // The cloud has to accept again before the rename, since the rename itself triggers the next
  // registration.
  ASSERT_TRUE(cloud_->SetMode("/server/create", "normal"));
  ASSERT_TRUE(manager_->set_tolvane_name("Living room"));
  ASSERT_TRUE(WaitForState(QNConnectionManagerState::REGISTERED)) << log_.Text();
  const auto registrations = Registrations();
  // The refused attempt is entry 0 and the one with the new name is entry 1.
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].Field("hname"), "Living room");
}

// The address monitor's two cases take several check periods each: as
// suites of their own they run side by side.
using ConnectionManagerSteadyAddress = ConnectionManagerTest;
using ConnectionManagerMovedAddress = ConnectionManagerTest;

TEST_F(ConnectionManagerSteadyAddress, TheAddressMonitorDoesNotRestartWhileThePingIsAnswered) {
  const Addresses at(34);
  // An ASSERT inside a helper leaves only the helper. This wrapper ends the test too, so that it
  // does not go on with a server that never registered.
  ASSERT_NO_FATAL_FAILURE(StartWithAddressMonitor(at));
  ASSERT_TRUE(RegisteredAndAnswered()) << log_.Text();
  // Not assumed to be 1: a check during a slow start may have caused a restart already. Only
  // growth from here on is an error, and the same holds for the failed pings.
  const std::size_t healthy = Registrations().size();
  const std::size_t failedPings = Count("ping failed");
  ASSERT_TRUE(AnsweredTwiceMore()) << log_.Text();
  EXPECT_EQ(Registrations().size(), healthy) << log_.Text();
  EXPECT_EQ(Count("ping failed"), failedPings) << log_.Text();
}

TEST_F(ConnectionManagerMovedAddress, TheAddressMonitorRestartsOnceOnAnAddressChange) {
  const Addresses at(43);
  ASSERT_NO_FATAL_FAILURE(StartWithAddressMonitor(at));
  // The address moves under a server that is known to be healthy.
  ASSERT_TRUE(RegisteredAndAnswered()) << log_.Text();

  // Both sources must move to the same address. If only one did, they would differ, and the server
  // would count as relayed instead of direct.
  ASSERT_TRUE(cloud_->SetPublicIp(at.At(2)));
  qn_test::WriteFile(dir_ / "wan-ip", at.At(2) + "\n");
  ASSERT_TRUE(WaitFor(
      [&] {
        // Looks at the newest registration, so others made in between do not matter. The check for
        // an empty list comes first because back() must not be called on one.
        const auto registrations = Registrations();
        return !registrations.empty() && registrations.back().Field("eip") == at.At(2);
      },
      30s))
      << log_.Text();
  // Still no relay: the server is direct at its new address.
  EXPECT_EQ(Registrations().back().Field("rip"), "0.0.0.0");
  // The new endpoint answers too: no further restart.
  ASSERT_TRUE(RegisteredAndAnswered()) << log_.Text();
  const std::size_t moved = Registrations().size();
  ASSERT_TRUE(AnsweredTwiceMore()) << log_.Text();
  EXPECT_EQ(Registrations().size(), moved) << log_.Text();
}

// The router reports the right address but passes nothing on, so the server takes itself for
// direct while its own ping goes unanswered. The reachability monitor stays at 24 hours and cannot
// be the cause of the restart.
TEST_F(ConnectionManagerTest, AnUnansweredSelfPingRestarts) {
  const Addresses at(35);
  StartCloud(at.At(1));
  StartRouter(at.At(1), /*forward=*/false);
  auto settings = ManagerSettings();
  // As long as a slow start sequence, sanitised (see StartWithAddressMonitor).
  settings.address_check_period = 2s;
  MakeManager(settings);
  manager_->start();
  ASSERT_TRUE(WaitForState(QNConnectionManagerState::REGISTERED)) << log_.Text();
  // A cycle inside the start sequence restarts for the address the start has
  // only just learned; what counts is the restart after a failed ping.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("IPAddressMonitor: ping failed! Refreshing the connection"); }, 30s))
      << log_.Text();
  // If the restart has already registered before this count, the next failed ping brings another
  // registration, so the wait still ends.
  const std::size_t before = Registrations().size();
  ASSERT_TRUE(WaitFor([&] { return Registrations().size() > before; }, 30s)) << log_.Text();
}

TEST_F(ConnectionManagerTest, DestructionDuringTheSelfPingWaitReturnsPromptly) {
  const Addresses at(41);
  StartCloud(at.At(1));
  StartRouter(at.At(1), /*forward=*/false);
  // In the router's place, an endpoint that takes the ping and never answers.
  QNTransportSettings silent = Settings();
  silent.bind_address = at.At(1);
  // The peer has an empty script, so it takes what arrives and stays silent. The test waits below
  // for the same 42 bytes to know that the ping has been sent and the manager is now waiting for
  // an answer.
  qn_test::ScriptedPeer peer(silent, 42, {});
  ASSERT_TRUE(peer.Listen(QNConnectionManager::kDesiredExternalPort));
  auto settings = ManagerSettings();
  settings.address_check_period = 100ms;
  // Far longer than the 20 seconds allowed below, so the test passes only if ending the manager
  // cuts the wait short. The 100 ms check period brings the ping about early.
  settings.self_ping_wait = 10min;
  MakeManager(settings);
  manager_->start();
  ASSERT_TRUE(WaitFor([&] { return peer.Received().size() >= 42; })) << log_.Text();
  // Runs on a thread of its own so that the test can put a limit on it. Afterwards manager_ is
  // null, and TearDown leaves it alone.
  auto ending = std::async(std::launch::async, [&] {
    manager_->stop();
    QNServiceRegistry::RemoveService(kQNConnectionManagerServiceName);
    manager_.reset();
  });
  ASSERT_EQ(ending.wait_for(20s), std::future_status::ready) << "the destructor waited for the self-ping";
  EXPECT_FALSE(log_.Contains("ping failed")) << "no restart on the way out";
}

TEST_F(ConnectionManagerTest, TheReachabilityMonitorRestartsWhenNoEndpointIsKnown) {
  const Addresses at(36);
  StartCloud(at.At(1));
  // No router, no relay agent: neither an external nor a relayed endpoint.
  auto settings = ManagerSettings();
  settings.reachability_period = 200ms;
  MakeManager(settings);
  manager_->start();
  // The first registration belongs to the start, the second can only follow from the restart: the
  // address monitor is still at 24 hours.
  ASSERT_TRUE(WaitFor([&] { return Registrations().size() >= 2; })) << log_.Text();
  EXPECT_EQ(Registrations()[0].Field("rport"), "-1");
  EXPECT_TRUE(log_.Contains("Relay connection setup failed, will continue without relayed connectivity"));
}

TEST_F(ConnectionManagerTest, ADroppedRelayIsSetUpAgainWithoutBlockingAnyone) {
  const Addresses at(37);
  StartCloud(at.At(1));
  StartRouter(at.At(2));
  StartRelays(at.At(3), {at.At(4)}, at.At(4));
  MakeManager(ManagerSettings());
  manager_->start();
  ASSERT_TRUE(WaitForState(QNConnectionManagerState::REGISTERED)) << log_.Text();
  // Read before the relay stops, to be compared later with the first registration.
  const int firstPort = relay_->relay_port();

  // The relay server goes away: command 3 tears the connection down, asks
  // again and registers again (now without relay).
  relay_->Stop();
  // The second registration is awaited before the state, because REGISTERED may still hold from
  // the first start while the loss goes unnoticed.
  ASSERT_TRUE(WaitFor([&] { return Registrations().size() >= 2; })) << log_.Text();
  ASSERT_TRUE(WaitFor([&] { return manager_->state() == QNConnectionManagerState::REGISTERED; }));
  EXPECT_TRUE(log_.Contains("Connection to relay server lost. Trying to re-establish..."));
  EXPECT_EQ(Registrations()[0].Field("rport"), std::to_string(firstPort));
  // The addresses still differ and the only offered relay is gone, so the server registers without
  // a relayed endpoint instead of giving up.
  EXPECT_EQ(Registrations()[1].Field("rport"), "-1");
  auto stopping = std::async(std::launch::async, [&] { manager_->stop(); });
  EXPECT_EQ(stopping.wait_for(20s), std::future_status::ready);
}

TEST_F(ConnectionManagerTest, StopDuringTheRelayPortWaitReturnsPromptly) {
  const Addresses at(38);
  StartCloud(at.At(1));
  StartRouter(at.At(2));
  StartRelays(at.At(3), {at.At(4)}, at.At(4), qn_fake::RelayServerFake::Mode::kSilent);
  auto settings = ManagerSettings();
  // Must exceed the 20 seconds given to stop() by far; with a short wait, a stop() that merely sat
  // it out would pass unnoticed.
  settings.relay.port_wait = 10min;
  MakeManager(settings);
  manager_->start();
  // stop() may come only once the manager has turned to the relay server. Called earlier, it would
  // end the start sequence before the wait under test.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Trying relay server [" + at.At(4) + ":"); })) << log_.Text();
  auto stopping = std::async(std::launch::async, [&] { manager_->stop(); });
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "stop waited for the relay port";
  EXPECT_EQ(manager_->state(), QNConnectionManagerState::STOPPED);
  EXPECT_TRUE(Registrations().empty()) << "a stopped start sequence does not register";
}

TEST_F(ConnectionManagerTest, ARenameQueuedAfterStopDoesNotReplaceIt) {
  const Addresses at(39);
  StartCloud(at.At(1));
  // The delayed answer keeps the start sequence busy long enough for a Stop and a rename to queue
  // up behind it.
  ASSERT_TRUE(cloud_->SetMode("/getip", "delay", "1"));
  MakeManager(ManagerSettings());
  manager_->start();
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("performing getip request"); })) << log_.Text();
  auto stopping = std::async(std::launch::async, [&] { manager_->stop(); });
  // Command 2 is the Stop. Waiting for its log line fixes the order: the rename comes second and
  // must not push the Stop out.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Sending command 2"); }));
  // From the control port, while the Stop waits in the queue.
  auto renaming = std::async(std::launch::async, [&] { return manager_->set_tolvane_name("Later"); });
  EXPECT_EQ(renaming.wait_for(5s), std::future_status::ready) << "a rename waited for the start sequence";
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "the Stop was lost";
  EXPECT_EQ(manager_->state(), QNConnectionManagerState::STOPPED);
}

TEST_F(ConnectionManagerTest, WithoutAUserNothingIsAskedAndStopEndsIt) {
  const Addresses at(40);
  StartCloud(at.At(1));
  // StartCloud has logged the user in, so the logout comes before start() for the manager to find
  // nobody.
  account_->logout();
  MakeManager(ManagerSettings());
  manager_->start();
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("User not logged in, can not start connection manager"); }));
  // There is no start to undo here, and stop() must still return and leave the state at STOPPED.
  manager_->stop();
  EXPECT_EQ(manager_->state(), QNConnectionManagerState::STOPPED);
  // The login and the logout are the fixture's own requests. Any other endpoint would mean that
  // the manager asked the cloud for something without a user.
  for (const auto& endpoint : cloud_->Endpoints()) {
    EXPECT_TRUE(endpoint == "/login" || endpoint == "/logout") << endpoint;
  }
}

}  // namespace
