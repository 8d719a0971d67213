/*
 * Writes small configuration, data and model name files into a temporary folder, starts
 * QNPreferences on them and compares what the getters answer and what the log says. Files have to
 * be in place before Init, which reads them, and a log capture has to exist before the start whose
 * warnings it checks. Larger sets of inputs are tables of cases run through parameterized tests,
 * where a field of the case names the test. The temporary configuration keeps the host's own
 * folders and model name out of the results, except where a test checks a built-in default.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/qn_constants.h"
#include "common/qn_process_limit_settings.h"
#include "common/qn_service_registry.h"
#include "daemon/preferences_fixture.h"
#include "daemon/qn_preferences.h"
#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace fs = std::filesystem;

namespace {

using qn_test::PreferencesFixture;
using qn_test::ReadFile;
using qn_test::WriteFile;

// Expected value for paths the settings make absolute; it has to be taken while the working
// directory is the one Init ran in.
std::string Cwd() { return fs::current_path().string(); }

// ------------------------------------------------------------ defaults

class PreferencesDefaults : public PreferencesFixture {};

TEST_F(PreferencesDefaults, FreshStartGivesTheBuiltInValuesAndWritesNothing) {
  const auto prefs = Start();

  EXPECT_EQ(prefs->cws_url(), "");
  EXPECT_EQ(prefs->user_email(), "");
  EXPECT_FALSE(prefs->have_user_credentials());
  EXPECT_EQ(prefs->thumbnail_folder(), "thumbnail/");
  EXPECT_EQ(prefs->mime_types_file(), "mime.types");
  EXPECT_EQ(prefs->mime_mappings_file(), "mime.mappings");
  // This default is made absolute, while the thumbnail folder above stays relative as built in.
  EXPECT_EQ(prefs->default_thumbnail_folder(), Cwd() + "/res");
  EXPECT_EQ(prefs->ssl_certificate_path(), "./quarnel.pem");
  EXPECT_EQ(prefs->database_model_path(), "./quarnel.db");
  EXPECT_EQ(prefs->global_data_file_path(), DataFile().string());
  EXPECT_EQ(prefs->global_prefs_path(), ConfigPath().string());
  EXPECT_EQ(prefs->download_folder_path(), (dir_ / "downloads").string());
  EXPECT_EQ(prefs->cws_client_token(), "");
  EXPECT_EQ(prefs->ssl_certificate_password(), "");
  EXPECT_EQ(prefs->relay_agent_shared_text(), "");
  EXPECT_EQ(prefs->relay_agent_host(), "");
  EXPECT_EQ(prefs->backup_relay_host(), "");

  EXPECT_EQ(prefs->tolvane_uuid(), "");
  EXPECT_EQ(prefs->last_logged_in_user_email(), "");
  EXPECT_EQ(prefs->port_number(), 19500);
  EXPECT_FALSE(prefs->manual_port_forward());
  EXPECT_EQ(prefs->external_ip_check_interval(), 30);
  EXPECT_EQ(prefs->thumbnail_proc_max_cpu(), 50);
  EXPECT_EQ(prefs->metadata_proc_max_cpu(), 50);
  // With ExternalIpCheckPeriodMs at its default of 0, the period comes from the interval: 30
  // becomes 30 minutes.
  EXPECT_EQ(prefs->external_ip_check_period(), std::chrono::minutes(30));

  EXPECT_FALSE(prefs->user_loaded());
  EXPECT_FALSE(prefs->last_loggedin_user().has_value());
  EXPECT_EQ(prefs->current_user_prefs_path(), "");
  EXPECT_EQ(prefs->current_user_database_path(), "");
  // The configuration points ModelNameFile into the temporary folder, where no such file exists,
  // so the answer does not depend on the machine running the test.
  EXPECT_EQ(prefs->pc_type(), kQNPCTypeGenericNAS);

  // The fixture creates the data folder itself, so it must exist but be empty. Nothing creates the
  // users folder, so finding it would mean that the start wrote something.
  EXPECT_TRUE(fs::is_empty(DataFolder()));
  EXPECT_FALSE(fs::exists(UsersFolder()));
}

TEST_F(PreferencesDefaults, ApplicationInfoComesFromTheSystem) {
  // LC_ALL takes precedence over LANG and the other LC_ variables, so the host's language settings
  // cannot change the result. The expected locale is the part before the dot: "C.UTF-8" gives "C".
  ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0);
  const auto prefs = Start();
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(prefs->application_version(), "0.11.8");
  EXPECT_EQ(prefs->system_info(), std::string(names.sysname) + " - " + names.release);
  EXPECT_EQ(prefs->locale(), "C");
}

TEST_F(PreferencesDefaults, DownloadFolderFallsBackWithAWarning) {
  // Written by hand because the fixture's WriteConfig would add a download folder. Start leaves a
  // configuration that already exists as it is.
  WriteFile(ConfigPath(), "UserDataPath=" + UsersFolder().string() + "\n");
  qn_test::LogCapture log;
  const auto prefs = Start();
  EXPECT_EQ(prefs->download_folder_path(), "/nasvol/md0/Quarnel Downloads");
  EXPECT_TRUE(log.Contains("WARN: [")) << log.Text();
  EXPECT_TRUE(
      log.Contains("Preferences: Quarnel download folder not set in preferences, using default "
                   "[/nasvol/md0/Quarnel Downloads]"));
}

// "-f" naming a directory, or nothing at all, falls back to ./quarnel.conf.
class ConfigPathFallback : public PreferencesFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConfigPathFallback, UsesQuarnelConfInTheWorkingDirectory) {
  // The fallback is a path relative to the working directory, so the test moves into the temporary
  // folder. The guard must outlive Init and the checks below.
  const qn_test::ScopedWorkingDirectory inside(dir_.path());
  WriteFile(dir_ / "quarnel.conf", "CwsURL=http://127.0.0.1:1\nQuarnelDownloadFolder=/x\n");
  fs::create_directories(dir_ / "adir");
  // An empty argument is passed on unchanged further down. Joined to the folder it would name the
  // temporary folder itself and only repeat the directory case.
  const std::string arg = GetParam();
  qn_test::LogCapture log;
  // Built directly rather than through Start, which would write a valid configuration and pass its
  // path.
  QNPreferences prefs;
  (void)prefs.Init(arg.empty() ? arg : (dir_ / arg).string());
  EXPECT_TRUE(log.Contains("Global config file not valid, using default paths."));
  EXPECT_EQ(prefs.global_prefs_path(), "./quarnel.conf");
  EXPECT_EQ(prefs.cws_url(), "http://127.0.0.1:1");
  // The fallback file names neither folder, so both are defaults: the users folder is made
  // absolute, the data file path stays relative.
  EXPECT_EQ(prefs.user_prefs_folder_path(), (dir_ / "users").string());
  EXPECT_EQ(prefs.global_data_file_path(), "./quarnel.dat");
}

// Nothing given, a path that is a directory, and a path that does not exist: all three must end at
// the same fallback.
INSTANTIATE_TEST_SUITE_P(Paths, ConfigPathFallback, ::testing::Values("", "adir", "missing.conf"));

// ------------------------------------------------------------ global configuration

TEST_F(PreferencesDefaults, ConfigurationPathsAreExpanded) {
  // "~" is expanded from HOME, so it is pointed into the temporary folder to make the expected
  // paths known.
  const qn_test::ScopedEnvironmentVariable homeVariable("HOME", (dir_ / "home").string());
  WriteConfig(
      "RootFolder=~/music\nRootFolder=/srv/photos\nRootFolder=~/music\n"
      "ThumbnailCacheFolder=./thumbs\nMimeTypesFile=~/mime.types\nSSLCertificateFolder=~/cert\n"
      "DatabaseModelFolder=/opt/model\nDefaultThumbnailFolder=/opt/res\nLockFolder=./run\n");
  const auto prefs = Start();
  const std::string home = (dir_ / "home").string();
  // Repeated RootFolder lines add up in file order and duplicates are kept: ~/music, /srv/photos
  // and ~/music give three entries, the first and last equal.
  EXPECT_EQ(prefs->default_root_folders(), (std::vector<std::string>{home + "/music", "/srv/photos", home + "/music"}));
  EXPECT_EQ(prefs->thumbnail_folder(), Cwd() + "/thumbs");
  EXPECT_EQ(prefs->mime_types_file(), home + "/mime.types");
  // The certificate and model keys name folders, and the settings add the file name: ~/cert
  // becomes <home>/cert/quarnel.pem.
  EXPECT_EQ(prefs->ssl_certificate_path(), home + "/cert/quarnel.pem");
  EXPECT_EQ(prefs->database_model_path(), "/opt/model/quarnel.db");
  EXPECT_EQ(prefs->default_thumbnail_folder(), "/opt/res");
  EXPECT_EQ(prefs->lock_folder(), Cwd() + "/run");
  // Configured root folders are only defaults at this point; they show up in default_root_folders
  // and not in the list of the current user.
  EXPECT_TRUE(prefs->root_folders().empty()) << "no user is loaded yet";
}

TEST_F(PreferencesDefaults, SecretsAreReadButNeverLogged) {
  const std::string token = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string android = "AAAAAAAA-1111-2222-3333-444444444444";
  // The "#" inside the value checks that the parser does not cut it off there as a comment.
  const std::string passphrase = "s3cr#t!";
  // A long value, to show that a line of more than 2 KiB is read whole.
  const std::string shared(2048, 'c');
  WriteConfig("CwsClientToken=" + token + "\nSSLCertificatePassword=" + passphrase +
              "\nRelayAgentSharedText=" + shared + "\nClientTokenAndroid=" + android +
              "\nRelayAgentHost=127.0.0.2\nBackupRelayHost=127.0.0.3\nPassword=clearpw\nEmail=o@example.org\n");
  // Installed before the start, so that lines logged while the configuration is being read are
  // searched too.
  qn_test::LogCapture log;
  const auto prefs = Start();
  EXPECT_EQ(prefs->cws_client_token(), token);
  EXPECT_EQ(prefs->ssl_certificate_password(), passphrase);
  EXPECT_EQ(prefs->relay_agent_shared_text(), shared);
  EXPECT_EQ(prefs->relay_agent_host(), "127.0.0.2");
  EXPECT_EQ(prefs->backup_relay_host(), "127.0.0.3");
  EXPECT_EQ(prefs->client_token(1), token);
  EXPECT_EQ(prefs->client_token(2), android);
  // Type 3 has no token in this configuration and gives an empty string, as do 0 and 10 below, so
  // a caller has to expect an empty token.
  EXPECT_EQ(prefs->client_token(3), "");
  EXPECT_EQ(prefs->client_token(5), token) << "the cloud's type shares the web-API token";
  EXPECT_EQ(prefs->client_token(0), "");
  EXPECT_EQ(prefs->client_token(10), "");
  // This configuration holds both Email and Password; in the fresh-start test, which has neither,
  // the same getter answers false.
  EXPECT_TRUE(prefs->have_user_credentials());
  // Only the secret values are searched for. The relay hosts and the email address are left out,
  // so logging those does not fail the test.
  for (const auto& secret : {token, android, passphrase, shared, std::string("clearpw")}) {
    EXPECT_FALSE(log.Contains(secret)) << "a secret reached the log";
  }
}

// Every fixed value a service takes from the settings: its key, its default
// and a value from the configuration file.
struct TunableCase {
  // The configured value has to differ from the default, otherwise the second check would pass
  // without the key being read.
  QNPreferences::Tunable which;
  const char* key;
  long long defaultValue;
  long long configured;
};

class Tunables : public PreferencesFixture, public ::testing::WithParamInterface<TunableCase> {};

// Starts three times on the same configuration path: without the key, with a valid number and with
// text. Each WriteConfig replaces the whole file, so no value carries over from the step before.
TEST_P(Tunables, DefaultConfiguredAndGarbage) {
  const auto& c = GetParam();
  {
    const auto prefs = Start();
    EXPECT_EQ(prefs->tunable(c.which), c.defaultValue);
  }
  WriteConfig(std::string(c.key) + "=" + std::to_string(c.configured) + "\n");
  {
    const auto prefs = Start();
    EXPECT_EQ(prefs->tunable(c.which), c.configured);
  }
  WriteConfig(std::string(c.key) + "=abc\n");
  // Created only now, so the warning can come from no start but the one with the bad value.
  qn_test::LogCapture log;
  const auto prefs = Start();
  EXPECT_EQ(prefs->tunable(c.which), c.defaultValue);
  EXPECT_TRUE(log.Contains(std::string("Preferences: ") + c.key + " value [abc] is not valid"));
}

using T = QNPreferences::Tunable;
// A row with 0 as its configured value, such as ControlPort, ScannerPauseMs or
// ClientUploadMinRate, shows that zero is taken as a setting and not as "unset". Shifts give sizes
// in bytes: 64 << 10 is 65536. The key doubles as the test name, so it must be unique and hold
// only letters, digits or underscores. A new tunable needs a row here to have its key and default
// checked.
INSTANTIATE_TEST_SUITE_P(
    All, Tunables,
    ::testing::Values(TunableCase{T::kControlPort, "ControlPort", 8888, 0},
                      TunableCase{T::kMaxClientFrameSize, "MaxClientFrameSize", 64 << 20, 4096},
                      TunableCase{T::kThumbMaxQueuedJobs, "ThumbMaxQueuedJobs", 20, 3},
                      TunableCase{T::kCwsConnectTimeout, "CwsConnectTimeoutMs", 15000, 200},
                      TunableCase{T::kCwsTotalTimeout, "CwsTotalTimeoutMs", 60000, 900},
                      TunableCase{T::kControlPortReadTimeout, "ControlPortReadTimeoutMs", 10000, 150},
                      TunableCase{T::kSharedKeySweepPeriod, "SharedKeySweepPeriodMs", 60000, 10},
                      TunableCase{T::kHelperStopGrace, "HelperStopGraceMs", 10000, 100},
                      TunableCase{T::kHelperConnectTimeout, "HelperConnectTimeoutMs", 5000, 50},
                      TunableCase{T::kHelperReceiveTimeout, "HelperReceiveTimeoutMs", 60000, 500},
                      TunableCase{T::kHelperReadyWait, "HelperReadyWaitMs", 10000, 70},
                      TunableCase{T::kHelperRestartBackoffMax, "HelperRestartBackoffMaxMs", 30000, 20},
                      TunableCase{T::kThumbEvictorPeriod, "ThumbEvictorPeriodMs", 3000, 30},
                      TunableCase{T::kThumbProcessingLimit, "ThumbProcessingLimitMs", 55000, 550},
                      TunableCase{T::kThumbMaxAge, "ThumbMaxAgeMs", 30000, 300},
                      TunableCase{T::kThumbGeneratorWait, "ThumbGeneratorWaitMs", 300000, 40},
                      TunableCase{T::kWatcherSelectTimeout, "WatcherSelectTimeoutMs", 5000, 25},
                      TunableCase{T::kScannerPause, "ScannerPauseMs", 500, 0},
                      TunableCase{T::kReachabilityMonitorPeriod, "ReachabilityMonitorPeriodMs", 900000, 90},
                      TunableCase{T::kExternalIpCheckPeriod, "ExternalIpCheckPeriodMs", 0, 60},
                      TunableCase{T::kNetworkTimeout, "NetworkTimeoutMs", 30000, 300},
                      TunableCase{T::kTlsHandshakeTimeout, "TlsHandshakeTimeoutMs", 30000, 310},
                      TunableCase{T::kRelayPortWait, "RelayPortWaitMs", 30000, 320},
                      TunableCase{T::kRelayRefreshInterval, "RelayRefreshIntervalMs", 10000, 100},
                      TunableCase{T::kSelfPingWait, "SelfPingWaitMs", 500, 5},
                      TunableCase{T::kGetFileAbortPause, "GetFileAbortPauseMs", 2000, 20},
                      TunableCase{T::kEndpointPingSpacing, "EndpointPingSpacingMs", 500, 6},
                      TunableCase{T::kUpnpDiscoveryTimeout, "UpnpDiscoveryTimeoutMs", 2500, 250},
                      TunableCase{T::kUpnpExchangeDeadline, "UpnpExchangeDeadlineMs", 60000, 260},
                      TunableCase{T::kUpnpRemovalDeadline, "UpnpRemovalDeadlineMs", 3000, 270},
                      TunableCase{T::kUpnpMaxReplySize, "UpnpMaxReplySize", 1 << 20, 8192},
                      TunableCase{T::kRelayAgentPort, "RelayAgentPort", 23456, 23457},
                      TunableCase{T::kRelayServerPort, "RelayServerPort", 5349, 5350},
                      // The client port against peers that have signed nothing yet.
                      TunableCase{T::kMaxClientRequestSize, "MaxClientRequestSize", 64 << 10, 2048},
                      TunableCase{T::kClientRequestBufferBudget, "ClientRequestBufferBudget", 64 << 20, 70000},
                      TunableCase{T::kClientFirstRequestTimeout, "ClientFirstRequestTimeoutMs", 30000, 410},
                      TunableCase{T::kClientFrameTimeout, "ClientFrameTimeoutMs", 30000, 420},
                      TunableCase{T::kClientUploadIdleTimeout, "ClientUploadIdleTimeoutMs", 60000, 430},
                      TunableCase{T::kMaxClientConnections, "MaxClientConnections", 256, 7},
                      TunableCase{T::kMaxClientConnectionsPerAddress, "MaxClientConnectionsPerAddress", 32, 5},
                      TunableCase{T::kConnectionThreadStackSize, "ConnectionThreadStackSize", 256 << 10, 131072},
                      TunableCase{T::kRelayAgentTimeout, "RelayAgentTimeoutMs", 60000, 440},
                      TunableCase{T::kRelaySetupTimeout, "RelaySetupTimeoutMs", 120000, 450},
                      TunableCase{T::kMaxConcurrentCopies, "MaxConcurrentCopies", 8, 2},
                      TunableCase{T::kMaxUnsignedClientConnections, "MaxUnsignedClientConnections", 128, 9},
                      TunableCase{T::kUnsignedClientDropStart, "UnsignedClientDropStart", 64, 4},
                      TunableCase{T::kClientUploadMinRate, "ClientUploadMinRate", 1024, 0},
                      TunableCase{T::kClientUploadRateWindow, "ClientUploadRateWindowMs", 60000, 440}),
    [](const auto& info) { return std::string(info.param.key); });

struct TextTunableCase {
  QNPreferences::TextTunable which;
  const char* key;
  const char* defaultValue;
  const char* configured;
};

class TextTunables : public PreferencesFixture, public ::testing::WithParamInterface<TextTunableCase> {};

TEST_P(TextTunables, DefaultAndConfigured) {
  const auto& c = GetParam();
  // Read from an object that was never started, because the fixture's configuration sets
  // ModelNameFile itself and would hide that built-in default.
  EXPECT_EQ(QNPreferences().tunable(c.which), c.defaultValue);
  // The line goes after the fixture's own ones. For ModelNameFile the key is then in the file
  // twice, and the check holds only if the last one wins.
  WriteConfig(std::string(c.key) + "=" + c.configured + "\n");
  const auto prefs = Start();
  EXPECT_EQ(prefs->tunable(c.which), c.configured);
}

using X = QNPreferences::TextTunable;
// Configured paths are absolute, so expansion leaves them unchanged and they can be compared as
// written. Two rows have an empty default, which the getter returns as an empty string.
INSTANTIATE_TEST_SUITE_P(
    All, TextTunables,
    ::testing::Values(TextTunableCase{X::kLockFolder, "LockFolder", "/var/run", "/t/run"},
                      TextTunableCase{X::kHelperSocketFolder, "HelperSocketFolder", "/tmp", "/t/sock"},
                      TextTunableCase{X::kDataVolumePath, "DataVolumePath", "/nasvol/md0/", "/t/vol/"},
                      TextTunableCase{X::kModelNameFile, "ModelNameFile", "/etc/modelname", "/t/model"},
                      TextTunableCase{X::kInotifyLimitFile, "InotifyLimitFile", "/proc/sys/fs/inotify/max_user_watches",
                                      "/t/watches"},
                      TextTunableCase{X::kRouteFile, "RouteFile", "/proc/net/route", "/t/route"},
                      TextTunableCase{X::kTlsMinimumVersion, "TlsMinimumVersion", "1.2", "1.3"},
                      TextTunableCase{X::kTlsCaFile, "TlsCaFile", "", "/t/ca.pem"},
                      TextTunableCase{X::kUpnpGatewayUrls, "UpnpGatewayUrls", "", "http://127.0.0.1:5/d.xml"}),
    [](const auto& info) { return std::string(info.param.key); });

// The value is checked against the known versions, not just for its form: 1.3 is accepted in the
// table above, while 1.4 gives the default and a warning.
TEST_F(PreferencesDefaults, UnknownTlsVersionTakesTheDefault) {
  WriteConfig("TlsMinimumVersion=1.4\n");
  qn_test::LogCapture log;
  const auto prefs = Start();
  EXPECT_EQ(prefs->tls_minimum_version(), "1.2");
  EXPECT_TRUE(log.Contains("TlsMinimumVersion value [1.4] is not valid, using default [1.2]"));
}

TEST_F(PreferencesDefaults, ExternalIpCheckPeriodOverridesTheInterval) {
  // The override is in the configuration and the interval in the data file, so both files have to
  // be read for this result.
  WriteConfig("ExternalIpCheckPeriodMs=250\n");
  WriteData("ExternalIpCheckInterval=45\n");
  const auto prefs = Start();
  // The interval getter still reports the stored 45; only the period changes, to 250 ms instead of
  // 45 minutes.
  EXPECT_EQ(prefs->external_ip_check_interval(), 45);
  EXPECT_EQ(prefs->external_ip_check_period(), std::chrono::milliseconds(250));
}

// ------------------------------------------------------------ data file

struct DataCase {
  // One data file and the values expected from it. A case lists all five numbers and flags, so a
  // bad line that disturbs another setting is noticed as well.
  const char* name;
  std::string data;
  int port;
  bool forward;
  int interval;
  int thumbnailCpu;
  int metadataCpu;
  const char* warning;  // expected WARN text, or nullptr for none
};

class DataFileValues : public PreferencesFixture, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataFileValues, NumbersOutsideTheirRangeTakeTheDefault) {
  const auto& c = GetParam();
  WriteData(c.data);
  qn_test::LogCapture log;
  const auto prefs = Start();
  EXPECT_EQ(prefs->port_number(), c.port);
  EXPECT_EQ(prefs->manual_port_forward(), c.forward);
  EXPECT_EQ(prefs->external_ip_check_interval(), c.interval);
  EXPECT_EQ(prefs->thumbnail_proc_max_cpu(), c.thumbnailCpu);
  EXPECT_EQ(prefs->metadata_proc_max_cpu(), c.metadataCpu);
  if (c.warning != nullptr) {
    // The expected warning is a fragment, so a row may give only the part that matters, such as
    // "[61]".
    EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
  } else {
    // Rows without a warning also check that accepted values are not reported, which separates a
    // value that was read from a default that happens to be equal.
    EXPECT_FALSE(log.Contains("is not valid")) << log.Text();
  }
  // A bad value must not cost the user the file: it is still there after the start.
  EXPECT_TRUE(fs::exists(DataFile()));
}

// The rows sit on both sides of each limit: ports 1024 to 65535, intervals 5 to 60, CPU shares 0
// to 100. Digits are read up to the first other character, so "8080abc" gives 8080, while "abc"
// and a number too large for 64 bits give the default. When a key is repeated the last value wins:
// 5 then 60 gives 60. "yes" is matched with its case, so "Yes" stays false. In the crlf row the
// carriage return has to be dropped, or "yes" would not match.
INSTANTIATE_TEST_SUITE_P(
    Table, DataFileValues,
    ::testing::Values(
        DataCase{"none", "", 19500, false, 30, 50, 50, nullptr},
        DataCase{"port_1023", "PortNumber=1023\n", 19500, false, 30, 50, 50, "PortNumber value [1023] is not valid"},
        DataCase{"port_65536", "PortNumber=65536\n", 19500, false, 30, 50, 50, "PortNumber value [65536]"},
        DataCase{"port_1024", "PortNumber=1024\n", 1024, false, 30, 50, 50, nullptr},
        DataCase{"port_65535", "PortNumber=65535\n", 65535, false, 30, 50, 50, nullptr},
        DataCase{"port_abc", "PortNumber=abc\n", 19500, false, 30, 50, 50, "PortNumber value [abc]"},
        DataCase{"port_plus", "PortNumber=+8080\n", 8080, false, 30, 50, 50, nullptr},
        DataCase{"port_huge", "PortNumber=99999999999999999999\n", 19500, false, 30, 50, 50, "PortNumber value"},
        DataCase{"port_leading_digits", "PortNumber=8080abc\n", 8080, false, 30, 50, 50, nullptr},
        DataCase{"port_repeated", "PortNumber=8080\nPortNumber=9090\n", 9090, false, 30, 50, 50, nullptr},
        DataCase{"forward_yes", "EnableManualPortForward=yes\n", 19500, true, 30, 50, 50, nullptr},
        DataCase{"forward_Yes", "EnableManualPortForward=Yes\n", 19500, false, 30, 50, 50, nullptr},
        DataCase{"interval_4", "ExternalIpCheckInterval=4\n", 19500, false, 30, 50, 50,
                 "ExternalIpCheckInterval value [4]"},
        DataCase{"interval_5_and_60", "ExternalIpCheckInterval=5\nExternalIpCheckInterval=60\n", 19500, false, 60, 50,
                 50, nullptr},
        DataCase{"interval_61", "ExternalIpCheckInterval=61\n", 19500, false, 30, 50, 50, "[61]"},
        DataCase{"cpu_minus_1", "ThumbnailProcessMaxCPU=-1\n", 19500, false, 30, 50, 50,
                 "ThumbnailProcessMaxCPU value [-1]"},
        DataCase{"cpu_0_and_100", "ThumbnailProcessMaxCPU=0\nMetadataProcessMaxCPU=100\n", 19500, false, 30, 0, 100,
                 nullptr},
        DataCase{"cpu_101", "MetadataProcessMaxCPU=101\n", 19500, false, 30, 50, 50, "MetadataProcessMaxCPU value"},
        DataCase{"cpu_20_70", "MetadataProcessMaxCPU=20\nThumbnailProcessMaxCPU=70\n", 19500, false, 30, 70, 20,
                 nullptr},
        DataCase{"crlf",
                 "TolvaneUUID=U\r\nPortNumber=8080\r\nEnableManualPortForward=yes\r\nExternalIpCheckInterval=10\r\n"
                 "ThumbnailProcessMaxCPU=10\r\nMetadataProcessMaxCPU=20\r\n",
                 8080, true, 10, 10, 20, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesDefaults, DirectoryInPlaceOfTheDataFileGivesDefaults) {
  // create_directories makes a folder under the data file's own name, so the path exists but
  // cannot be read as a file.
  fs::create_directories(DataFile());
  qn_test::LogCapture log;
  // Built directly because Start drops the result of Init, and the false it returns here is part
  // of what is checked. The configuration may follow the constructor, as it is read in Init.
  QNPreferences prefs;
  WriteConfig();
  EXPECT_FALSE(prefs.Init(ConfigPath().string()));
  EXPECT_EQ(prefs.port_number(), 19500);
  EXPECT_TRUE(log.Contains("is a directory, using defaults"));
}

// The data file's "LocalIP", even empty or absent, replaces the configuration's.
struct LocalIpCase {
  // Gives the test its name, so it must be unique within the table.
  const char* name;
  const char* data;  // nullptr: no data file
  const char* expected;
};

class LocalIpPrecedence : public PreferencesFixture, public ::testing::WithParamInterface<LocalIpCase> {};

TEST_P(LocalIpPrecedence, DataFileWins) {
  const auto& c = GetParam();
  WriteConfig("LocalIP=10.0.0.5\n");
  // With nullptr only the folder exists at the start, which is a different case from a data file
  // that lacks the key.
  if (c.data != nullptr) WriteData(c.data);
  const auto prefs = Start();
  EXPECT_EQ(prefs->local_ip_address(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalIpPrecedence,
                         ::testing::Values(LocalIpCase{"set", "LocalIP=192.168.1.9\n", "192.168.1.9"},
                                           LocalIpCase{"empty", "LocalIP=\nTolvaneUUID=U\n", ""},
                                           LocalIpCase{"absent", "TolvaneUUID=U\n", ""},
                                           LocalIpCase{"no_data_file", nullptr, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The CPU limiter of the common library knows the settings only by this base.
TEST_F(PreferencesDefaults, RegisteredSettingsServeTheCpuLimiter) {
  // Both values differ from the default of 50, and 0 checks that a limit of zero gets through the
  // base class unchanged.
  WriteData("ThumbnailProcessMaxCPU=70\nMetadataProcessMaxCPU=0\n");
  // The registry shares ownership, so the unique_ptr from Start is turned into a shared_ptr before
  // it is registered.
  std::shared_ptr<QNPreferences> prefs = Start();
  QNServiceRegistry::RegisterService(kQNPreferencesServiceName, prefs);
  // Looked up as a plain QNService and then cast across to the limits interface. The cast gives
  // nullptr if QNPreferences stops deriving from it, which the assertion below reports.
  const auto limits = std::dynamic_pointer_cast<QNProcessLimitSettings>(
      QNServiceRegistry::RetriveService<QNService>(kQNPreferencesServiceName));
  // Removed before the assertion, because a failed ASSERT leaves the test at once and the service
  // would stay registered for the tests after it. The shared pointers keep the object alive for
  // the checks.
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  ASSERT_NE(limits, nullptr);
  EXPECT_EQ(limits->thumbnail_proc_max_cpu(), 70);
  EXPECT_EQ(limits->metadata_proc_max_cpu(), 0);
}

// ------------------------------------------------------------ platform type

struct ModelCase {
  const char* name;
  const char* content;  // nullptr: no model name file
  // The number pc_type() must return, written out rather than taken from the constants, so
  // renumbering them fails the test.
  int pcType;
  const char* debugLine;
};

class PlatformType : public PreferencesFixture, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(PlatformType, ComesFromTheModelNameFile) {
  const auto& c = GetParam();
  // The file has to exist before the start, since the type is found while the settings load. With
  // nullptr none is written and the missing-file path is taken.
  if (c.content != nullptr) WriteFile(ModelNameFile(), c.content);
  qn_test::LogCapture log;
  const auto prefs = Start();
  EXPECT_EQ(prefs->pc_type(), c.pcType);
  // The log line tells apart the three ways to end at type 9: no valid marker, an unknown model
  // and no file.
  EXPECT_TRUE(log.Contains(c.debugLine)) << log.Text();
}

// Case does not matter, and a missing final newline does no harm. With two models in the file, 710
// is found before 725. Lines are joined before the search: "MB", "X72" and "5" make MBX725, type
// 8, where looking at single lines would find nothing. A number without the MBX prefix is not
// enough, so "720" alone gives the generic type 9.
INSTANTIATE_TEST_SUITE_P(
    Table, PlatformType,
    ::testing::Values(ModelCase{"mbx710", "MBX710\n", 3, "Found model 710 [3]"},
                      ModelCase{"lower_case_725", "mbx725\n", 8, "Found model 725 [8]"},
                      ModelCase{"both", "MBX710 MBX725\n", 3, "Found model 710 [3]"},
                      ModelCase{"mbx720", "MBX720", 7, "Found model 720 [7]"},
                      ModelCase{"lines_joined", "MB\nX72\n5\n", 8, "Found model 725 [8]"},
                      ModelCase{"no_mbx", "720\n", 9,
                                "Model name file doesn't look valid, defaulting to generic NAS [9]"},
                      ModelCase{"unknown_model", "MBX999\n", 9, "Found unknown model, defaulting to generic NAS [9]"},
                      ModelCase{"missing", nullptr, 9, "Model name file not opened, defaulting to generic NAS [9]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
