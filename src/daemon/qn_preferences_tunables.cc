// The tunables of QNPreferences: the fixed ports, paths, limits and periods
// that its services take from the settings, with their ranges, and the
// defaults they read from the services' own settings structs.

#include <chrono>
#include <iterator>

#include "common/qn_constants.h"
#include "common/qn_lock.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_networking_constants.h"
#include "common/qn_preference_file_parser.h"
#include "common/qn_preference_keys.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_utils.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_secretkey_manager.h"
#include "daemon/qn_service_settings.h"
#include "net/qn_port_mapper_settings.h"
#include "net/qn_relay_server_connection_handler.h"
#include "protocol/qn_download_settings.h"

using Keys = QNPreferenceKeys;

namespace {

// The unit is one millisecond, so kMinute is 60,000 and kDay is 86,400,000, the upper limit of the
// duration rows below.
constexpr long long kSecond = 1000;
constexpr long long kMinute = 60 * kSecond;
constexpr long long kDay = 24 * 60 * kMinute;

// Coarser durations such as seconds convert implicitly, so 2 s gives 2000. A finer one such as
// microseconds does not compile without a cast, which prevents silent rounding.
constexpr long long Ms(std::chrono::milliseconds duration) { return duration.count(); }

// A numeric tunable: its key, its default and the range a configured value
// must lie in. Durations are milliseconds.
struct NumberSetting {
  // Holds the address of the key, not a copy, so building the table does not depend on the key
  // strings of another source file being initialised already. They are read only when ReadTunables
  // runs.
  const std::string* key;
  // Returned as it is when the setting is empty or rejected, without a check against the range, so
  // a new row needs a default that lies inside its own limits.
  long long defaultValue;
  // Both limits are inclusive. A lowest of 0 lets a setting be configured as zero, while 1 rules
  // that out.
  long long lowest;
  long long highest;
};

// The services' own defaults: each is written once, in the service's
// settings struct, and the table below reads it from there.
const QNHelperProcessTiming kHelperDefaults;
// These objects have to stay above the tables: within one source file, variables initialised at
// run time are set up in order of definition, and the rows copy values out of them.
const QNThumbStackManager::Options kThumbStackDefaults;
const QNThumbnailService::Options kThumbnailDefaults;
const QNScanningService::Settings kScannerDefaults;
const QNNotificationService::Settings kWatcherDefaults;
// Feeds both tables: sizes, timeouts and connection limits go to the numbers, the minimum TLS
// version and the CA file to the texts.
const QNTransportSettings kTransportDefaults;
const QNProtocolSettings kProtocolDefaults;
const QNServiceControl::Limits kControlPortDefaults;
const QNRequestSettings kCloudRequestDefaults;
const QNPortMapperSettings kPortMapperDefaults;
const QNRelayServerConnectionSettings kRelayDefaults;
const QNConnectionSettings kConnectionDefaults;
const QNDownloadSettings kDownloadDefaults;

// Every fixed port, limit and period a service takes from the settings.
// Order: QNPreferences::Tunable.
const NumberSetting kNumberSettings[] = {
    {&Keys::kControlPort, kServiceControlListenPort, 0, 65535},
    {&Keys::kMaxClientFrameSize, static_cast<long long>(kTransportDefaults.max_frame_size), 1024, 1LL << 30},
    {&Keys::kThumbMaxQueuedJobs, kThumbStackDefaults.maxQueuedJobs, 1, 100000},
    {&Keys::kCwsConnectTimeout, Ms(kCloudRequestDefaults.connect_timeout()), 1, kDay},
    {&Keys::kCwsTotalTimeout, Ms(kCloudRequestDefaults.total_timeout()), 1, kDay},
    {&Keys::kControlPortReadTimeout, Ms(kControlPortDefaults.read_timeout), 1, kDay},
    {&Keys::kSharedKeySweepPeriod, Ms(QNSecretKeyManager::kDefaultSweepPeriod), 1, kDay},
    {&Keys::kHelperStopGrace, Ms(kHelperDefaults.stopGrace), 0, kDay},
    {&Keys::kHelperConnectTimeout, Ms(kHelperDefaults.connectTimeout), 1, kDay},
    {&Keys::kHelperReceiveTimeout, Ms(kHelperDefaults.receiveTimeout), 1, kDay},
    {&Keys::kHelperReadyWait, Ms(kHelperDefaults.readyWait), 1, kDay},
    {&Keys::kHelperRestartBackoffMax, Ms(kHelperDefaults.restartBackoffCap), 0, kDay},
    {&Keys::kThumbEvictorPeriod, Ms(kThumbStackDefaults.evictorPeriod), 1, kDay},
    {&Keys::kThumbProcessingLimit, Ms(kThumbStackDefaults.maxProcessingTime), 1, kDay},
    {&Keys::kThumbMaxAge, Ms(kThumbStackDefaults.maxAge), 1, kDay},
    {&Keys::kThumbGeneratorWait, Ms(kThumbnailDefaults.refreshWait), 1, kDay},
    {&Keys::kWatcherSelectTimeout, Ms(kWatcherDefaults.select_period), 1, kDay},
    {&Keys::kScannerPause, Ms(kScannerDefaults.batch_pause), 0, kDay},
    {&Keys::kReachabilityMonitorPeriod, Ms(kConnectionDefaults.reachability_period), 1, kDay},
    // 0: the interval setting (in minutes) decides.
    {&Keys::kExternalIpCheckPeriod, 0, 0, kDay},
    {&Keys::kNetworkTimeout, Ms(kTransportDefaults.io_timeout), 1, kDay},
    {&Keys::kTlsHandshakeTimeout, Ms(kTransportDefaults.handshake_timeout), 1, kDay},
    {&Keys::kRelayPortWait, Ms(kRelayDefaults.port_wait), 1, kDay},
    {&Keys::kRelayRefreshInterval, Ms(kRelayDefaults.refresh_interval), 1, kDay},
    {&Keys::kSelfPingWait, Ms(kConnectionDefaults.self_ping_wait), 0, kDay},
    {&Keys::kGetFileAbortPause, Ms(kProtocolDefaults.get_file_abort_pause), 0, kDay},
    {&Keys::kEndpointPingSpacing, Ms(kDownloadDefaults.ping_spacing), 0, kDay},
    {&Keys::kUpnpDiscoveryTimeout, Ms(kPortMapperDefaults.discovery_timeout), 1, kDay},
    {&Keys::kUpnpExchangeDeadline, Ms(kPortMapperDefaults.exchange_deadline), 1, kDay},
    {&Keys::kUpnpRemovalDeadline, Ms(kPortMapperDefaults.removal_deadline), 1, kDay},
    {&Keys::kUpnpMaxReplySize, static_cast<long long>(kPortMapperDefaults.max_reply_size), 4096, 1LL << 30},
    {&Keys::kRelayAgentPort, kConnectionDefaults.relay_agent_port, 1, 65535},
    {&Keys::kRelayServerPort, kConnectionDefaults.relay_server_port, 1, 65535},
    // The client port against peers that have signed nothing yet.
    {&Keys::kMaxClientRequestSize, static_cast<long long>(kTransportDefaults.max_request_size), 1024, 1LL << 30},
    {&Keys::kClientRequestBufferBudget, static_cast<long long>(kTransportDefaults.request_buffer_budget), 4096,
     1LL << 40},
    {&Keys::kClientFirstRequestTimeout, Ms(kTransportDefaults.first_request_timeout), 1, kDay},
    {&Keys::kClientFrameTimeout, Ms(kTransportDefaults.frame_timeout), 1, kDay},
    {&Keys::kClientUploadIdleTimeout, Ms(kTransportDefaults.upload_idle_timeout), 1, kDay},
    {&Keys::kMaxClientConnections, kTransportDefaults.max_client_connections, 1, 1000000},
    {&Keys::kMaxClientConnectionsPerAddress, kTransportDefaults.max_connections_per_address, 1, 1000000},
    {&Keys::kConnectionThreadStackSize, static_cast<long long>(kTransportDefaults.thread_stack_size), 64 * 1024,
     1LL << 30},
    // The relay set-up's deadlines.
    {&Keys::kRelayAgentTimeout, Ms(kConnectionDefaults.agent.dialogue_timeout), 1, kDay},
    {&Keys::kRelaySetupTimeout, Ms(kConnectionDefaults.relay_setup_timeout), 1, kDay},
    {&Keys::kMaxConcurrentCopies, kDownloadDefaults.max_copies, 1, 100000},
    {&Keys::kMaxUnsignedClientConnections, kTransportDefaults.max_unsigned_connections, 1, 1000000},
    {&Keys::kUnsignedClientDropStart, kTransportDefaults.unsigned_drop_start, 1, 1000000},
    {&Keys::kClientUploadMinRate, static_cast<long long>(kTransportDefaults.upload_min_rate), 0, 1LL << 30},
    {&Keys::kClientUploadRateWindow, Ms(kTransportDefaults.upload_rate_window), 1, kDay},
};
// Catches a missing or surplus row, but not two swapped ones. A new tunable needs its enumerator
// and its row at the same position, or getters would return another setting's value.
static_assert(std::size(kNumberSettings) == static_cast<std::size_t>(QNPreferences::Tunable::kCount));

// A text tunable: its key, its default and whether it names a path (expanded
// like the other path settings).
struct TextSetting {
  // As in NumberSetting, an address that is followed only when the settings are read.
  const std::string* key;
  std::string defaultValue;
  // False for the TLS version and the gateway URLs, whose text must reach its reader without path
  // expansion.
  bool isPath;
};

// Order: QNPreferences::TextTunable.
const TextSetting kTextSettings[] = {
    {&Keys::kLockFolder, kQNDefaultLockFolder, true},
    {&Keys::kHelperSocketFolder, QNProcessHelperSocket::kQNDefaultHelperSocketFolder, true},
    {&Keys::kDataVolumePath, kDefaultRootFolderPath, true},
    {&Keys::kModelNameFile, QNPreferences::kQNModelNameFilePath, true},
    {&Keys::kInotifyLimitFile, kWatcherDefaults.watch_limit_file, true},
    {&Keys::kRouteFile, kPortMapperDefaults.route_file, true},
    {&Keys::kTlsMinimumVersion, QNTlsVersionText(kTransportDefaults.min_tls_version), false},
    {&Keys::kTlsCaFile, kTransportDefaults.ca_file, true},
    {&Keys::kUpnpGatewayUrls, "", false},
};
// Checks the count only; the order of the rows must still be kept equal to the enumerators by
// hand.
static_assert(std::size(kTextSettings) == static_cast<std::size_t>(QNPreferences::TextTunable::kCount));

}  // namespace

// Gives the configured number if it lies within the limits, otherwise the default. With the
// control port's limits of 0 to 65535, "8080" gives 8080, while "70000" is logged and replaced by
// the default; it is not clamped to 65535.
long long QNPreferences::RangedSetting(const std::string& key, const std::string& text, long long defaultValue,
                                       long long lowest, long long highest) {
  // An unset value is normal, so it takes the default without the WARN below.
  if (text.empty()) {
    return defaultValue;
  }
  const auto number = LeadingNumber(text);
  // The optional is tested first, since text without a number has no value to compare.
  if (number && *number >= lowest && *number <= highest) {
    return *number;
  }
  QN_LOG_WARN("Preferences: " << key << " value [" << QNLogText(text) << "] is not valid, using default ["
                              << defaultValue << "]");
  return defaultValue;
}

// Builds a complete set without touching any field, so it needs no lock.
// loadGlobalPreferencesLocked calls it before taking mutex_ and then moves the result into
// tunables_ as a whole.
QNPreferences::TunableValues QNPreferences::ReadTunables(const QNPreferenceFileParser& parser) {
  TunableValues values;
  // The index i is at once the enumerator's value, the table row and the slot in the array, which
  // is what lets tunable find a value by a plain cast.
  for (std::size_t i = 0; i < values.numbers.size(); ++i) {
    const NumberSetting& setting = kNumberSettings[i];
    values.numbers[i] =
        RangedSetting(*setting.key, parser.value(*setting.key), setting.defaultValue, setting.lowest, setting.highest);
  }
  for (std::size_t i = 0; i < values.texts.size(); ++i) {
    const TextSetting& setting = kTextSettings[i];
    values.texts[i] = parser.value(*setting.key, setting.defaultValue);
    // Runs after the default has been applied, so default paths are expanded in the same way as
    // configured ones.
    if (setting.isPath) values.texts[i] = expand_path(values.texts[i]);
  }
  // A reference into the array, so the fallback below replaces the stored text directly.
  std::string& tlsVersion = values.texts[static_cast<std::size_t>(TextTunable::kTlsMinimumVersion)];
  // A result of 0 is taken as an unknown version. The other texts are not checked here, so a wrong
  // path shows only when a service uses it.
  if (QNTlsVersionFromText(tlsVersion) == 0) {
    const std::string& fallback = kTextSettings[static_cast<std::size_t>(TextTunable::kTlsMinimumVersion)].defaultValue;
    QN_LOG_WARN("Preferences: " << Keys::kTlsMinimumVersion << " value [" << QNLogText(tlsVersion)
                                << "] is not valid, using default [" << fallback << "]");
    tlsVersion = fallback;
  }
  return values;
}

// Locks for a single value. Two calls in a row can fall on either side of a reload, so values
// fetched separately may come from different loads.
long long QNPreferences::tunable(Tunable which) const {
  QNMutexLock lock(mutex_);
  return tunables_.numbers[static_cast<std::size_t>(which)];
}

// Returns a copy made under the lock; a reference into tunables_ could change or dangle once the
// lock is released and a load replaces the texts.
std::string QNPreferences::tunable(TextTunable which) const {
  QNMutexLock lock(mutex_);
  return tunables_.texts[static_cast<std::size_t>(which)];
}

// Takes the stored number as milliseconds, so 60000 becomes one minute. The type does not stop a
// caller from passing a size or a port, so it should be used for duration rows only.
std::chrono::milliseconds QNPreferences::Duration(Tunable which) const {
  return std::chrono::milliseconds(tunable(which));
}

// Configured values reach at most 65535, so the cast to int loses nothing. Unlike the two relay
// ports, this one may be set to 0.
int QNPreferences::control_port() const { return static_cast<int>(tunable(Tunable::kControlPort)); }

// The configured range starts at 1, so a setting of 0 is rejected and gives the default port.
int QNPreferences::relay_agent_port() const { return static_cast<int>(tunable(Tunable::kRelayAgentPort)); }

int QNPreferences::relay_server_port() const { return static_cast<int>(tunable(Tunable::kRelayServerPort)); }

// The configured range is 1024 to 1,073,741,824 bytes, so the change to an unsigned type cannot
// meet a negative number.
std::size_t QNPreferences::max_client_frame_size() const {
  return static_cast<std::size_t>(tunable(Tunable::kMaxClientFrameSize));
}

// A configured limit lies between 1 and 100000; 0 is not accepted as a way to mean unlimited or to
// switch the queue off.
int QNPreferences::thumb_max_queued_jobs() const { return static_cast<int>(tunable(Tunable::kThumbMaxQueuedJobs)); }

// The path was expanded when the settings were loaded, so callers get it ready for use, as with
// the other path getters here.
std::string QNPreferences::lock_folder() const { return tunable(TextTunable::kLockFolder); }

std::string QNPreferences::data_volume_path() const { return tunable(TextTunable::kDataVolumePath); }

std::string QNPreferences::model_name_file() const { return tunable(TextTunable::kModelNameFile); }

std::string QNPreferences::inotify_limit_file() const { return tunable(TextTunable::kInotifyLimitFile); }

std::string QNPreferences::route_file() const { return tunable(TextTunable::kRouteFile); }

// Passed on as configured, without a check. The default is empty, so callers must expect empty
// text.
std::string QNPreferences::upnp_gateway_urls() const { return tunable(TextTunable::kUpnpGatewayUrls); }

// Either a text that QNTlsVersionFromText recognised or the transport's default, because
// ReadTunables replaces anything else.
std::string QNPreferences::tls_minimum_version() const { return tunable(TextTunable::kTlsMinimumVersion); }

std::string QNPreferences::tls_ca_file() const { return tunable(TextTunable::kTlsCaFile); }

// A configured time lies between 1 ms and one day; 0 is rejected and cannot be used to switch the
// timeout off.
std::chrono::milliseconds QNPreferences::cws_connect_timeout() const { return Duration(Tunable::kCwsConnectTimeout); }

std::chrono::milliseconds QNPreferences::cws_total_timeout() const { return Duration(Tunable::kCwsTotalTimeout); }

std::chrono::milliseconds QNPreferences::control_port_read_timeout() const {
  return Duration(Tunable::kControlPortReadTimeout);
}

std::chrono::milliseconds QNPreferences::shared_key_sweep_period() const {
  return Duration(Tunable::kSharedKeySweepPeriod);
}

// May be configured as 0, so callers must cope with having no grace time at all.
std::chrono::milliseconds QNPreferences::helper_stop_grace() const { return Duration(Tunable::kHelperStopGrace); }

std::chrono::milliseconds QNPreferences::helper_connect_timeout() const {
  return Duration(Tunable::kHelperConnectTimeout);
}

std::chrono::milliseconds QNPreferences::helper_receive_timeout() const {
  return Duration(Tunable::kHelperReceiveTimeout);
}

std::chrono::milliseconds QNPreferences::helper_ready_wait() const { return Duration(Tunable::kHelperReadyWait); }

// Zero is an accepted setting here too, which makes the longest backoff no wait.
std::chrono::milliseconds QNPreferences::helper_restart_backoff_max() const {
  return Duration(Tunable::kHelperRestartBackoffMax);
}

std::chrono::milliseconds QNPreferences::thumb_evictor_period() const { return Duration(Tunable::kThumbEvictorPeriod); }

std::chrono::milliseconds QNPreferences::thumb_processing_limit() const {
  return Duration(Tunable::kThumbProcessingLimit);
}

std::chrono::milliseconds QNPreferences::thumb_max_age() const { return Duration(Tunable::kThumbMaxAge); }

std::chrono::milliseconds QNPreferences::thumb_generator_wait() const { return Duration(Tunable::kThumbGeneratorWait); }

std::chrono::milliseconds QNPreferences::watcher_select_timeout() const {
  return Duration(Tunable::kWatcherSelectTimeout);
}

// Accepts 0, meaning no pause between batches.
std::chrono::milliseconds QNPreferences::scanner_pause() const { return Duration(Tunable::kScannerPause); }

std::chrono::milliseconds QNPreferences::reachability_monitor_period() const {
  return Duration(Tunable::kReachabilityMonitorPeriod);
}

std::chrono::milliseconds QNPreferences::external_ip_check_period() const {
  const auto period = Duration(Tunable::kExternalIpCheckPeriod);
  if (period.count() > 0) return period;
  return std::chrono::minutes(external_ip_check_interval());
}

std::chrono::milliseconds QNPreferences::network_timeout() const { return Duration(Tunable::kNetworkTimeout); }

std::chrono::milliseconds QNPreferences::tls_handshake_timeout() const {
  return Duration(Tunable::kTlsHandshakeTimeout);
}

std::chrono::milliseconds QNPreferences::relay_port_wait() const { return Duration(Tunable::kRelayPortWait); }

std::chrono::milliseconds QNPreferences::relay_refresh_interval() const {
  return Duration(Tunable::kRelayRefreshInterval);
}

std::chrono::milliseconds QNPreferences::relay_agent_timeout() const { return Duration(Tunable::kRelayAgentTimeout); }

std::chrono::milliseconds QNPreferences::relay_setup_timeout() const { return Duration(Tunable::kRelaySetupTimeout); }

// May be 0, as may the next two durations, so a caller must not take a positive wait for granted.
std::chrono::milliseconds QNPreferences::self_ping_wait() const { return Duration(Tunable::kSelfPingWait); }

std::chrono::milliseconds QNPreferences::get_file_abort_pause() const { return Duration(Tunable::kGetFileAbortPause); }

std::chrono::milliseconds QNPreferences::endpoint_ping_spacing() const {
  return Duration(Tunable::kEndpointPingSpacing);
}

std::chrono::milliseconds QNPreferences::upnp_discovery_timeout() const {
  return Duration(Tunable::kUpnpDiscoveryTimeout);
}

std::chrono::milliseconds QNPreferences::upnp_exchange_deadline() const {
  return Duration(Tunable::kUpnpExchangeDeadline);
}

std::chrono::milliseconds QNPreferences::upnp_removal_deadline() const {
  return Duration(Tunable::kUpnpRemovalDeadline);
}

// The lower limit of 4096 bytes is higher than that of the client sizes, so a smaller setting
// falls back to the port mapper's default.
std::size_t QNPreferences::upnp_max_reply_size() const {
  return static_cast<std::size_t>(tunable(Tunable::kUpnpMaxReplySize));
}

// Has its own row apart from max_client_frame_size with the same limits, and nothing compares the
// two, so a configuration can make either one the larger.
std::size_t QNPreferences::max_client_request_size() const {
  return static_cast<std::size_t>(tunable(Tunable::kMaxClientRequestSize));
}

// The upper limit is 1LL << 40, or 1,099,511,627,776 bytes, which only a 64-bit size_t can hold.
std::size_t QNPreferences::client_request_buffer_budget() const {
  return static_cast<std::size_t>(tunable(Tunable::kClientRequestBufferBudget));
}

std::chrono::milliseconds QNPreferences::client_first_request_timeout() const {
  return Duration(Tunable::kClientFirstRequestTimeout);
}

std::chrono::milliseconds QNPreferences::client_frame_timeout() const { return Duration(Tunable::kClientFrameTimeout); }

std::chrono::milliseconds QNPreferences::client_upload_idle_timeout() const {
  return Duration(Tunable::kClientUploadIdleTimeout);
}

// Configured values run from 1 to 1,000,000, which fits unsigned without loss.
unsigned QNPreferences::max_client_connections() const {
  return static_cast<unsigned>(tunable(Tunable::kMaxClientConnections));
}

// Checked against its own limits only, so it can be set higher than the total of
// max_client_connections.
unsigned QNPreferences::max_client_connections_per_address() const {
  return static_cast<unsigned>(tunable(Tunable::kMaxClientConnectionsPerAddress));
}

// The lowest accepted setting is 64 * 1024, so 65,536 bytes. Smaller numbers are not rounded up
// but replaced by the default.
std::size_t QNPreferences::connection_thread_stack_size() const {
  return static_cast<std::size_t>(tunable(Tunable::kConnectionThreadStackSize));
}

unsigned QNPreferences::max_concurrent_copies() const {
  return static_cast<unsigned>(tunable(Tunable::kMaxConcurrentCopies));
}

// Independent of max_client_connections as far as the loading goes: each value is checked alone.
unsigned QNPreferences::max_unsigned_client_connections() const {
  return static_cast<unsigned>(tunable(Tunable::kMaxUnsignedClientConnections));
}

// No rule here keeps this below max_unsigned_client_connections, so code that works with the gap
// between the two must allow for zero or a negative difference. Both getters return unsigned,
// where a negative difference would wrap round.
unsigned QNPreferences::unsigned_client_drop_start() const {
  return static_cast<unsigned>(tunable(Tunable::kUnsignedClientDropStart));
}

// The configured range starts at 0, so the cast to an unsigned type is exact and a caller can be
// handed a rate of zero.
std::uint64_t QNPreferences::client_upload_min_rate() const {
  return static_cast<std::uint64_t>(tunable(Tunable::kClientUploadMinRate));
}

// A configured window is at least 1 ms, so no setting can make it zero. It is locked and read
// apart from the rate, so a reload between the two calls can pair an old rate with a new window.
std::chrono::milliseconds QNPreferences::client_upload_rate_window() const {
  return Duration(Tunable::kClientUploadRateWindow);
}
