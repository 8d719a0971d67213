#include "daemon/qn_preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "common/qn_networking_constants.h"
#include "common/qn_path_utils.h"
#include "common/qn_preference_file_parser.h"
#include "common/qn_preference_keys.h"
#include "common/qn_unique_fd.h"
#include "common/qn_utils.h"

namespace fs = std::filesystem;
using Keys = QNPreferenceKeys;

namespace {

constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 11;
constexpr int kVersionPatch = 8;

constexpr int kLowestPortNumber = 1024;
constexpr int kHighestPortNumber = 65535;
constexpr int kLowestCpuPercentage = 0;
constexpr int kHighestCpuPercentage = 100;

// The model name file is a few bytes; anything past this is not a model name.
constexpr std::size_t kMaxModelNameFileSize = 64 * 1024;

constexpr long long kMs = 1;
constexpr long long kSecond = 1000 * kMs;
constexpr long long kMinute = 60 * kSecond;
constexpr long long kDay = 24 * 60 * kMinute;

struct NumberSpec {
  const std::string* key;
  long long defaultValue;
  long long lowest;
  long long highest;
};

// Every fixed port, limit and period that a service takes from the settings,
// with the value the daemon uses when the configuration file does not say
// otherwise. Order: QNPreferences::Tunable. Durations are milliseconds.
const NumberSpec kNumberSpecs[] = {
    {&Keys::kControlPort, kServiceControlListenPort, 0, 65535},
    {&Keys::kMaxClientFrameSize, 64LL * 1024 * 1024, 1024, 1LL << 30},
    {&Keys::kThumbMaxQueuedJobs, 20, 1, 100000},
    {&Keys::kCwsConnectTimeout, 15 * kSecond, 1, kDay},
    {&Keys::kCwsTotalTimeout, 60 * kSecond, 1, kDay},
    {&Keys::kControlPortReadTimeout, 10 * kSecond, 1, kDay},
    {&Keys::kSharedKeySweepPeriod, 60 * kSecond, 1, kDay},
    {&Keys::kHelperStopGrace, 10 * kSecond, 0, kDay},
    {&Keys::kHelperConnectTimeout, 5 * kSecond, 1, kDay},
    {&Keys::kHelperReceiveTimeout, 60 * kSecond, 1, kDay},
    {&Keys::kHelperReadyWait, 10 * kSecond, 1, kDay},
    {&Keys::kHelperRestartBackoffMax, 30 * kSecond, 0, kDay},
    {&Keys::kThumbEvictorPeriod, 3 * kSecond, 1, kDay},
    {&Keys::kThumbProcessingLimit, 55 * kSecond, 1, kDay},
    {&Keys::kThumbMaxAge, 30 * kSecond, 1, kDay},
    {&Keys::kThumbGeneratorWait, 5 * kMinute, 1, kDay},
    {&Keys::kWatcherSelectTimeout, 5 * kSecond, 1, kDay},
    {&Keys::kScannerPause, 500 * kMs, 0, kDay},
    {&Keys::kReachabilityMonitorPeriod, 15 * kMinute, 1, kDay},
    {&Keys::kExternalIpCheckPeriod, 0, 0, kDay},  // 0: the interval setting decides
    {&Keys::kNetworkTimeout, 30 * kSecond, 1, kDay},
    {&Keys::kTlsHandshakeTimeout, 30 * kSecond, 1, kDay},
    {&Keys::kRelayPortWait, 30 * kSecond, 1, kDay},
    {&Keys::kRelayRefreshInterval, (kQNRelayServerRefreshInterval * kSecond), 1, kDay},
    {&Keys::kSelfPingWait, 500 * kMs, 0, kDay},
    {&Keys::kGetFileAbortPause, 2 * kSecond, 0, kDay},
    {&Keys::kEndpointPingSpacing, 500 * kMs, 0, kDay},
    {&Keys::kUpnpDiscoveryTimeout, 2500 * kMs, 1, kDay},
};
static_assert(std::size(kNumberSpecs) == static_cast<std::size_t>(QNPreferences::Tunable::kCount));

struct TextSpec {
  const std::string* key;
  std::string defaultValue;
  bool isPath;  // expanded like the other path settings
};

// Order: QNPreferences::TextTunable.
const TextSpec kTextSpecs[] = {
    {&Keys::kLockFolder, "/var/run", true},
    {&Keys::kHelperSocketFolder, "/tmp", true},
    {&Keys::kDataVolumePath, kDefaultRootFolderPath, true},
    {&Keys::kModelNameFile, QNPreferences::kQNModelNameFilePath, true},
    {&Keys::kInotifyLimitFile, "/proc/sys/fs/inotify/max_user_watches", true},
    {&Keys::kRouteFile, "/proc/net/route", true},
    {&Keys::kTlsMinimumVersion, "1.2", false},
    {&Keys::kTlsCaFile, "", true},
};
static_assert(std::size(kTextSpecs) == static_cast<std::size_t>(QNPreferences::TextTunable::kCount));

const char* const kTlsVersions[] = {"1.0", "1.1", "1.2", "1.3"};

// Keys of the client-protocol tokens by client type; type 1 is the web-API
// token itself.
const std::string* const kClientTokenKeys[] = {
    nullptr,
    &Keys::kCwsClientToken,
    &Keys::kClientTokenAndroid,
    &Keys::kClientTokeniPad,
    &Keys::kClientTokeniPhone,
    &Keys::kClientTokenCWS,
    &Keys::kClientTokenAndroidMusic,
    &Keys::kClientTokeniPhoneMusic,
    &Keys::kClientTokeniPadMusic,
    &Keys::kClientTokenAndroidTN,
};
constexpr int kCwsClientType = 5;

bool HoldsLineFeed(const std::string& text) { return text.find('\n') != std::string::npos; }

// An e-mail names the user's folder, so it must be one plain path component.
bool IsSafeEmail(const std::string& email) {
  return !email.empty() && email != "." && email != ".." && email.find('/') == std::string::npos &&
         email.find('\0') == std::string::npos;
}

bool InRange(long long value, long long lowest, long long highest) { return value >= lowest && value <= highest; }

// The number of a settings text: its value within the range, else the
// default. A text that is present but gives no number in range is one WARN.
long long RangedSetting(const std::string& key, const std::string& text, long long defaultValue, long long lowest,
                        long long highest) {
  if (text.empty()) {
    return defaultValue;
  }
  const auto number = LeadingNumber(text);
  if (number && InRange(*number, lowest, highest)) {
    return *number;
  }
  QN_LOG_WARN("Preferences: " << key << " value [" << text << "] is not valid, using default [" << defaultValue << "]");
  return defaultValue;
}

int ClampOrDefault(long long value, int lowest, int highest, int defaultValue) {
  return InRange(value, lowest, highest) ? static_cast<int>(value) : defaultValue;
}

// Reads one settings file. A missing file is normal (first start, first
// log-in); a directory or an unreadable file in its place is worth a WARN.
bool ReadSettingsFile(QNPreferenceFileParser& parser, const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    QN_LOG_INFO("Preferences: no settings file [" << path << "], using defaults");
    return false;
  }
  if (ec) {
    QN_LOG_WARN("Preferences: cannot read settings file [" << path << "]: " << ec.message());
    return false;
  }
  if (fs::is_directory(status)) {
    QN_LOG_WARN("Preferences: settings file [" << path << "] is a directory, using defaults");
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QN_LOG_WARN("Preferences: cannot open settings file [" << path << "]: " << ErrnoText(errno));
    return false;
  }
  ::close(fd);
  return parser.ParsePreferencesFile(path, false);
}

bool WriteAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces a settings file as one step: the content goes to a temporary file
// in the same folder, reaches the disk, and is renamed over the old file, so
// a crash, a full disk or a read-only folder leaves the old file whole.
// exactMode forces the mode (user.conf); otherwise the old file's mode is
// kept, and a new file gets the usual 0666 less the umask.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::optional<mode_t> exactMode) {
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string temp = (folder / ("." + target.filename().string() + ".tmp")).string();
  const auto fail = [&](const char* step, int error, bool removeTemp) {
    QN_LOG_WARN("Preferences: could not write [" << path << "] (" << step << "): " << ErrnoText(error));
    if (removeTemp) ::unlink(temp.c_str());
    return false;
  };

  ::unlink(temp.c_str());  // a leftover of an earlier, interrupted rewrite
  QNUniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (file.get() < 0) return fail("create", errno, false);

  std::optional<mode_t> mode = exactMode;
  struct stat old {};
  if (!mode && ::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  if (mode && ::fchmod(file.get(), *mode) != 0) return fail("chmod", errno, true);
  if (!WriteAll(file.get(), content)) return fail("write", errno, true);
  if (::fsync(file.get()) != 0) return fail("fsync", errno, true);
  if (!file.Close()) return fail("close", errno, true);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno, true);

  // The rename itself reaches the disk with the folder.
  QNUniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0) {
    QN_LOG_WARN("Preferences: could not sync folder of [" << path << "]: " << ErrnoText(errno));
  }
  return true;
}

// Creates a folder and its missing parents, each accessible to the owner
// only. False with one ERROR line when a step fails.
bool CreatePrivateFolders(const std::string& folder) {
  fs::path partial;
  for (const auto& part : fs::path(folder)) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (::chmod(partial.c_str(), 0700) != 0) {
        QN_LOG_ERROR("Preferences: cannot set the mode of user data folder [" << partial.string()
                                                                              << "]: " << ErrnoText(errno));
        return false;
      }
      continue;
    }
    const int error = errno;
    std::error_code ec;
    if (error == EEXIST && fs::is_directory(partial, ec)) continue;
    QN_LOG_ERROR("Preferences: cannot create user data folder [" << partial.string() << "]: " << ErrnoText(error));
    return false;
  }
  return true;
}

std::vector<std::string> ExpandAll(const std::vector<std::string>& paths) {
  std::vector<std::string> expanded;
  expanded.reserve(paths.size());
  for (const auto& path : paths) expanded.push_back(expand_path(path));
  return expanded;
}

}  // namespace

QNPreferences::QNPreferences()
    : port_number_(kQNDefaultListeningPort),
      external_ip_check_interval_(kDefaultExternalIpCheckInterval),
      thumbnail_proc_max_cpu_(kDefaultCpuPercentage),
      metadata_proc_max_cpu_(kDefaultCpuPercentage) {
  for (std::size_t i = 0; i < numbers_.size(); ++i) numbers_[i] = kNumberSpecs[i].defaultValue;
  for (std::size_t i = 0; i < texts_.size(); ++i) texts_[i] = kTextSpecs[i].defaultValue;
}

QNPreferences::~QNPreferences() = default;

// ---------------------------------------------------------------- life cycle

bool QNPreferences::Init(const std::string& configPath) {
  std::lock_guard connection(connection_mutex_);
  bool ok = false;
  {
    std::lock_guard update(update_mutex_);
    setupApplicationInfo();
    setupFilePaths(configPath);
    ok = loadPreferencesDataLocked();
    // The model name file is a setting of the configuration just read.
    const int pcType = computePCType(model_name_file());
    std::lock_guard lock(mutex_);
    pc_type_ = pcType;
  }
  NotifyConnectionManager(port_number(), manual_port_forward());
  return ok;
}

void QNPreferences::setupApplicationInfo() {
  std::string locale;
  if (const char* name = std::setlocale(LC_ALL, "")) {
    locale = name;
    locale = locale.substr(0, locale.find('.'));
  }
  std::string system;
  utsname names{};
  if (::uname(&names) == 0) {
    system = std::string(names.sysname) + " - " + names.release;
  }
  std::ostringstream version;
  version << kVersionMajor << '.' << kVersionMinor << '.' << kVersionPatch;

  std::lock_guard lock(mutex_);
  locale_ = locale;
  system_info_ = system;
  application_version_ = version.str();
}

int QNPreferences::computePCType(const std::string& modelNameFile) {
  std::ifstream in(modelNameFile);
  if (!in.is_open()) {
    QN_LOG_DEBUG("Model name file not opened, defaulting to generic NAS [" << kQNPCTypeGenericNAS << "]");
    return kQNPCTypeGenericNAS;
  }
  std::string text;
  std::string line;
  while (text.size() < kMaxModelNameFileSize && std::getline(in, line)) text += line;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (text.find("MBX") == std::string::npos) {
    QN_LOG_DEBUG("Model name file doesn't look valid, defaulting to generic NAS [" << kQNPCTypeGenericNAS << "]");
    return kQNPCTypeGenericNAS;
  }
  if (text.find("710") != std::string::npos) {
    QN_LOG_DEBUG("Found model 710 [" << kQNPCTypeMBX710 << "]");
    return kQNPCTypeMBX710;
  }
  if (text.find("720") != std::string::npos) {
    QN_LOG_DEBUG("Found model 720 [" << kQNPCTypeMBX720 << "]");
    return kQNPCTypeMBX720;
  }
  if (text.find("725") != std::string::npos) {
    QN_LOG_DEBUG("Found model 725 [" << kQNPCTypeMBX725 << "]");
    return kQNPCTypeMBX725;
  }
  QN_LOG_DEBUG("Found unknown model, defaulting to generic NAS [" << kQNPCTypeGenericNAS << "]");
  return kQNPCTypeGenericNAS;
}

void QNPreferences::setupFilePaths(const std::string& configPath) {
  std::error_code ec;
  const fs::path config(configPath);
  const bool valid = !configPath.empty() && fs::exists(config, ec) && !fs::is_directory(config, ec);
  if (!valid) {
    QN_LOG_WARN("Global config file not valid, using default paths.");
  }
  std::lock_guard lock(mutex_);
  if (valid) {
    global_prefs_folder_ = config.parent_path().string();
    global_prefs_filename_ = config.filename().string();
  } else {
    global_prefs_folder_ = kQNDefaultGlobalPrefsFolderPath;
    global_prefs_filename_ = kQNDefaultGlobalPrefsFilename;
    user_prefs_folder_ = kQNDefaultUserPrefsFolderPath;
  }
  global_data_folder_ = kQNDefaultGlobalDataFolder;
  global_data_file_path_ = JoinPath(kQNDefaultGlobalDataFolder, kQNDefaultGlobalDataFilename);
}

bool QNPreferences::UserLoggedin(const QNUser& user) {
  if (!IsSafeEmail(user.email())) {
    QN_LOG_WARN("Preferences: refusing a user whose e-mail cannot name a folder");
    return false;
  }
  for (const auto& field :
       {user.email(), user.password(), user.user_id(), user.session_id(), user.first_name(), user.last_name()}) {
    if (HoldsLineFeed(field)) {
      QN_LOG_WARN("Preferences: refusing a user record with a line feed in a field");
      return false;
    }
  }
  std::lock_guard update(update_mutex_);
  if (user_loaded()) {
    (void)PersistUserPrefsLocked();
  }
  resetUserLocked();
  const bool fromFile = loadUserPreferencesLocked(user.email());
  {
    std::lock_guard lock(mutex_);
    last_user_email_ = user.email();
    user_email_.clear();
    user_password_.clear();
    // The file's record takes all six fields of the given user, so either
    // way the given user is now current.
    current_user_ = user;
    if (!fromFile) root_folders_ = default_root_folders_;
    user_loaded_ = true;
  }
  (void)PersistGlobalDataLocked();
  (void)PersistUserPrefsLocked();
  return true;
}

void QNPreferences::UserLoggedOut() {
  std::lock_guard update(update_mutex_);
  if (!user_loaded()) return;
  (void)PersistUserPrefsLocked();
  resetUserLocked();
  {
    std::lock_guard lock(mutex_);
    last_user_email_.clear();
  }
  (void)PersistGlobalDataLocked();
}

void QNPreferences::reset() {
  std::lock_guard update(update_mutex_);
  resetLocked();
}

void QNPreferences::resetLocked() {
  {
    std::lock_guard lock(mutex_);
    cws_url_.clear();
    last_user_email_.clear();
    user_email_.clear();
    user_password_.clear();
    mime_types_file_.clear();
    mime_mappings_file_.clear();
    download_folder_path_.clear();
  }
  resetUserLocked();
}

void QNPreferences::resetUserLocked() {
  std::lock_guard lock(mutex_);
  user_loaded_ = false;
  current_user_.reset();
  db_version_.clear();
  root_folders_.clear();
}

void QNPreferences::SetConnectionManagerHooks(std::function<void(int)> setListeningPort,
                                              std::function<void(bool)> setManualPortForward) {
  std::lock_guard lock(mutex_);
  set_listening_port_hook_ = std::move(setListeningPort);
  set_manual_port_forward_hook_ = std::move(setManualPortForward);
}

void QNPreferences::NotifyConnectionManager(std::optional<int> port, std::optional<bool> manualPortForward) {
  std::function<void(int)> portHook;
  std::function<void(bool)> forwardHook;
  {
    std::lock_guard lock(mutex_);
    portHook = set_listening_port_hook_;
    forwardHook = set_manual_port_forward_hook_;
  }
  if (port && portHook) portHook(*port);
  if (manualPortForward && forwardHook) forwardHook(*manualPortForward);
}

// ---------------------------------------------------------------- loading

bool QNPreferences::loadPreferencesData() {
  std::lock_guard connection(connection_mutex_);
  bool ok = false;
  {
    std::lock_guard update(update_mutex_);
    ok = loadPreferencesDataLocked();
  }
  NotifyConnectionManager(port_number(), manual_port_forward());
  return ok;
}

bool QNPreferences::loadGlobalPreferences() {
  std::lock_guard update(update_mutex_);
  return loadGlobalPreferencesLocked();
}

bool QNPreferences::loadGlobalData() {
  std::lock_guard connection(connection_mutex_);
  bool ok = false;
  {
    std::lock_guard update(update_mutex_);
    ok = loadGlobalDataLocked();
  }
  NotifyConnectionManager(port_number(), manual_port_forward());
  return ok;
}

bool QNPreferences::loadUserPreferences(const std::string& email) {
  std::lock_guard update(update_mutex_);
  return loadUserPreferencesLocked(email);
}

bool QNPreferences::loadPreferencesDataLocked() {
  resetLocked();
  const bool globalOk = loadGlobalPreferencesLocked();
  const bool dataOk = loadGlobalDataLocked();
  bool ok = globalOk && dataOk;
  const std::string lastUser = last_logged_in_user_email();
  if (!lastUser.empty()) {
    ok = loadUserPreferencesLocked(lastUser) && ok;
  }
  return ok;
}

bool QNPreferences::loadGlobalPreferencesLocked() {
  QNPreferenceFileParser parser;
  const bool ok = ReadSettingsFile(parser, global_prefs_path());

  const auto path = [&](const std::string& key, const std::string& defaultValue) {
    return expand_path(parser.value(key, defaultValue));
  };
  const std::vector<std::string> rootFolders = ExpandAll(parser.folders());
  const std::string thumbnailFolder = path(Keys::kThumbnailCacheFolder, kQNDefaultThumbnailFolderPath);
  const std::string mimeTypesFile = path(Keys::kMimeTypesFile, kQNDefaultMimeTypesFile);
  const std::string mimeMappingsFile = path(Keys::kMimeMappingsFile, kQNDefaultMimeMappingsFile);
  const std::string userFolder = path(Keys::kUserDataFolderPath, kQNDefaultUserPrefsFolderPath);
  const std::string certificateFolder = path(Keys::kSSLCertificateFolderPath, kQNDefaultSSLCertificateFolder);
  const std::string defaultThumbnailFolder = path(Keys::kDefaultThumbnailFolderPath, kQNDefaultUnknownThumbailsFolder);
  const std::string modelFolder = path(Keys::kDatabaseModelFolderPath, kQNDefaultDatabaseModelFolder);
  const std::string dataFolder = path(Keys::kQuarnelDataFolderPath, kQNDefaultGlobalDataFolder);
  std::string downloadFolder = path(Keys::kQuarnelDownloadFolder, "");
  if (downloadFolder.empty()) {
    QN_LOG_WARN("Preferences: Quarnel download folder not set in preferences, using default ["
                << kQNDefaultQuarnelDownloadFolder << "]");
    downloadFolder = kQNDefaultQuarnelDownloadFolder;
  }

  NumberTunables numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const NumberSpec& spec = kNumberSpecs[i];
    numbers[i] = RangedSetting(*spec.key, parser.value(*spec.key), spec.defaultValue, spec.lowest, spec.highest);
  }
  TextTunables texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const TextSpec& spec = kTextSpecs[i];
    texts[i] = parser.value(*spec.key, spec.defaultValue);
    if (spec.isPath) texts[i] = expand_path(texts[i]);
  }
  std::string& tlsVersion = texts[static_cast<std::size_t>(TextTunable::kTlsMinimumVersion)];
  if (std::find(std::begin(kTlsVersions), std::end(kTlsVersions), tlsVersion) == std::end(kTlsVersions)) {
    const std::string& fallback = kTextSpecs[static_cast<std::size_t>(TextTunable::kTlsMinimumVersion)].defaultValue;
    QN_LOG_WARN("Preferences: " << Keys::kTlsMinimumVersion << " value [" << tlsVersion
                                << "] is not valid, using default [" << fallback << "]");
    tlsVersion = fallback;
  }

  std::lock_guard lock(mutex_);
  cws_url_ = parser.value(Keys::kCwsUrl);
  user_email_ = parser.value(Keys::kEmail);
  user_password_ = parser.value(Keys::kPassword);
  root_folders_ = rootFolders;
  default_root_folders_ = rootFolders;
  thumbnail_folder_ = thumbnailFolder;
  mime_types_file_ = mimeTypesFile;
  mime_mappings_file_ = mimeMappingsFile;
  local_ip_address_ = parser.value(Keys::kLocalIPAddress);
  user_prefs_folder_ = userFolder;
  ssl_certificate_folder_ = certificateFolder;
  ssl_certificate_path_ = JoinPath(certificateFolder, kQNCertificateFilename);
  default_thumbnail_folder_ = defaultThumbnailFolder;
  database_model_folder_ = modelFolder;
  database_model_path_ = JoinPath(modelFolder, kQNDefaultDatabaseFilename);
  global_data_folder_ = dataFolder;
  global_data_file_path_ = JoinPath(dataFolder, kQNDefaultGlobalDataFilename);
  download_folder_path_ = downloadFolder;
  cws_client_token_ = parser.value(Keys::kCwsClientToken);
  ssl_certificate_password_ = parser.value(Keys::kSSLCertificatePassword);
  relay_agent_shared_text_ = parser.value(Keys::kRelayAgentSharedText);
  relay_agent_host_ = parser.value(Keys::kRelayAgentHost);
  backup_relay_host_ = parser.value(Keys::kBackupRelayHost);
  for (std::size_t type = 1; type <= kClientTypes; ++type) {
    client_tokens_[type] = parser.value(*kClientTokenKeys[type]);
  }
  numbers_ = numbers;
  texts_ = std::move(texts);
  return ok;
}

bool QNPreferences::loadGlobalDataLocked() {
  QNPreferenceFileParser parser;
  const bool ok = ReadSettingsFile(parser, global_data_file_path());

  std::string lastUser = parser.value(Keys::kLastUserEmail);
  if (!lastUser.empty() && !IsSafeEmail(lastUser)) {
    QN_LOG_WARN("Preferences: " << Keys::kLastUserEmail << " cannot name a user folder, ignored");
    lastUser.clear();
  }

  const std::string portText = parser.value(Keys::kPortNumber);
  QN_LOG_DEBUG("Preferences: Port number in preferences file: " << portText);
  const long long port = LeadingNumber(portText).value_or(0);
  QN_LOG_DEBUG("Preferences: setting port number: " << port);
  const int storedPort = static_cast<int>(
      RangedSetting(Keys::kPortNumber, portText, kQNDefaultListeningPort, kLowestPortNumber, kHighestPortNumber));

  const std::string forwardText = parser.value(Keys::kManualPortForwarding);
  QN_LOG_DEBUG("Preferences: manual port forwarding enabled: " << forwardText);
  const bool forward = forwardText == "yes";

  const std::string intervalText = parser.value(Keys::kExternalIpAddressCheckInterval);
  QN_LOG_DEBUG("Preferences: external ip check interval: "
               << LeadingNumber(intervalText).value_or(kDefaultExternalIpCheckInterval));
  const int interval = static_cast<int>(RangedSetting(Keys::kExternalIpAddressCheckInterval, intervalText,
                                                      kDefaultExternalIpCheckInterval, kLowestExternalIpCheckInterval,
                                                      kHighestExternalIpCheckInterval));

  const std::string thumbnailText = parser.value(Keys::kThumbnailProcessMaxCPU);
  QN_LOG_DEBUG(
      "Preferences: thumbnail process max CPU: " << LeadingNumber(thumbnailText).value_or(kDefaultCpuPercentage));
  const int thumbnailCpu =
      static_cast<int>(RangedSetting(Keys::kThumbnailProcessMaxCPU, thumbnailText, kDefaultCpuPercentage,
                                     kLowestCpuPercentage, kHighestCpuPercentage));

  const std::string metadataText = parser.value(Keys::kMetadataProcessMaxCPU);
  QN_LOG_DEBUG(
      "Preferences: metadata process max CPU: " << LeadingNumber(metadataText).value_or(kDefaultCpuPercentage));
  const int metadataCpu = static_cast<int>(RangedSetting(
      Keys::kMetadataProcessMaxCPU, metadataText, kDefaultCpuPercentage, kLowestCpuPercentage, kHighestCpuPercentage));

  std::lock_guard lock(mutex_);
  tolvane_uuid_ = parser.value(Keys::kTolvaneUuid);
  last_user_email_ = lastUser;
  tolvane_name_ = parser.value(Keys::kTolvaneName);
  // The data file's value, even an empty one, replaces the configuration's.
  local_ip_address_ = parser.value(Keys::kLocalIPAddress);
  port_number_ = storedPort;
  manual_port_forward_ = forward;
  external_ip_check_interval_ = interval;
  thumbnail_proc_max_cpu_ = thumbnailCpu;
  metadata_proc_max_cpu_ = metadataCpu;
  return ok;
}

bool QNPreferences::loadUserPreferencesLocked(const std::string& email) {
  const std::string path = user_prefs_path(email);
  if (path.empty()) return false;
  QNPreferenceFileParser parser;
  (void)ReadSettingsFile(parser, path);
  if (parser.value(Keys::kEmail) != email) {
    QN_LOG_DEBUG("Preferences: user file [" << path << "] is not the file of this user");
    return false;
  }
  QNUser user(parser.value(Keys::kEmail), parser.value(Keys::kPassword), parser.value(Keys::kUserId),
              parser.value(Keys::kSessionId), parser.value(Keys::kFirstName), parser.value(Keys::kLastName));
  const std::vector<std::string> folders = ExpandAll(parser.folders());

  std::lock_guard lock(mutex_);
  current_user_ = std::move(user);
  db_version_ = parser.value(Keys::kDbVersion);
  root_folders_ = folders.empty() ? default_root_folders_ : folders;
  return true;
}

// ---------------------------------------------------------------- writing

bool QNPreferences::PersistGlobalData() {
  std::lock_guard update(update_mutex_);
  return PersistGlobalDataLocked();
}

bool QNPreferences::PersistUserPrefs() {
  std::lock_guard update(update_mutex_);
  return PersistUserPrefsLocked();
}

bool QNPreferences::PersistAll() {
  std::lock_guard update(update_mutex_);
  const bool global = PersistGlobalDataLocked();
  const bool user = PersistUserPrefsLocked();
  return global && user;
}

bool QNPreferences::PersistGlobalDataLocked() {
  std::string path;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    path = global_data_file_path_;
    text = GlobalDataText();
  }
  if (path.empty()) return true;
  return WriteFileAtomically(path, text, std::nullopt);
}

bool QNPreferences::PersistUserPrefsLocked() {
  QN_LOG_DEBUG("QNPreferences::persistUserPrefs()");
  std::string folder;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!user_loaded_ || !current_user_) return true;
    folder = UserFolder(current_user_->email());
    text = UserPrefsText();
  }
  if (folder.empty()) return false;
  QN_LOG_INFO("User path: " << folder);
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    QN_LOG_INFO("Creating user data folder");
    if (!CreatePrivateFolders(folder)) return false;
  }
  return WriteFileAtomically(JoinPath(folder, kQNDefaultUserPrefsFilename), text, 0600);
}

std::string QNPreferences::GlobalDataText() const {
  std::ostringstream out;
  out << Keys::kTolvaneUuid << '=' << tolvane_uuid_ << '\n';
  out << Keys::kLastUserEmail << '=' << last_user_email_ << '\n';
  if (!tolvane_name_.empty()) out << Keys::kTolvaneName << '=' << tolvane_name_ << '\n';
  if (!local_ip_address_.empty()) out << Keys::kLocalIPAddress << '=' << local_ip_address_ << '\n';
  if (port_number_ != kQNDefaultListeningPort) out << Keys::kPortNumber << '=' << port_number_ << '\n';
  out << Keys::kManualPortForwarding << (manual_port_forward_ ? "=yes" : "=no") << '\n';
  out << Keys::kExternalIpAddressCheckInterval << '=' << external_ip_check_interval_ << '\n';
  out << Keys::kThumbnailProcessMaxCPU << '=' << thumbnail_proc_max_cpu_ << '\n';
  out << Keys::kMetadataProcessMaxCPU << '=' << metadata_proc_max_cpu_ << '\n';
  return out.str();
}

std::string QNPreferences::UserPrefsText() const {
  std::ostringstream out;
  out << Keys::kEmail << '=' << current_user_->email() << '\n';
  out << Keys::kPassword << '=' << current_user_->password() << '\n';
  out << Keys::kUserId << '=' << current_user_->user_id() << '\n';
  out << Keys::kSessionId << '=' << current_user_->session_id() << '\n';
  out << Keys::kFirstName << '=' << current_user_->first_name() << '\n';
  out << Keys::kLastName << '=' << current_user_->last_name() << '\n';
  out << Keys::kDbVersion << '=' << db_version_ << '\n';
  for (const auto& folder : root_folders_) out << Keys::kRootFolder << '=' << folder << '\n';
  out << '\n';
  return out.str();
}

std::string QNPreferences::UserFolder(const std::string& email) const {
  if (!IsSafeEmail(email)) {
    QN_LOG_WARN("Preferences: an e-mail that cannot name a folder has no user folder");
    return {};
  }
  return JoinPath(user_prefs_folder_, email);
}

// ---------------------------------------------------------------- setters

bool QNPreferences::set_port_number(int port) {
  if (!InRange(port, kLowestPortNumber, kHighestPortNumber)) {
    QN_LOG_WARN("Preferences: port number " << port << " is out of range, not changed");
    return false;
  }
  std::lock_guard connection(connection_mutex_);
  {
    std::lock_guard update(update_mutex_);
    {
      std::lock_guard lock(mutex_);
      port_number_ = port;
    }
    (void)PersistGlobalDataLocked();
  }
  NotifyConnectionManager(port, std::nullopt);
  return true;
}

void QNPreferences::set_manual_port_forward(bool enabled) {
  QN_LOG_DEBUG("set_manaul_port_forward(" << (enabled ? 1 : 0) << ")");
  std::lock_guard connection(connection_mutex_);
  {
    std::lock_guard update(update_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (manual_port_forward_ == enabled) return;
      manual_port_forward_ = enabled;
    }
    (void)PersistGlobalDataLocked();
  }
  NotifyConnectionManager(std::nullopt, enabled);
}

void QNPreferences::set_external_ip_check_interval(int minutes) {
  std::lock_guard lock(mutex_);
  external_ip_check_interval_ = ClampOrDefault(minutes, kLowestExternalIpCheckInterval, kHighestExternalIpCheckInterval,
                                               kDefaultExternalIpCheckInterval);
}

void QNPreferences::set_thumbnail_proc_max_cpu(int percent) {
  std::lock_guard lock(mutex_);
  thumbnail_proc_max_cpu_ = ClampOrDefault(percent, kLowestCpuPercentage, kHighestCpuPercentage, kDefaultCpuPercentage);
}

void QNPreferences::set_metadata_proc_max_cpu(int percent) {
  std::lock_guard lock(mutex_);
  metadata_proc_max_cpu_ = ClampOrDefault(percent, kLowestCpuPercentage, kHighestCpuPercentage, kDefaultCpuPercentage);
}

bool QNPreferences::set_tolvane_uuid(const std::string& uuid) {
  if (HoldsLineFeed(uuid)) {
    QN_LOG_WARN("Preferences: refusing a server uuid with a line feed");
    return false;
  }
  std::lock_guard update(update_mutex_);
  {
    std::lock_guard lock(mutex_);
    tolvane_uuid_ = uuid;
  }
  (void)PersistGlobalDataLocked();
  return true;
}

bool QNPreferences::set_tolvane_name(const std::string& name) {
  if (HoldsLineFeed(name)) {
    QN_LOG_WARN("Preferences: refusing a server name with a line feed");
    return false;
  }
  std::lock_guard update(update_mutex_);
  {
    std::lock_guard lock(mutex_);
    tolvane_name_ = name;
  }
  (void)PersistGlobalDataLocked();
  return true;
}

bool QNPreferences::set_db_version(const std::string& version) {
  if (HoldsLineFeed(version)) {
    QN_LOG_WARN("Preferences: refusing a library version with a line feed");
    return false;
  }
  std::lock_guard update(update_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!user_loaded_) return false;
    db_version_ = version;
  }
  (void)PersistUserPrefsLocked();
  return true;
}

bool QNPreferences::add_root_folder(const std::string& path) {
  if (HoldsLineFeed(path)) {
    QN_LOG_WARN("Preferences: refusing a root folder with a line feed");
    return false;
  }
  const std::string expanded = expand_path(path);
  std::lock_guard update(update_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!user_loaded_) return false;
    if (std::find(root_folders_.begin(), root_folders_.end(), expanded) != root_folders_.end()) return false;
    root_folders_.push_back(expanded);
  }
  (void)PersistUserPrefsLocked();
  return true;
}

bool QNPreferences::remove_root_folder(const std::string& path) {
  std::lock_guard update(update_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!user_loaded_) return false;
    const auto found = std::find(root_folders_.begin(), root_folders_.end(), path);
    if (found == root_folders_.end()) return false;
    root_folders_.erase(found);
  }
  (void)PersistUserPrefsLocked();
  return true;
}

// ---------------------------------------------------------------- accessors

std::string QNPreferences::cws_url() const {
  return Read([&] { return cws_url_; });
}
std::string QNPreferences::user_email() const {
  return Read([&] { return user_email_; });
}
std::string QNPreferences::user_password() const {
  return Read([&] { return user_password_; });
}
bool QNPreferences::have_user_credentials() const {
  return Read([&] { return !user_email_.empty() && !user_password_.empty(); });
}
std::string QNPreferences::user_prefs_folder_path() const {
  return Read([&] { return user_prefs_folder_; });
}
std::string QNPreferences::download_folder_path() const {
  return Read([&] { return download_folder_path_; });
}
std::string QNPreferences::thumbnail_folder() const {
  return Read([&] { return thumbnail_folder_; });
}
std::string QNPreferences::default_thumbnail_folder() const {
  return Read([&] { return default_thumbnail_folder_; });
}
std::string QNPreferences::mime_types_file() const {
  return Read([&] { return mime_types_file_; });
}
std::string QNPreferences::mime_mappings_file() const {
  return Read([&] { return mime_mappings_file_; });
}
std::string QNPreferences::ssl_certificate_folder() const {
  return Read([&] { return ssl_certificate_folder_; });
}
std::string QNPreferences::ssl_certificate_path() const {
  return Read([&] { return ssl_certificate_path_; });
}
std::string QNPreferences::database_model_folder() const {
  return Read([&] { return database_model_folder_; });
}
std::string QNPreferences::database_model_path() const {
  return Read([&] { return database_model_path_; });
}
std::string QNPreferences::global_data_file_path() const {
  return Read([&] { return global_data_file_path_; });
}
std::string QNPreferences::global_prefs_path() const {
  return Read([&] { return JoinPath(global_prefs_folder_, global_prefs_filename_); });
}
std::vector<std::string> QNPreferences::default_root_folders() const {
  return Read([&] { return default_root_folders_; });
}
std::string QNPreferences::cws_client_token() const {
  return Read([&] { return cws_client_token_; });
}
std::string QNPreferences::ssl_certificate_password() const {
  return Read([&] { return ssl_certificate_password_; });
}
std::string QNPreferences::relay_agent_shared_text() const {
  return Read([&] { return relay_agent_shared_text_; });
}
std::string QNPreferences::relay_agent_host() const {
  return Read([&] { return relay_agent_host_; });
}
std::string QNPreferences::backup_relay_host() const {
  return Read([&] { return backup_relay_host_; });
}
std::string QNPreferences::tolvane_uuid() const {
  return Read([&] { return tolvane_uuid_; });
}
std::string QNPreferences::last_logged_in_user_email() const {
  return Read([&] { return last_user_email_; });
}
std::string QNPreferences::tolvane_name() const {
  return Read([&] { return tolvane_name_; });
}
std::string QNPreferences::local_ip_address() const {
  return Read([&] { return local_ip_address_; });
}
int QNPreferences::port_number() const {
  return Read([&] { return port_number_; });
}
bool QNPreferences::manual_port_forward() const {
  return Read([&] { return manual_port_forward_; });
}
int QNPreferences::external_ip_check_interval() const {
  return Read([&] { return external_ip_check_interval_; });
}
int QNPreferences::thumbnail_proc_max_cpu() const {
  return Read([&] { return thumbnail_proc_max_cpu_; });
}
int QNPreferences::metadata_proc_max_cpu() const {
  return Read([&] { return metadata_proc_max_cpu_; });
}
bool QNPreferences::user_loaded() const {
  return Read([&] { return user_loaded_; });
}
std::optional<QNUser> QNPreferences::last_loggedin_user() const {
  return Read([&] { return current_user_; });
}
std::string QNPreferences::db_version() const {
  return Read([&] { return user_loaded_ ? db_version_ : std::string(); });
}
std::vector<std::string> QNPreferences::root_folders() const {
  return Read([&] { return user_loaded_ ? root_folders_ : std::vector<std::string>(); });
}
std::string QNPreferences::application_version() const {
  return Read([&] { return application_version_; });
}
std::string QNPreferences::locale() const {
  return Read([&] { return locale_; });
}
std::string QNPreferences::system_info() const {
  return Read([&] { return system_info_; });
}
int QNPreferences::pc_type() const {
  return Read([&] { return pc_type_; });
}
std::string QNPreferences::client_token(int clientType) const {
  if (clientType < 1 || clientType > static_cast<int>(kClientTypes)) return {};
  std::lock_guard lock(mutex_);
  const std::string& own = client_tokens_[static_cast<std::size_t>(clientType)];
  if (own.empty() && clientType == kCwsClientType) return cws_client_token_;
  return own;
}

std::string QNPreferences::user_prefs_path(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const std::string folder = UserFolder(email);
  return folder.empty() ? folder : JoinPath(folder, kQNDefaultUserPrefsFilename);
}

std::string QNPreferences::current_user_prefs_path() const {
  const std::string lastUser = last_logged_in_user_email();
  return lastUser.empty() ? lastUser : user_prefs_path(lastUser);
}

std::string QNPreferences::user_database_path(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const std::string folder = UserFolder(email);
  return folder.empty() ? folder : JoinPath(folder, kQNDefaultDatabaseFilename);
}

std::string QNPreferences::current_user_database_path() const {
  const std::string lastUser = last_logged_in_user_email();
  return lastUser.empty() ? lastUser : user_database_path(lastUser);
}

long long QNPreferences::tunable(Tunable which) const {
  std::lock_guard lock(mutex_);
  return numbers_[static_cast<std::size_t>(which)];
}

std::string QNPreferences::tunable(TextTunable which) const {
  std::lock_guard lock(mutex_);
  return texts_[static_cast<std::size_t>(which)];
}

std::chrono::milliseconds QNPreferences::Duration(Tunable which) const {
  return std::chrono::milliseconds(tunable(which));
}

int QNPreferences::control_port() const { return static_cast<int>(tunable(Tunable::kControlPort)); }
std::size_t QNPreferences::max_client_frame_size() const {
  return static_cast<std::size_t>(tunable(Tunable::kMaxClientFrameSize));
}
int QNPreferences::thumb_max_queued_jobs() const { return static_cast<int>(tunable(Tunable::kThumbMaxQueuedJobs)); }
std::string QNPreferences::lock_folder() const { return tunable(TextTunable::kLockFolder); }
std::string QNPreferences::helper_socket_folder() const { return tunable(TextTunable::kHelperSocketFolder); }
std::string QNPreferences::data_volume_path() const { return tunable(TextTunable::kDataVolumePath); }
std::string QNPreferences::model_name_file() const { return tunable(TextTunable::kModelNameFile); }
std::string QNPreferences::inotify_limit_file() const { return tunable(TextTunable::kInotifyLimitFile); }
std::string QNPreferences::route_file() const { return tunable(TextTunable::kRouteFile); }
std::string QNPreferences::tls_minimum_version() const { return tunable(TextTunable::kTlsMinimumVersion); }
std::string QNPreferences::tls_ca_file() const { return tunable(TextTunable::kTlsCaFile); }

std::chrono::milliseconds QNPreferences::cws_connect_timeout() const { return Duration(Tunable::kCwsConnectTimeout); }
std::chrono::milliseconds QNPreferences::cws_total_timeout() const { return Duration(Tunable::kCwsTotalTimeout); }
std::chrono::milliseconds QNPreferences::control_port_read_timeout() const {
  return Duration(Tunable::kControlPortReadTimeout);
}
std::chrono::milliseconds QNPreferences::shared_key_sweep_period() const {
  return Duration(Tunable::kSharedKeySweepPeriod);
}
std::chrono::milliseconds QNPreferences::helper_stop_grace() const { return Duration(Tunable::kHelperStopGrace); }
std::chrono::milliseconds QNPreferences::helper_connect_timeout() const {
  return Duration(Tunable::kHelperConnectTimeout);
}
std::chrono::milliseconds QNPreferences::helper_receive_timeout() const {
  return Duration(Tunable::kHelperReceiveTimeout);
}
std::chrono::milliseconds QNPreferences::helper_ready_wait() const { return Duration(Tunable::kHelperReadyWait); }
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
std::chrono::milliseconds QNPreferences::self_ping_wait() const { return Duration(Tunable::kSelfPingWait); }
std::chrono::milliseconds QNPreferences::get_file_abort_pause() const { return Duration(Tunable::kGetFileAbortPause); }
std::chrono::milliseconds QNPreferences::endpoint_ping_spacing() const {
  return Duration(Tunable::kEndpointPingSpacing);
}
std::chrono::milliseconds QNPreferences::upnp_discovery_timeout() const {
  return Duration(Tunable::kUpnpDiscoveryTimeout);
}
