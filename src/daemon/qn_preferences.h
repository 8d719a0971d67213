#pragma once
// QNPreferences: every setting of the daemon and the owner of its settings
// files: the global configuration file (read only), the global data file
// "quarnel.dat" (machine values) and the current user's "user.conf" (account
// fields, library version, root folders). Registered as "QNPreferences" and
// kept until the process ends.
//
// Threads: filled by the start-up thread (Init); changed by the run loop
// (log-on), the control port (port, name, root folders, log-in, log-out) and
// the connection manager (uuid, saving at stop); read from every thread.
//
// Guarantees:
// - Every accessor returns a copy taken under `mutex_`, so no reader sees a
//   value half written.
// - Changes are serialised by `update_mutex_`, which is held across the
//   rewrite of a file but never while a reader waits: readers only take
//   `mutex_`, and only for the time of a copy. Each rewrite writes the state
//   of the moment it runs, so the last change always reaches the file.
// - A file is rewritten through a temporary file in its own folder (written,
//   fsynced, renamed over the old one): a crash or a full disk leaves the old
//   file or the new one, never a mix. A failed write is one WARN line and the
//   values stay in memory for the next rewrite. Nothing throws out.
// - No value holding a line feed is stored or written, and an e-mail that is
//   empty, ".", "..", or holds "/" or NUL never becomes a folder name.
// - Secrets (tokens, pass phrases, passwords, digests, session ids) are never
//   written to a log line.
//
// Lock order: `connection_mutex_`, then `update_mutex_`, then `mutex_`. A
// caller may hold a lock of its own while it calls in (so the account manager
// can hold its lock across UserLoggedin and UserLoggedOut, making its record
// and the settings' current user change as one unit); QNPreferences never
// calls another component while it holds `update_mutex_` or `mutex_`.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_preference_file_parser.h"
#include "common/qn_process_limit_settings.h"
#include "common/qn_service.h"
#include "daemon/qn_user.h"

// The platform type sent to the cloud as "pctype".
enum QNPCType { kQNPCTypeMBX710 = 3, kQNPCTypeMBX720 = 7, kQNPCTypeMBX725 = 8, kQNPCTypeGenericNAS = 9 };

class QNPreferences : public QNService, public QNProcessLimitSettings {
 public:
  static inline const std::string kQNDefaultGlobalPrefsFilename = "quarnel.conf";
  static inline const std::string kQNDefaultGlobalPrefsFolderPath = "./";
  static inline const std::string kQNDefaultUserPrefsFilename = "user.conf";
  static inline const std::string kQNDefaultUserPrefsFolderPath = "./users";
  static inline const std::string kQNDefaultGlobalDataFilename = "quarnel.dat";
  static inline const std::string kQNDefaultGlobalDataFolder = ".";
  static inline const std::string kQNDefaultDatabaseFilename = "quarnel.db";
  static inline const std::string kQNDefaultDatabaseModelFolder = ".";
  static inline const std::string kQNCertificateFilename = "quarnel.pem";
  static inline const std::string kQNDefaultSSLCertificateFolder = ".";
  static inline const std::string kQNDefaultMimeTypesFile = "mime.types";
  static inline const std::string kQNDefaultMimeMappingsFile = "mime.mappings";
  static inline const std::string kQNDefaultThumbnailFolderPath = "thumbnail/";
  static inline const std::string kQNDefaultUnknownThumbailsFolder = "./res";
  static inline const std::string kQNDefaultQuarnelDownloadFolder = "/nasvol/md0/Quarnel Downloads";
  static inline const std::string kQNModelNameFilePath = "/etc/modelname";

  QNPreferences();
  ~QNPreferences() override;
  QNPreferences(QNPreferences&&) = delete;
  QNPreferences& operator=(QNPreferences&&) = delete;

  // --- Life cycle ---

  // Application info, file paths (configPath is the "-f" value, may be
  // empty), then the files. beforeUserFile, when given, runs once the global
  // files are read and before the last user's file is, with none of the
  // locks that guard the values held (the daemon renames the user folders
  // there). True only when every file read was read whole and held no
  // invalid line; the daemon goes on either way.
  bool Init(const std::string& configPath, const std::function<void()>& beforeUserFile = {});

  // Makes a newly logged-in user current: saves the previous user's file,
  // reads this user's file, stores the user and rewrites both files. False,
  // changing nothing, for an e-mail that cannot be a folder name or a field
  // holding a line feed.
  bool UserLoggedin(const QNUser& user);
  // While a user is loaded: saves the user's file, forgets the user, empties
  // the last user and rewrites the global data file.
  void UserLoggedOut();

  // Empties the global texts (cloud address, last user, configured account,
  // MIME files, download folder) and the user state.
  void reset();

  // False only when a file should have been written and was not (one WARN
  // line says why); writing nothing because there is nothing to write is true.
  bool PersistGlobalData();
  bool PersistUserPrefs();
  bool PersistAll();

  // The loads of the start-up; each returns the parser's result.
  bool loadPreferencesData();
  bool loadGlobalPreferences();
  bool loadGlobalData();
  // True when the user's file named this very e-mail; then it becomes the
  // current user (without being loaded: UserLoggedin loads it).
  bool loadUserPreferences(const std::string& email);

  // How set_port_number and set_manual_port_forward (and a load of the data
  // file) reach the connection manager's setListeningPort and
  // setManualPortForward: the connection manager installs these when it is
  // made (capturing a weak pointer to itself) and clears them with empty
  // functions before it goes; until then the values are only stored and
  // written. They run after the value is stored and written, with none of
  // the locks that guard the values held (only connection_mutex_, which keeps
  // hand-overs in the order of the changes), so they may read settings and
  // block on the network, but must not call those two setters.
  void SetConnectionManagerHooks(std::function<void(int)> setListeningPort,
                                 std::function<void(bool)> setManualPortForward);

  // --- Global configuration file ---
  std::string cws_url() const;
  std::string user_email() const;     // configured e-mail, emptied at log-in
  std::string user_password() const;  // configured clear password, emptied at log-in
  bool have_user_credentials() const;
  std::string user_prefs_folder_path() const;
  std::string download_folder_path() const;
  std::string thumbnail_folder() const;
  std::string default_thumbnail_folder() const;
  std::string mime_types_file() const;
  std::string mime_mappings_file() const;
  std::string ssl_certificate_path() const;
  std::string database_model_path() const;
  std::string global_data_file_path() const;
  std::string global_prefs_path() const;
  std::vector<std::string> default_root_folders() const;

  // Secrets and hosts of the deployment (empty when not configured).
  std::string cws_client_token() const;
  std::string ssl_certificate_password() const;
  std::string relay_agent_shared_text() const;
  std::string relay_agent_host() const;
  std::string backup_relay_host() const;
  // The client-protocol token of a client type (1 to 9); empty for any other
  // type. Types 1 and 5 sign with "CwsClientToken" unless the deployment
  // gives type 5 a key of its own.
  std::string client_token(int clientType) const;

  // --- Global data file ---
  std::string tolvane_uuid() const;
  std::string last_logged_in_user_email() const;
  std::string tolvane_name() const;
  std::string local_ip_address() const;
  int port_number() const;
  bool manual_port_forward() const;
  int external_ip_check_interval() const;  // minutes
  int thumbnail_proc_max_cpu() const override;
  int metadata_proc_max_cpu() const override;

  // In range (1024 to 65535): stores, hands the port to the connection
  // manager, rewrites the data file (even when unchanged) and returns true.
  // Out of range, or when the data file cannot be written (a full disk):
  // changes nothing and returns false.
  bool set_port_number(int port);
  // An unchanged flag does nothing; else stores, hands it to the connection
  // manager and rewrites the data file.
  void set_manual_port_forward(bool enabled);
  // Store the value, or the default when out of range; no file is written.
  void set_external_ip_check_interval(int minutes);
  void set_thumbnail_proc_max_cpu(int percent);
  void set_metadata_proc_max_cpu(int percent);
  // Store and rewrite the data file; false (nothing stored) for a text
  // holding a line feed.
  bool set_tolvane_uuid(const std::string& uuid);
  // The same, and false (the old name kept) when the data file cannot be
  // written.
  bool set_tolvane_name(const std::string& name);

  // --- Current user ---
  bool user_loaded() const;
  // The current user record, loaded or not; empty when none was read.
  std::optional<QNUser> last_loggedin_user() const;
  // Empty (or an empty list) while no user is loaded.
  std::string db_version() const;
  std::vector<std::string> root_folders() const;
  // While a user is loaded: store and rewrite the user's file. False when
  // nothing changed (no user, folder already listed or not found, line feed).
  bool set_db_version(const std::string& version);
  bool add_root_folder(const std::string& path);     // path expanded first
  bool remove_root_folder(const std::string& path);  // exact text, first match

  // An e-mail that can name a user folder: one plain path component.
  static bool IsSafeEmail(const std::string& email);
  // Files of a user: empty for an e-mail that cannot be a folder name, and
  // the current_ forms are empty while there is no last user.
  std::string user_prefs_path(const std::string& email) const;
  std::string current_user_prefs_path() const;
  std::string user_database_path(const std::string& email) const;
  std::string current_user_database_path() const;

  // --- Worked out at start-up ---
  std::string application_version() const;
  std::string locale() const;
  std::string system_info() const;
  int pc_type() const;

  // --- Fixed ports, paths, limits and periods ---
  // Configuration keys of QNPreferenceKeys that tests and odd deployments may
  // move. Each default is the one of the settings struct of the service that
  // uses it (the table in the source reads them from there), and the
  // daemon hands them to its services through qn_service_settings.
  int control_port() const;  // 0 lets the system choose
  int relay_agent_port() const;
  int relay_server_port() const;
  std::size_t max_client_frame_size() const;
  int thumb_max_queued_jobs() const;
  std::string lock_folder() const;  // read by main before the settings exist
  std::string data_volume_path() const;
  std::string model_name_file() const;
  std::string inotify_limit_file() const;
  // Read by the port mapper, which the connection manager does not make yet.
  std::string route_file() const;
  // Comma-separated root description URLs; empty: SSDP discovery.
  std::string upnp_gateway_urls() const;
  std::string tls_minimum_version() const;  // one of 1.0 1.1 1.2 1.3
  std::string tls_ca_file() const;          // empty: outgoing peers unverified
  std::chrono::milliseconds cws_connect_timeout() const;
  std::chrono::milliseconds cws_total_timeout() const;
  std::chrono::milliseconds control_port_read_timeout() const;
  std::chrono::milliseconds shared_key_sweep_period() const;
  std::chrono::milliseconds helper_stop_grace() const;
  std::chrono::milliseconds helper_connect_timeout() const;
  std::chrono::milliseconds helper_receive_timeout() const;
  std::chrono::milliseconds helper_ready_wait() const;
  std::chrono::milliseconds helper_restart_backoff_max() const;
  std::chrono::milliseconds thumb_evictor_period() const;
  std::chrono::milliseconds thumb_processing_limit() const;
  std::chrono::milliseconds thumb_max_age() const;
  std::chrono::milliseconds thumb_generator_wait() const;
  std::chrono::milliseconds watcher_select_timeout() const;
  std::chrono::milliseconds scanner_pause() const;
  std::chrono::milliseconds network_timeout() const;
  std::chrono::milliseconds tls_handshake_timeout() const;
  std::chrono::milliseconds get_file_abort_pause() const;
  std::chrono::milliseconds reachability_monitor_period() const;
  // "ExternalIpCheckPeriodMs" when set, else the interval setting in minutes.
  std::chrono::milliseconds external_ip_check_period() const;
  std::chrono::milliseconds relay_port_wait() const;
  std::chrono::milliseconds relay_refresh_interval() const;
  std::chrono::milliseconds relay_agent_timeout() const;
  std::chrono::milliseconds relay_setup_timeout() const;
  std::chrono::milliseconds self_ping_wait() const;
  std::chrono::milliseconds endpoint_ping_spacing() const;
  std::chrono::milliseconds upnp_discovery_timeout() const;
  std::chrono::milliseconds upnp_exchange_deadline() const;
  std::chrono::milliseconds upnp_removal_deadline() const;
  std::size_t upnp_max_reply_size() const;
  // The client port against peers that have signed nothing yet.
  std::size_t max_client_request_size() const;
  std::size_t client_request_buffer_budget() const;
  std::chrono::milliseconds client_first_request_timeout() const;
  std::chrono::milliseconds client_frame_timeout() const;
  std::chrono::milliseconds client_upload_idle_timeout() const;
  unsigned max_client_connections() const;
  unsigned max_client_connections_per_address() const;
  std::size_t connection_thread_stack_size() const;
  unsigned max_concurrent_copies() const;
  unsigned max_unsigned_client_connections() const;
  unsigned unsigned_client_drop_start() const;
  std::uint64_t client_upload_min_rate() const;
  std::chrono::milliseconds client_upload_rate_window() const;

  // The numeric tunables, in the order of the table in the source.
  enum class Tunable : std::size_t {
    kControlPort,
    kMaxClientFrameSize,
    kThumbMaxQueuedJobs,
    kCwsConnectTimeout,
    kCwsTotalTimeout,
    kControlPortReadTimeout,
    kSharedKeySweepPeriod,
    kHelperStopGrace,
    kHelperConnectTimeout,
    kHelperReceiveTimeout,
    kHelperReadyWait,
    kHelperRestartBackoffMax,
    kThumbEvictorPeriod,
    kThumbProcessingLimit,
    kThumbMaxAge,
    kThumbGeneratorWait,
    kWatcherSelectTimeout,
    kScannerPause,
    kReachabilityMonitorPeriod,
    kExternalIpCheckPeriod,
    kNetworkTimeout,
    kTlsHandshakeTimeout,
    kRelayPortWait,
    kRelayRefreshInterval,
    kSelfPingWait,
    kGetFileAbortPause,
    kEndpointPingSpacing,
    kUpnpDiscoveryTimeout,
    kUpnpExchangeDeadline,
    kUpnpRemovalDeadline,
    kUpnpMaxReplySize,
    kRelayAgentPort,
    kRelayServerPort,
    kMaxClientRequestSize,
    kClientRequestBufferBudget,
    kClientFirstRequestTimeout,
    kClientFrameTimeout,
    kClientUploadIdleTimeout,
    kMaxClientConnections,
    kMaxClientConnectionsPerAddress,
    kConnectionThreadStackSize,
    kRelayAgentTimeout,
    kRelaySetupTimeout,
    kMaxConcurrentCopies,
    kMaxUnsignedClientConnections,
    kUnsignedClientDropStart,
    kClientUploadMinRate,
    kClientUploadRateWindow,
    kCount
  };
  enum class TextTunable : std::size_t {
    kLockFolder,
    kHelperSocketFolder,
    kDataVolumePath,
    kModelNameFile,
    kInotifyLimitFile,
    kRouteFile,
    kTlsMinimumVersion,
    kTlsCaFile,
    kUpnpGatewayUrls,
    kCount
  };
  long long tunable(Tunable which) const;
  std::string tunable(TextTunable which) const;

 private:
  struct TunableValues {
    std::array<long long, static_cast<std::size_t>(Tunable::kCount)> numbers;
    std::array<std::string, static_cast<std::size_t>(TextTunable::kCount)> texts;
  };
  static constexpr std::size_t kClientTypes = 9;
  static constexpr int kLowestPortNumber = 1024;
  static constexpr int kHighestPortNumber = 65535;
  static constexpr int kLowestCpuPercentage = 0;
  static constexpr int kHighestCpuPercentage = 100;

  // The number of a settings text: its value within the range, else the
  // default. A text that is present but gives no number in range is one WARN.
  static long long RangedSetting(const std::string& key, const std::string& text, long long defaultValue,
                                 long long lowest, long long highest);
  // Every tunable of the configuration the parser read, defaults for the
  // keys it lacks (qn_preferences_tunables.cc).
  static TunableValues ReadTunables(const QNPreferenceFileParser& parser);

  // Steps that run with update_mutex_ held (they take mutex_ themselves).
  void setupApplicationInfo() REQUIRES(update_mutex_);
  void setupFilePaths(const std::string& configPath) REQUIRES(update_mutex_);
  bool loadPreferencesDataLocked() REQUIRES(update_mutex_);
  bool loadGlobalFilesLocked() REQUIRES(update_mutex_);  // reset, then the configuration and data files
  bool loadLastUserLocked() REQUIRES(update_mutex_);     // the last user's file, when there is a last user
  bool loadGlobalPreferencesLocked() REQUIRES(update_mutex_);
  bool loadGlobalDataLocked() REQUIRES(update_mutex_);
  bool loadUserPreferencesLocked(const std::string& email) REQUIRES(update_mutex_);
  bool PersistGlobalDataLocked() REQUIRES(update_mutex_);
  bool PersistUserPrefsLocked() REQUIRES(update_mutex_);
  void resetLocked() REQUIRES(update_mutex_);
  void resetUserLocked() REQUIRES(update_mutex_);

  // Hands the connection values to the hooks, in the order of the changes
  // (connection_mutex_ held) and with no lock that guards a value held.
  void NotifyConnectionManager(std::optional<int> port, std::optional<bool> manualPortForward)
      REQUIRES(connection_mutex_) EXCLUDES(update_mutex_, mutex_);

  std::string GlobalDataText() const REQUIRES(mutex_);
  std::string UserPrefsText() const REQUIRES(mutex_);
  std::string UserFolder(const std::string& email) const REQUIRES(mutex_);  // "" when unsafe
  std::chrono::milliseconds Duration(Tunable which) const;

  // Runs a copy-out read under mutex_; the reader is marked REQUIRES(mutex_).
  template <typename Reader>
  auto Read(Reader&& read) const EXCLUDES(mutex_) {
    QNMutexLock lock(mutex_);
    return read();
  }

  static int computePCType(const std::string& modelNameFile);

  // Lock order: connection_mutex_, update_mutex_, mutex_.
  QNMutex connection_mutex_ ACQUIRED_BEFORE(update_mutex_);
  QNMutex update_mutex_ ACQUIRED_BEFORE(mutex_);
  mutable QNMutex mutex_;

  // Written only with update_mutex_ held as well, so a step holding
  // update_mutex_ may read them between two takes of mutex_.
  std::string global_prefs_folder_ GUARDED_BY(mutex_);
  std::string user_prefs_folder_ GUARDED_BY(mutex_);
  std::string global_prefs_filename_ GUARDED_BY(mutex_);
  std::string user_prefs_filename_ GUARDED_BY(mutex_);
  std::string global_data_folder_ GUARDED_BY(mutex_);
  std::string global_data_file_path_ GUARDED_BY(mutex_);
  std::string cws_url_ GUARDED_BY(mutex_);
  std::string last_user_email_ GUARDED_BY(mutex_);
  std::string user_email_ GUARDED_BY(mutex_);
  std::string user_password_ GUARDED_BY(mutex_);
  int port_number_ GUARDED_BY(mutex_);
  bool manual_port_forward_ GUARDED_BY(mutex_) = false;
  std::string mime_types_file_ GUARDED_BY(mutex_);
  std::string mime_mappings_file_ GUARDED_BY(mutex_);
  bool user_loaded_ GUARDED_BY(mutex_) = false;
  std::optional<QNUser> current_user_ GUARDED_BY(mutex_);
  std::string tolvane_uuid_ GUARDED_BY(mutex_);
  std::string db_version_ GUARDED_BY(mutex_);
  std::vector<std::string> root_folders_ GUARDED_BY(mutex_);
  std::vector<std::string> default_root_folders_ GUARDED_BY(mutex_);
  std::string thumbnail_folder_ GUARDED_BY(mutex_);
  std::string application_version_ GUARDED_BY(mutex_);
  std::string system_info_ GUARDED_BY(mutex_);
  std::string locale_ GUARDED_BY(mutex_);
  int pc_type_ GUARDED_BY(mutex_) = kQNPCTypeGenericNAS;
  std::string local_ip_address_ GUARDED_BY(mutex_);
  std::string ssl_certificate_path_ GUARDED_BY(mutex_);
  std::string default_thumbnail_folder_ GUARDED_BY(mutex_);
  std::string database_model_path_ GUARDED_BY(mutex_);
  std::string ssl_certificate_folder_ GUARDED_BY(mutex_);
  std::string database_model_folder_ GUARDED_BY(mutex_);
  std::string tolvane_name_ GUARDED_BY(mutex_);
  std::string download_folder_path_ GUARDED_BY(mutex_);
  int external_ip_check_interval_ GUARDED_BY(mutex_);
  int thumbnail_proc_max_cpu_ GUARDED_BY(mutex_);
  int metadata_proc_max_cpu_ GUARDED_BY(mutex_);
  std::string cws_client_token_ GUARDED_BY(mutex_);
  std::string ssl_certificate_password_ GUARDED_BY(mutex_);
  std::string relay_agent_shared_text_ GUARDED_BY(mutex_);
  std::string relay_agent_host_ GUARDED_BY(mutex_);
  std::string backup_relay_host_ GUARDED_BY(mutex_);
  std::array<std::string, kClientTypes + 1> client_tokens_ GUARDED_BY(mutex_);  // index = client type
  TunableValues tunables_ GUARDED_BY(mutex_);
  std::function<void(int)> set_listening_port_hook_ GUARDED_BY(mutex_);
  std::function<void(bool)> set_manual_port_forward_hook_ GUARDED_BY(mutex_);
};
