// The values the daemon makes its services with: every tunable key reaches
// the field of the service's settings that uses it, an absent key gives the
// service's own default, and the daemon really hands them to the services it
// makes (run in-process against the cloud stand-in).

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "cloud_test_support.h"
#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_helper_processes_manager.h"
#include "daemon/qn_init_helpers.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_secretkey_manager.h"
#include "daemon/qn_service_settings.h"
#include "library/fake_helper_folder.h"
#include "library/library_test_support.h"
#include "library/qn_mediainfo_client.h"
#include "net/qn_connection_manager.h"
#include "preferences_fixture.h"
#include "support/free_port.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Follows a configuration key on its way into a service in two steps. The table of KeyCase rows
// checks each conversion from preferences to settings by itself, first with the key absent and
// then with it set. DaemonServiceSettings then runs the whole daemon on one configuration and asks
// the finished services which values they hold. The table compares everything as text, so that one
// row type serves durations, numbers and paths.
std::string Text(std::chrono::milliseconds duration) { return std::to_string(duration.count()); }
// Takes the integer fields. A plain number cannot end up in the duration overload, because
// std::chrono durations are not made from numbers implicitly; a duration in seconds does convert
// there, so 2 s reads "2000".
std::string Text(long long number) { return std::to_string(number); }
// Puts one space between entries, so {"a", "b"} gives "a b" and an empty list gives "". An empty
// entry in the middle would show as two spaces, which is how the UpnpGatewayUrls row notices
// whether the blank item between its two commas was dropped.
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : " ") + text;
  return out;
}

using Reader = std::function<std::string(const QNPreferences&)>;

// Rows are filled in by position, so the order of these fields must match the table.
struct KeyCase {
  // Becomes the last part of the gtest test name, so it must be unique in the table and may hold
  // only characters gtest accepts there. It differs from the key where one key is checked in
  // several places: NetworkTimeoutMs also appears as RelayTransport and ConnectionTransport.
  const char* name;
  const char* line;        // the configuration line
  std::string configured;  // what the service gets with it
  // Builds the service's settings from the given preferences and returns one field as text. The
  // result is a copy, so it does not depend on how long the preferences live.
  Reader consumed;         // the field of the service's value
  // The service's own default, which an absent key must give; empty for a
  // path the settings make up themselves.
  std::function<std::string()> serviceDefault;
};

// Joins the fixture that writes the configuration with gtest's parameter support. gtest makes a
// new fixture object for each row, so a row does not inherit the members of the one before it.
class ServiceSettingsKeys : public qn_test::PreferencesFixture, public ::testing::WithParamInterface<KeyCase> {};

// The default is checked before the key is written, because afterwards the configuration no longer
// lacks it. For ThumbMaxQueuedJobs the first pass must equal the field of a default-made Options,
// and the second, with the line "ThumbMaxQueuedJobs=3", must give "3". Both checks are EXPECTs, so
// a wrong default does not hide a wrong configured value.
TEST_P(ServiceSettingsKeys, ReachTheServiceAndDefaultToItsOwnValue) {
  const KeyCase& c = GetParam();
  // An empty std::function tests as false, and calling it would throw. Only the
  // SSLCertificateFolder row leaves it empty.
  if (c.serviceDefault) {
    EXPECT_EQ(c.consumed(*Start()), c.serviceDefault()) << "absent " << c.line;
  }
  WriteConfig(std::string(c.line) + "\n");
  EXPECT_EQ(c.consumed(*Start()), c.configured) << c.line;
}

using P = const QNPreferences&;
// These three are left at their defaults and are the reference for the absent keys. Being at
// namespace scope, they can be read by the table's lambdas without a capture. Comparing with them
// instead of with literals lets a service change its default without a change to the table.
const QNHelperProcessTiming kHelper;
const QNThumbStackManager::Options kStack;
const QNTransportSettings kTransport;

// A row proves something only if its configured value differs from the default. Some rows test
// more than the passing on of a number: "1.3" must become OpenSSL's TLS1_3_VERSION, the
// certificate folder gains "/quarnel.pem", the password keeps its space, and a 0 for
// ScannerPauseMs or ClientUploadMinRate must arrive as 0 and not count as absent. A key used by
// several services needs a row for each, as HelperStopGraceMs has for the helper timing and for
// the job stack. The last argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceSettingsKeys,
    ::testing::Values(
        KeyCase{"MaxClientFrameSize", "MaxClientFrameSize=4096", "4096",
                [](P p) { return Text(static_cast<long long>(TransportSettingsFrom(p).max_frame_size)); },
                [] { return Text(static_cast<long long>(kTransport.max_frame_size)); }},
        KeyCase{"ThumbMaxQueuedJobs", "ThumbMaxQueuedJobs=3", "3",
                [](P p) { return Text(ThumbStackOptionsFrom(p).maxQueuedJobs); },
                [] { return Text(kStack.maxQueuedJobs); }},
        KeyCase{"CwsConnectTimeoutMs", "CwsConnectTimeoutMs=200", "200",
                [](P p) { return Text(CloudRequestSettingsFrom(p).connect_timeout()); },
                [] { return Text(QNRequestSettings().connect_timeout()); }},
        KeyCase{"CwsTotalTimeoutMs", "CwsTotalTimeoutMs=900", "900",
                [](P p) { return Text(CloudRequestSettingsFrom(p).total_timeout()); },
                [] { return Text(QNRequestSettings().total_timeout()); }},
        KeyCase{"ControlPortReadTimeoutMs", "ControlPortReadTimeoutMs=150", "150",
                [](P p) { return Text(ControlPortLimitsFrom(p).read_timeout); },
                [] { return Text(QNServiceControl::Limits().read_timeout); }},
        KeyCase{"SharedKeySweepPeriodMs", "SharedKeySweepPeriodMs=10", "10",
                [](P p) { return Text(SharedKeySweepPeriodFrom(p)); },
                [] { return Text(QNSecretKeyManager::kDefaultSweepPeriod); }},
        KeyCase{"HelperStopGraceMs", "HelperStopGraceMs=100", "100",
                [](P p) { return Text(HelperProcessTimingFrom(p).stopGrace); }, [] { return Text(kHelper.stopGrace); }},
        KeyCase{"HelperConnectTimeoutMs", "HelperConnectTimeoutMs=50", "50",
                [](P p) { return Text(HelperProcessTimingFrom(p).connectTimeout); },
                [] { return Text(kHelper.connectTimeout); }},
        KeyCase{"HelperReceiveTimeoutMs", "HelperReceiveTimeoutMs=500", "500",
                [](P p) { return Text(HelperProcessTimingFrom(p).receiveTimeout); },
                [] { return Text(kHelper.receiveTimeout); }},
        KeyCase{"HelperReadyWaitMs", "HelperReadyWaitMs=70", "70",
                [](P p) { return Text(HelperProcessTimingFrom(p).readyWait); }, [] { return Text(kHelper.readyWait); }},
        KeyCase{"HelperRestartBackoffMaxMs", "HelperRestartBackoffMaxMs=20", "20",
                [](P p) { return Text(HelperProcessTimingFrom(p).restartBackoffCap); },
                [] { return Text(kHelper.restartBackoffCap); }},
        // quarnel_gd's client gets the same waits through the job stack.
        KeyCase{"HelperStopGraceMsOfQuarnelGd", "HelperStopGraceMs=110", "110",
                [](P p) { return Text(ThumbStackOptionsFrom(p).helperTiming.stopGrace); },
                [] { return Text(kHelper.stopGrace); }},
        KeyCase{"ThumbEvictorPeriodMs", "ThumbEvictorPeriodMs=30", "30",
                [](P p) { return Text(ThumbStackOptionsFrom(p).evictorPeriod); },
                [] { return Text(kStack.evictorPeriod); }},
        KeyCase{"ThumbProcessingLimitMs", "ThumbProcessingLimitMs=550", "550",
                [](P p) { return Text(ThumbStackOptionsFrom(p).maxProcessingTime); },
                [] { return Text(kStack.maxProcessingTime); }},
        KeyCase{"ThumbMaxAgeMs", "ThumbMaxAgeMs=300", "300", [](P p) { return Text(ThumbStackOptionsFrom(p).maxAge); },
                [] { return Text(kStack.maxAge); }},
        KeyCase{"ThumbGeneratorWaitMs", "ThumbGeneratorWaitMs=40", "40",
                [](P p) { return Text(ThumbnailServiceOptionsFrom(p).refreshWait); },
                [] { return Text(QNThumbnailService::Options().refreshWait); }},
        KeyCase{"WatcherSelectTimeoutMs", "WatcherSelectTimeoutMs=25", "25",
                [](P p) { return Text(WatcherSettingsFrom(p).select_period); },
                [] { return Text(QNNotificationService::Settings().select_period); }},
        KeyCase{"InotifyLimitFile", "InotifyLimitFile=/x/max_user_watches", "/x/max_user_watches",
                [](P p) { return WatcherSettingsFrom(p).watch_limit_file; },
                [] { return QNNotificationService::Settings().watch_limit_file; }},
        KeyCase{"ScannerPauseMs", "ScannerPauseMs=0", "0", [](P p) { return Text(ScannerSettingsFrom(p).batch_pause); },
                [] { return Text(QNScanningService::Settings().batch_pause); }},
        KeyCase{"NetworkTimeoutMs", "NetworkTimeoutMs=300", "300",
                [](P p) { return Text(TransportSettingsFrom(p).io_timeout); },
                [] { return Text(kTransport.io_timeout); }},
        KeyCase{"TlsHandshakeTimeoutMs", "TlsHandshakeTimeoutMs=310", "310",
                [](P p) { return Text(TransportSettingsFrom(p).handshake_timeout); },
                [] { return Text(kTransport.handshake_timeout); }},
        KeyCase{"TlsMinimumVersion", "TlsMinimumVersion=1.3", Text(TLS1_3_VERSION),
                [](P p) { return Text(TransportSettingsFrom(p).min_tls_version); },
                [] { return Text(kTransport.min_tls_version); }},
        KeyCase{"TlsCaFile", "TlsCaFile=/x/ca.pem", "/x/ca.pem", [](P p) { return TransportSettingsFrom(p).ca_file; },
                [] { return kTransport.ca_file; }},
        KeyCase{"SSLCertificateFolder", "SSLCertificateFolder=/x/certs", "/x/certs/quarnel.pem",
                [](P p) { return TransportSettingsFrom(p).certificate_path; }, nullptr},
        KeyCase{"SSLCertificatePassword", "SSLCertificatePassword=pass phrase", "pass phrase",
                [](P p) { return TransportSettingsFrom(p).certificate_password; },
                [] { return kTransport.certificate_password; }},
        KeyCase{"GetFileAbortPauseMs", "GetFileAbortPauseMs=20", "20",
                [](P p) { return Text(ConnectionSettingsFrom(p).protocol.get_file_abort_pause); },
                [] { return Text(QNProtocolSettings().get_file_abort_pause); }},
        KeyCase{"RouteFile", "RouteFile=/x/route", "/x/route", [](P p) { return PortMapperSettingsFrom(p).route_file; },
                [] { return QNPortMapperSettings().route_file; }},
        KeyCase{"UpnpDiscoveryTimeoutMs", "UpnpDiscoveryTimeoutMs=250", "250",
                [](P p) { return Text(PortMapperSettingsFrom(p).discovery_timeout); },
                [] { return Text(QNPortMapperSettings().discovery_timeout); }},
        KeyCase{"UpnpExchangeDeadlineMs", "UpnpExchangeDeadlineMs=260", "260",
                [](P p) { return Text(PortMapperSettingsFrom(p).exchange_deadline); },
                [] { return Text(QNPortMapperSettings().exchange_deadline); }},
        KeyCase{"UpnpRemovalDeadlineMs", "UpnpRemovalDeadlineMs=270", "270",
                [](P p) { return Text(PortMapperSettingsFrom(p).removal_deadline); },
                [] { return Text(QNPortMapperSettings().removal_deadline); }},
        KeyCase{"UpnpMaxReplySize", "UpnpMaxReplySize=8192", "8192",
                [](P p) { return Text(static_cast<long long>(PortMapperSettingsFrom(p).max_reply_size)); },
                [] { return Text(static_cast<long long>(QNPortMapperSettings().max_reply_size)); }},
        KeyCase{"RelayRefreshIntervalMs", "RelayRefreshIntervalMs=100", "100",
                [](P p) { return Text(RelayServerConnectionSettingsFrom(p).refresh_interval); },
                [] { return Text(QNRelayServerConnectionSettings().refresh_interval); }},
        KeyCase{"RelayPortWaitMs", "RelayPortWaitMs=320", "320",
                [](P p) { return Text(RelayServerConnectionSettingsFrom(p).port_wait); },
                [] { return Text(QNRelayServerConnectionSettings().port_wait); }},
        KeyCase{"RelayTransport", "NetworkTimeoutMs=330", "330",
                [](P p) { return Text(RelayServerConnectionSettingsFrom(p).connection.transport.io_timeout); },
                [] { return Text(kTransport.io_timeout); }},
        KeyCase{"EndpointPingSpacingMs", "EndpointPingSpacingMs=7", "7",
                [](P p) { return Text(DownloadSettingsFrom(p).ping_spacing); },
                [] { return Text(QNDownloadSettings().ping_spacing); }},
        KeyCase{"MaxConcurrentCopies", "MaxConcurrentCopies=3", "3",
                [](P p) { return Text(static_cast<long long>(DownloadSettingsFrom(p).max_copies)); },
                [] { return Text(static_cast<long long>(QNDownloadSettings().max_copies)); }},
        KeyCase{"ConnectionTransport", "NetworkTimeoutMs=320", "320",
                [](P p) { return Text(ConnectionSettingsFrom(p).transport.io_timeout); },
                [] { return Text(kTransport.io_timeout); }},
        KeyCase{"UpnpGatewayUrls", "UpnpGatewayUrls=http://127.0.0.1:5/a.xml,,http://127.0.0.1:6/b.xml",
                "http://127.0.0.1:5/a.xml http://127.0.0.1:6/b.xml",
                [](P p) { return Joined(ConnectionSettingsFrom(p).port_mapper.gateway_description_urls); },
                [] { return Joined(QNPortMapperSettings().gateway_description_urls); }},
        KeyCase{"RelayAgentPort", "RelayAgentPort=23460", "23460",
                [](P p) { return Text(ConnectionSettingsFrom(p).relay_agent_port); },
                [] { return Text(QNConnectionSettings().relay_agent_port); }},
        KeyCase{"RelayServerPort", "RelayServerPort=5350", "5350",
                [](P p) { return Text(ConnectionSettingsFrom(p).relay_server_port); },
                [] { return Text(QNConnectionSettings().relay_server_port); }},
        KeyCase{"RelayAgentHost", "RelayAgentHost=127.0.0.3", "127.0.0.3",
                [](P p) { return ConnectionSettingsFrom(p).relay_agent_host; },
                [] { return QNConnectionSettings().relay_agent_host; }},
        KeyCase{"BackupRelayHost", "BackupRelayHost=127.0.0.4", "127.0.0.4",
                [](P p) { return ConnectionSettingsFrom(p).backup_relay_host; },
                [] { return QNConnectionSettings().backup_relay_host; }},
        KeyCase{"RelayAgentTimeoutMs", "RelayAgentTimeoutMs=440", "440",
                [](P p) { return Text(ConnectionSettingsFrom(p).agent.dialogue_timeout); },
                [] { return Text(QNAgentConnectionSettings().dialogue_timeout); }},
        KeyCase{"RelaySetupTimeoutMs", "RelaySetupTimeoutMs=450", "450",
                [](P p) { return Text(ConnectionSettingsFrom(p).relay_setup_timeout); },
                [] { return Text(QNConnectionSettings().relay_setup_timeout); }},
        KeyCase{"ConnectionRelayPortWait", "RelayPortWaitMs=321", "321",
                [](P p) { return Text(ConnectionSettingsFrom(p).relay.port_wait); },
                [] { return Text(QNRelayServerConnectionSettings().port_wait); }},
        KeyCase{"ReachabilityMonitorPeriodMs", "ReachabilityMonitorPeriodMs=91", "91",
                [](P p) { return Text(ConnectionSettingsFrom(p).reachability_period); },
                [] { return Text(QNConnectionSettings().reachability_period); }},
        KeyCase{"ExternalIpCheckPeriodMs", "ExternalIpCheckPeriodMs=61", "61",
                [](P p) { return Text(ConnectionSettingsFrom(p).address_check_period); },
                [] { return Text(QNConnectionSettings().address_check_period); }},
        KeyCase{"SelfPingWaitMs", "SelfPingWaitMs=6", "6",
                [](P p) { return Text(ConnectionSettingsFrom(p).self_ping_wait); },
                [] { return Text(QNConnectionSettings().self_ping_wait); }},
        // The client port against peers that have signed nothing yet.
        KeyCase{"MaxClientRequestSize", "MaxClientRequestSize=2048", "2048",
                [](P p) { return Text(static_cast<long long>(TransportSettingsFrom(p).max_request_size)); },
                [] { return Text(static_cast<long long>(kTransport.max_request_size)); }},
        KeyCase{"ClientRequestBufferBudget", "ClientRequestBufferBudget=70000", "70000",
                [](P p) { return Text(static_cast<long long>(TransportSettingsFrom(p).request_buffer_budget)); },
                [] { return Text(static_cast<long long>(kTransport.request_buffer_budget)); }},
        KeyCase{"ClientFirstRequestTimeoutMs", "ClientFirstRequestTimeoutMs=410", "410",
                [](P p) { return Text(TransportSettingsFrom(p).first_request_timeout); },
                [] { return Text(kTransport.first_request_timeout); }},
        KeyCase{"ClientFrameTimeoutMs", "ClientFrameTimeoutMs=420", "420",
                [](P p) { return Text(TransportSettingsFrom(p).frame_timeout); },
                [] { return Text(kTransport.frame_timeout); }},
        KeyCase{"ClientUploadIdleTimeoutMs", "ClientUploadIdleTimeoutMs=430", "430",
                [](P p) { return Text(TransportSettingsFrom(p).upload_idle_timeout); },
                [] { return Text(kTransport.upload_idle_timeout); }},
        KeyCase{"MaxClientConnections", "MaxClientConnections=7", "7",
                [](P p) { return Text(TransportSettingsFrom(p).max_client_connections); },
                [] { return Text(kTransport.max_client_connections); }},
        KeyCase{"MaxClientConnectionsPerAddress", "MaxClientConnectionsPerAddress=5", "5",
                [](P p) { return Text(TransportSettingsFrom(p).max_connections_per_address); },
                [] { return Text(kTransport.max_connections_per_address); }},
        KeyCase{"ConnectionThreadStackSize", "ConnectionThreadStackSize=131072", "131072",
                [](P p) { return Text(static_cast<long long>(TransportSettingsFrom(p).thread_stack_size)); },
                [] { return Text(static_cast<long long>(kTransport.thread_stack_size)); }},
        // The listing's sender thread gets the connections' stack.
        KeyCase{"ConnectionThreadStackSizeOfHandlers", "ConnectionThreadStackSize=131072", "131072",
                [](P p) { return Text(static_cast<long long>(ConnectionSettingsFrom(p).protocol.thread_stack_size)); },
                [] { return Text(static_cast<long long>(QNProtocolSettings().thread_stack_size)); }},
        KeyCase{"MaxUnsignedClientConnections", "MaxUnsignedClientConnections=9", "9",
                [](P p) { return Text(TransportSettingsFrom(p).max_unsigned_connections); },
                [] { return Text(kTransport.max_unsigned_connections); }},
        KeyCase{"UnsignedClientDropStart", "UnsignedClientDropStart=4", "4",
                [](P p) { return Text(TransportSettingsFrom(p).unsigned_drop_start); },
                [] { return Text(kTransport.unsigned_drop_start); }},
        KeyCase{"ClientUploadMinRate", "ClientUploadMinRate=0", "0",
                [](P p) { return Text(static_cast<long long>(TransportSettingsFrom(p).upload_min_rate)); },
                [] { return Text(static_cast<long long>(kTransport.upload_min_rate)); }},
        KeyCase{"ClientUploadRateWindowMs", "ClientUploadRateWindowMs=440", "440",
                [](P p) { return Text(TransportSettingsFrom(p).upload_rate_window); },
                [] { return Text(kTransport.upload_rate_window); }},
        KeyCase{"ConnectionClientPort", "MaxClientConnectionsPerAddress=6", "6",
                [](P p) { return Text(ConnectionSettingsFrom(p).transport.max_connections_per_address); },
                [] { return Text(kTransport.max_connections_per_address); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole daemon in this process, from its configuration to IDLE: every
// service it makes must carry the configured values, not its defaults.
class DaemonServiceSettings : public qn_cloud_test::CloudTest {
 protected:
  // Prepares all that the daemon will meet when it starts: the cloud, the helper programs, the
  // database and the library folder. The daemon itself is made in the test, once the configuration
  // text exists.
  void SetUp() override {
    StartCloud();
    helpers_.Install("quarnel_mediainfo");
    helpers_.Install("quarnel_gd");
    // The daemon runs inside this process and therefore sees the variable. The 1 replaces a value
    // inherited from the caller's environment, which would otherwise point at other helpers.
    setenv(kQNHelperProcessesPathVariable, helpers_.helpers().c_str(), 1);
    qn_library_test::BuildModelDatabase(dir_ / "quarnel.db");
    // The configuration names this folder as RootFolder, so it is created before the daemon
    // starts.
    std::filesystem::create_directories(dir_ / "library");
    // Picked in advance because the number has to be written into the configuration, and the test
    // later compares it with the port the daemon really opened.
    control_port_ = qn_test::FreePort();
  }

  // Takes things down in the reverse of their dependence: the daemon first, then the helper
  // processes, then the registry entries, and the cloud last. gtest calls this even after a failed
  // ASSERT, so each step has to cope with a start that got only part of the way.
  void TearDown() override {
    // Still null when SetUp failed or the test ended before it made the daemon.
    if (daemon_) {
      daemon_->StopAll();
      // Gives up only the fixture's reference. The registry holds another one from
      // RegisterService, which goes with the removal of kQNDaemonServiceName below.
      daemon_.reset();
    }
    // The manager can be found by name only while it is registered, so its processes are cleared
    // before the loop below removes it. The lookup gives null if it was never registered, and then
    // there is nothing to clear.
    if (auto helpers = QNServiceRegistry::RetriveService<QNHelperProcessesManager>(kQNHelperProcessesManager)) {
      helpers->ClearProcesses();
    }
    // The registry is shared by the whole process, so an entry left here would be found by the
    // next test that looks up the same name.
    for (const std::string& name : {kQNDaemonServiceName, kQNHelperProcessesManager, kQNServiceControlServiceName,
                                    kQNConnectionManagerServiceName}) {
      QNServiceRegistry::RemoveService(name);
    }
    // This override hides the base version, so it has to be called by hand. It comes last so that
    // the cloud is still there while the daemon stops.
    CloudTest::TearDown();
  }

  // Shortens the lookups in the test. The result is null while no such service is registered; the
  // wait for the thumbnail generator relies on that, as do the null checks before each use.
  template <typename T>
  static std::shared_ptr<T> Service(const std::string& name) {
    return QNServiceRegistry::RetriveService<T>(name);
  }

  // Declared before daemon_ and so destroyed after it, which keeps the helper folder in place for
  // as long as the fixture holds the daemon.
  qn_test::FakeHelperFolder helpers_;
  // Empty until the test makes the daemon; TearDown uses that to tell whether there is anything to
  // stop.
  std::shared_ptr<QNDaemon> daemon_;
  int control_port_ = 0;
};

// The table shows that the conversions are right, this test that the daemon applies them. The
// configured numbers all differ from one another, 2001, 2002 and 2003 for example, so a value that
// lands in the wrong field is noticed.
TEST_F(DaemonServiceSettings, EveryServiceIsMadeWithTheConfiguredValues) {
  // Each entry after the first brings its own leading line feed, and the last one also ends with
  // one. A new key must keep to this, or it runs into the value before it.
  const std::string config = "Email=" + qn_cloud_test::kEmail +
                             "\nPassword=password\nRootFolder=" + (dir_ / "library").string() +
                             "\nControlPort=" + std::to_string(control_port_) +
                             "\nControlPortReadTimeoutMs=151\nScannerPauseMs=7\nWatcherSelectTimeoutMs=26"
                             "\nInotifyLimitFile=/x/max_user_watches\nThumbGeneratorWaitMs=41\nThumbMaxAgeMs=301"
                             "\nThumbMaxQueuedJobs=4\nHelperStopGraceMs=2001\nHelperReceiveTimeoutMs=2002"
                             "\nSharedKeySweepPeriodMs=60001\nGetFileAbortPauseMs=21\nNetworkTimeoutMs=2003\n";
  (void)UseSettings(config);
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);  // the daemon makes its own

  // Comes after SetUp has set the helper path in the environment and before the daemon is made.
  initHelpers(3, "");
  daemon_ = std::make_shared<QNDaemon>();
  // The daemon is registered before it is initialized, so code that runs during the start can
  // already find it by name.
  QNServiceRegistry::RegisterService(kQNDaemonServiceName, daemon_);
  ASSERT_TRUE(daemon_->Initialize((dir_ / "quarnel.conf").string()));
  // The services appear while the test waits, so nothing may be looked up before the wait below is
  // over. The stage alone would not do as its condition: a daemon that is not running reports IDLE
  // too, as the control port tests show. Only together with the thumbnail generator does it mean
  // that the start is complete. On a time-out the message gives the stage text the daemon had
  // reached.
  daemon_->Run();
  // The thumbnail generator is the last service the run loop makes.
  ASSERT_TRUE(qn_test::WaitFor(
      [&] { return daemon_->stage() == QNDaemonStage::IDLE && Service<QNThumbnailService>(QNThumbnailService::kName); },
      20s))
      << daemon_->stage_info();

  // This is the port the service listens on, not just a stored setting, so it also shows that the
  // port was opened.
  EXPECT_EQ(daemon_->service_control()->port(), control_port_);
  EXPECT_EQ(daemon_->service_control()->limits().read_timeout, 151ms);

  const auto scanner = Service<QNScanningService>(QNScanningService::kName);
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(scanner->settings().batch_pause, 7ms);
  const auto roots = scanner->GetRootFolders();
  // Starts as false, so an empty list of roots fails the check as well.
  bool documents = false;
  // Looks for the path among all the roots, because neither its id nor its position matters. It
  // lies under "volume" and not under the "library" folder given as RootFolder, so it is a root of
  // its own.
  for (const auto& [id, path] : roots) documents = documents || path == (dir_ / "volume" / "Documents").string();
  EXPECT_TRUE(documents) << "the Documents root lies on the configured data volume";

  const auto watcher = Service<QNNotificationService>(QNNotificationService::kName);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->settings().select_period, 26ms);
  // Only the stored path is compared; the file need not exist for this check.
  EXPECT_EQ(watcher->settings().watch_limit_file, "/x/max_user_watches");

  const auto thumbnails = Service<QNThumbnailService>(QNThumbnailService::kName);
  ASSERT_NE(thumbnails, nullptr);
  // ThumbGeneratorWaitMs belongs to the generator service, while the other two thumbnail keys are
  // checked on the job stack below.
  EXPECT_EQ(thumbnails->options().refreshWait, 41ms);

  const auto stack = Service<QNThumbStackManager>(kQNThumbStackManagerName);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->options().maxAge, 301ms);
  EXPECT_EQ(stack->options().maxQueuedJobs, 4u);
  // The helper timing reaches the job stack as a nested value. The receive time-out at the end of
  // the test is read from the media info client instead, so both users of the helper keys are
  // covered.
  EXPECT_EQ(stack->options().helperTiming.stopGrace, 2001ms);

  const auto keys = Service<QNSecretKeyManager>(QNSecretKeyManager::kName);
  ASSERT_NE(keys, nullptr);
  // One millisecond more than a full minute, so a rounded or built-in value would not pass for it.
  EXPECT_EQ(keys->sweep_period(), 60001ms);

  const auto connections = Service<QNConnectionManager>(kQNConnectionManagerServiceName);
  ASSERT_NE(connections, nullptr);
  // These two keys end up in different nested parts of the connection settings, protocol and
  // transport, so one check cannot stand for the other.
  EXPECT_EQ(connections->settings().protocol.get_file_abort_pause, 21ms);
  EXPECT_EQ(connections->settings().transport.io_timeout, 2003ms);

  // Helper clients are not services of their own: the registry leads to the manager, and the
  // manager hands out the client by the name of its helper.
  const auto mediaInfo = Service<QNHelperProcessesManager>(kQNHelperProcessesManager)
                             ->RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper);
  ASSERT_NE(mediaInfo, nullptr);
  // Read from the client itself, which shows that the time-out got past the manager to the object
  // that uses it.
  EXPECT_EQ(mediaInfo->timing().receiveTimeout, 2002ms);
}

}  // namespace
