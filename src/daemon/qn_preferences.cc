// QNPreferences: the state of the settings and of the current user, the
// start-up steps, the setters and the accessors. The files are read and
// written in qn_preferences_files.cc, the tunables kept in
// qn_preferences_tunables.cc.

#include "daemon/qn_preferences.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <utility>

#include "common/qn_constants.h"
#include "common/qn_logger.h"
#include "common/qn_networking_constants.h"
#include "common/qn_path_utils.h"
#include "common/qn_preference_file_parser.h"
#include "common/qn_preference_keys.h"
#include "common/qn_utils.h"
#include "common/qn_version.h"

namespace fs = std::filesystem;

namespace {

// The model name file is a few bytes; anything past this is not a model name.
constexpr std::size_t kMaxModelNameFileSize = 64 * 1024;

// The client type that client_token answers with cws_client_token_ when it has no token of its
// own.
constexpr int kCwsClientType = 5;

bool HoldsLineFeed(const std::string& text) { return text.find('\n') != std::string::npos; }

bool InRange(long long value, long long lowest, long long highest) { return value >= lowest && value <= highest; }

// Despite the name, nothing is moved to the nearest bound: 150 in a range of 0 to 100 gives the
// default, not 100. Both ends of the range are accepted, and the cast cannot lose bits because the
// value then lies between two int bounds.
int ClampOrDefault(long long value, int lowest, int highest, int defaultValue) {
  return InRange(value, lowest, highest) ? static_cast<int>(value) : defaultValue;
}

}  // namespace

// An e-mail names the user's folder, so it must be one plain path component.
bool QNPreferences::IsSafeEmail(const std::string& email) {
  return !email.empty() && email != "." && email != ".." && email.find('/') == std::string::npos &&
         email.find('\0') == std::string::npos;
}

// Gives the port, interval, CPU limits and tunables usable values before Init has read a file; an
// empty parser lacks every key, so ReadTunables falls back to its defaults.
QNPreferences::QNPreferences()
    : port_number_(kQNDefaultListeningPort),
      external_ip_check_interval_(kDefaultExternalIpCheckInterval),
      thumbnail_proc_max_cpu_(kDefaultCpuPercentage),
      metadata_proc_max_cpu_(kDefaultCpuPercentage),
      tunables_(ReadTunables(QNPreferenceFileParser())) {}

QNPreferences::~QNPreferences() = default;

// The values are loaded in two separate holds of update_mutex_, so that beforeUserFile can run
// between them without it. connection_mutex_ stays held for the whole call, so that callback must
// not call set_port_number or set_manual_port_forward, which take it too.
bool QNPreferences::Init(const std::string& configPath, const std::function<void()>& beforeUserFile) {
  QNMutexLock connection(connection_mutex_);
  bool globalOk = false;
  {
    QNMutexLock update(update_mutex_);
    setupApplicationInfo();
    setupFilePaths(configPath);
    globalOk = loadGlobalFilesLocked();
    // The model name file is a setting of the configuration just read.
    const int pcType = computePCType(model_name_file());
    // Taken only after the model file has been read, so no accessor waits for the disk.
    QNMutexLock lock(mutex_);
    pc_type_ = pcType;
  }
  if (beforeUserFile) {
    beforeUserFile();
  }
  bool userOk = false;
  {
    QNMutexLock update(update_mutex_);
    userOk = loadLastUserLocked();
  }
  // Hands over both values as loaded. As connection_mutex_ is still held, a setter on another
  // thread can only pass on its newer value after this one.
  NotifyConnectionManager(port_number(), manual_port_forward());
  return globalOk && userOk;
}

void QNPreferences::setupApplicationInfo() {
  std::string locale;
  // The empty name selects the locale of the environment for the whole process. A null result
  // leaves the text empty; otherwise it is cut at the first dot, so "en_US.UTF-8" becomes "en_US",
  // while "C" has no dot and is kept whole.
  if (const char* name = std::setlocale(LC_ALL, "")) {
    locale = name;
    locale = locale.substr(0, locale.find('.'));
  }
  std::string system;
  utsname names{};
  if (::uname(&names) == 0) {
    system = std::string(names.sysname) + " - " + names.release;
  }

  QNMutexLock lock(mutex_);
  locale_ = locale;
  system_info_ = system;
  application_version_ = kQNVersion;
}

// Looks for "MBX" anywhere in the text and then for a model number, which need not stand next to
// it: "mbx-720" gives kQNPCTypeMBX720, which is 7. A file that cannot be opened, lacks "MBX" or
// has no known number gives the generic type, 9.
int QNPreferences::computePCType(const std::string& modelNameFile) {
  std::ifstream in(modelNameFile);
  if (!in.is_open()) {
    QN_LOG_DEBUG("Model name file not opened, defaulting to generic NAS [" << kQNPCTypeGenericNAS << "]");
    return kQNPCTypeGenericNAS;
  }
  std::string text;
  std::string line;
  while (text.size() < kMaxModelNameFileSize && std::getline(in, line)) text += line;
  // getline has dropped the line feeds, so a name split over two lines is searched as one. The
  // unsigned char parameter matters because toupper is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (text.find("MBX") == std::string::npos) {
    QN_LOG_DEBUG("Model name file doesn't look valid, defaulting to generic NAS [" << kQNPCTypeGenericNAS << "]");
    return kQNPCTypeGenericNAS;
  }
  // The numbers are tried in a fixed order, so a text holding both 710 and 725 counts as a 710.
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

// Splits a usable configPath into folder and file name: "/etc/q/my.conf" gives "/etc/q" and
// "my.conf". An empty path, a missing file or a directory selects the defaults, and only then is
// user_prefs_folder_ set here. The error code keeps the file checks from throwing.
void QNPreferences::setupFilePaths(const std::string& configPath) {
  std::error_code ec;
  const fs::path config(configPath);
  const bool valid = !configPath.empty() && fs::exists(config, ec) && !fs::is_directory(config, ec);
  if (!valid) {
    QN_LOG_WARN("Global config file not valid, using default paths.");
  }
  QNMutexLock lock(mutex_);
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

// Both checks come before the lock and before the first change, so a refused user leaves the
// current one untouched. After them the result is true even when a file could not be written,
// because the log-in then holds in memory.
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
  QNMutexLock update(update_mutex_);
  // Must come before the reset: at this point the record, the folders and last_user_email_ still
  // belong to the previous user.
  if (user_loaded()) {
    (void)PersistUserPrefsLocked();
  }
  // Clears the library version and folders of the previous user, so that they are not taken over
  // by a new user who has no file yet.
  resetUserLocked();
  const bool fromFile = loadUserPreferencesLocked(user.email());
  {
    QNMutexLock lock(mutex_);
    // The user, the last e-mail, the folders and the loaded flag change in one hold of mutex_, so
    // no reader sees a loaded user with another user's folders. Emptying the configured account
    // makes have_user_credentials false from here on.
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

// The order matters: the user's file is written while the state is still there, and the global
// data file only after the last e-mail is emptied. With no user loaded nothing changes, and the
// last e-mail is kept as well.
void QNPreferences::UserLoggedOut() {
  QNMutexLock update(update_mutex_);
  if (!user_loaded()) return;
  (void)PersistUserPrefsLocked();
  resetUserLocked();
  {
    QNMutexLock lock(mutex_);
    last_user_email_.clear();
  }
  (void)PersistGlobalDataLocked();
}

void QNPreferences::reset() {
  QNMutexLock update(update_mutex_);
  resetLocked();
}

// Leaves the port, server name, uuid and tokens as they are. The inner block has to end before
// resetUserLocked is called, since that takes mutex_ itself.
void QNPreferences::resetLocked() {
  {
    QNMutexLock lock(mutex_);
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

// Does not touch last_user_email_; each caller deals with it: UserLoggedin overwrites it, while
// UserLoggedOut and resetLocked empty it.
void QNPreferences::resetUserLocked() {
  QNMutexLock lock(mutex_);
  user_loaded_ = false;
  current_user_.reset();
  db_version_.clear();
  root_folders_.clear();
}

// Installing a hook does not call it, so the present port and flag are not handed over here. A
// call already under way on another thread works on its own copies and may still run an old hook
// after this returns.
void QNPreferences::SetConnectionManagerHooks(std::function<void(int)> setListeningPort,
                                              std::function<void(bool)> setManualPortForward) {
  QNMutexLock lock(mutex_);
  set_listening_port_hook_ = std::move(setListeningPort);
  set_manual_port_forward_hook_ = std::move(setManualPortForward);
}

// An empty optional skips its hook: set_port_number(8080) passes no flag, so only the port hook
// runs. The hooks are copied under mutex_ and called after its release, because a hook may use the
// accessors, which take that mutex.
void QNPreferences::NotifyConnectionManager(std::optional<int> port, std::optional<bool> manualPortForward) {
  std::function<void(int)> portHook;
  std::function<void(bool)> forwardHook;
  {
    QNMutexLock lock(mutex_);
    portHook = set_listening_port_hook_;
    forwardHook = set_manual_port_forward_hook_;
  }
  if (port && portHook) portHook(*port);
  if (manualPortForward && forwardHook) forwardHook(*manualPortForward);
}

std::string QNPreferences::UserFolder(const std::string& email) const {
  if (!IsSafeEmail(email)) {
    QN_LOG_WARN("Preferences: an e-mail that cannot name a folder has no user folder");
    return {};
  }
  return JoinPath(user_prefs_folder_, email);
}

bool QNPreferences::set_port_number(int port) {
  if (!InRange(port, kLowestPortNumber, kHighestPortNumber)) {
    QN_LOG_WARN("Preferences: port number " << port << " is out of range, not changed");
    return false;
  }
  // Held from before the store until the hook has returned, so two threads changing the port reach
  // the hook in the order in which their values were stored.
  QNMutexLock connection(connection_mutex_);
  {
    QNMutexLock update(update_mutex_);
    int previous = 0;
    {
      QNMutexLock lock(mutex_);
      previous = std::exchange(port_number_, port);
    }
    if (!PersistGlobalDataLocked()) {
      // A change the file does not hold would be lost at the next start.
      QNMutexLock lock(mutex_);
      // No other port change can have come in between, as update_mutex_ has been held since the
      // exchange, so the old value can simply be put back. The hook is then not called, though a
      // reader may have seen the new port for a moment.
      port_number_ = previous;
      return false;
    }
  }
  NotifyConnectionManager(port, std::nullopt);
  return true;
}

// Unlike the port, a flag that could not be written is kept, and the hook still receives it.
void QNPreferences::set_manual_port_forward(bool enabled) {
  QN_LOG_DEBUG("set_manaul_port_forward(" << (enabled ? 1 : 0) << ")");
  QNMutexLock connection(connection_mutex_);
  {
    QNMutexLock update(update_mutex_);
    {
      QNMutexLock lock(mutex_);
      // Leaves before both the rewrite and the hook, so repeating the same flag costs no disk
      // write and does not disturb the port mapping.
      if (manual_port_forward_ == enabled) return;
      manual_port_forward_ = enabled;
    }
    (void)PersistGlobalDataLocked();
  }
  NotifyConnectionManager(std::nullopt, enabled);
}

void QNPreferences::set_external_ip_check_interval(int minutes) {
  QNMutexLock lock(mutex_);
  external_ip_check_interval_ = ClampOrDefault(minutes, kLowestExternalIpCheckInterval, kHighestExternalIpCheckInterval,
                                               kDefaultExternalIpCheckInterval);
}

// 0 and 100 are both accepted; -1 or 101 stores kDefaultCpuPercentage, and the caller is not told.
void QNPreferences::set_thumbnail_proc_max_cpu(int percent) {
  QNMutexLock lock(mutex_);
  thumbnail_proc_max_cpu_ = ClampOrDefault(percent, kLowestCpuPercentage, kHighestCpuPercentage, kDefaultCpuPercentage);
}

void QNPreferences::set_metadata_proc_max_cpu(int percent) {
  QNMutexLock lock(mutex_);
  metadata_proc_max_cpu_ = ClampOrDefault(percent, kLowestCpuPercentage, kHighestCpuPercentage, kDefaultCpuPercentage);
}

// True means stored, not written: after a failed write the new uuid stays in memory, where
// set_tolvane_name would go back to the old value.
bool QNPreferences::set_tolvane_uuid(const std::string& uuid) {
  if (HoldsLineFeed(uuid)) {
    QN_LOG_WARN("Preferences: refusing a server uuid with a line feed");
    return false;
  }
  QNMutexLock update(update_mutex_);
  {
    QNMutexLock lock(mutex_);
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
  QNMutexLock update(update_mutex_);
  std::string previous;
  {
    QNMutexLock lock(mutex_);
    // The old name is kept for the case that the write fails. update_mutex_ stays held until then,
    // so putting it back cannot overwrite a later change.
    previous = std::exchange(tolvane_name_, name);
  }
  if (!PersistGlobalDataLocked()) {
    QNMutexLock lock(mutex_);
    tolvane_name_ = std::move(previous);
    return false;
  }
  return true;
}

bool QNPreferences::set_db_version(const std::string& version) {
  if (HoldsLineFeed(version)) {
    QN_LOG_WARN("Preferences: refusing a library version with a line feed");
    return false;
  }
  QNMutexLock update(update_mutex_);
  {
    QNMutexLock lock(mutex_);
    // Checked in the same hold of mutex_ as the store, while update_mutex_ keeps a log-out or
    // log-in waiting until the file is written. The version therefore cannot end up with another
    // user.
    if (!user_loaded_) return false;
    db_version_ = version;
  }
  (void)PersistUserPrefsLocked();
  return true;
}

// The path is expanded before any lock is taken, and the duplicate check compares the expanded
// text, so two spellings that expand alike are listed once. A failed write still gives true, with
// the folder kept in memory.
bool QNPreferences::add_root_folder(const std::string& path) {
  if (HoldsLineFeed(path)) {
    QN_LOG_WARN("Preferences: refusing a root folder with a line feed");
    return false;
  }
  const std::string expanded = expand_path(path);
  QNMutexLock update(update_mutex_);
  {
    QNMutexLock lock(mutex_);
    if (!user_loaded_) return false;
    if (std::find(root_folders_.begin(), root_folders_.end(), expanded) != root_folders_.end()) return false;
    root_folders_.push_back(expanded);
  }
  (void)PersistUserPrefsLocked();
  return true;
}

// The path is not expanded here, so callers have to pass an entry as root_folders() returns it.
// The remaining folders keep their order.
bool QNPreferences::remove_root_folder(const std::string& path) {
  QNMutexLock update(update_mutex_);
  {
    QNMutexLock lock(mutex_);
    if (!user_loaded_) return false;
    const auto found = std::find(root_folders_.begin(), root_folders_.end(), path);
    if (found == root_folders_.end()) return false;
    root_folders_.erase(found);
  }
  (void)PersistUserPrefsLocked();
  return true;
}

// Read runs the lambda with mutex_ held and returns by value, so the copy is complete before the
// lock is released. The lambda carries REQUIRES because the thread safety analysis does not see
// the lock taken inside Read. The accessors below work the same way.
std::string QNPreferences::cws_url() const {
  return Read([&]() REQUIRES(mutex_) { return cws_url_; });
}

std::string QNPreferences::user_email() const {
  return Read([&]() REQUIRES(mutex_) { return user_email_; });
}

std::string QNPreferences::user_password() const {
  return Read([&]() REQUIRES(mutex_) { return user_password_; });
}

// Both texts are tested in one hold; two separate accessor calls could have a log-in empty them in
// between.
bool QNPreferences::have_user_credentials() const {
  return Read([&]() REQUIRES(mutex_) { return !user_email_.empty() && !user_password_.empty(); });
}

std::string QNPreferences::user_prefs_folder_path() const {
  return Read([&]() REQUIRES(mutex_) { return user_prefs_folder_; });
}

std::string QNPreferences::download_folder_path() const {
  return Read([&]() REQUIRES(mutex_) { return download_folder_path_; });
}

std::string QNPreferences::thumbnail_folder() const {
  return Read([&]() REQUIRES(mutex_) { return thumbnail_folder_; });
}

std::string QNPreferences::default_thumbnail_folder() const {
  return Read([&]() REQUIRES(mutex_) { return default_thumbnail_folder_; });
}

std::string QNPreferences::mime_types_file() const {
  return Read([&]() REQUIRES(mutex_) { return mime_types_file_; });
}

std::string QNPreferences::mime_mappings_file() const {
  return Read([&]() REQUIRES(mutex_) { return mime_mappings_file_; });
}

std::string QNPreferences::ssl_certificate_path() const {
  return Read([&]() REQUIRES(mutex_) { return ssl_certificate_path_; });
}

std::string QNPreferences::database_model_path() const {
  return Read([&]() REQUIRES(mutex_) { return database_model_path_; });
}

std::string QNPreferences::global_data_file_path() const {
  return Read([&]() REQUIRES(mutex_) { return global_data_file_path_; });
}

// The folder and the file name are joined under one lock, so they belong to the same configuration
// path.
std::string QNPreferences::global_prefs_path() const {
  return Read([&]() REQUIRES(mutex_) { return JoinPath(global_prefs_folder_, global_prefs_filename_); });
}

std::vector<std::string> QNPreferences::default_root_folders() const {
  return Read([&]() REQUIRES(mutex_) { return default_root_folders_; });
}

std::string QNPreferences::cws_client_token() const {
  return Read([&]() REQUIRES(mutex_) { return cws_client_token_; });
}

std::string QNPreferences::ssl_certificate_password() const {
  return Read([&]() REQUIRES(mutex_) { return ssl_certificate_password_; });
}

std::string QNPreferences::relay_agent_shared_text() const {
  return Read([&]() REQUIRES(mutex_) { return relay_agent_shared_text_; });
}

std::string QNPreferences::relay_agent_host() const {
  return Read([&]() REQUIRES(mutex_) { return relay_agent_host_; });
}

std::string QNPreferences::backup_relay_host() const {
  return Read([&]() REQUIRES(mutex_) { return backup_relay_host_; });
}

std::string QNPreferences::tolvane_uuid() const {
  return Read([&]() REQUIRES(mutex_) { return tolvane_uuid_; });
}

std::string QNPreferences::last_logged_in_user_email() const {
  return Read([&]() REQUIRES(mutex_) { return last_user_email_; });
}

std::string QNPreferences::tolvane_name() const {
  return Read([&]() REQUIRES(mutex_) { return tolvane_name_; });
}

std::string QNPreferences::local_ip_address() const {
  return Read([&]() REQUIRES(mutex_) { return local_ip_address_; });
}

int QNPreferences::port_number() const {
  return Read([&]() REQUIRES(mutex_) { return port_number_; });
}

bool QNPreferences::manual_port_forward() const {
  return Read([&]() REQUIRES(mutex_) { return manual_port_forward_; });
}

int QNPreferences::external_ip_check_interval() const {
  return Read([&]() REQUIRES(mutex_) { return external_ip_check_interval_; });
}

int QNPreferences::thumbnail_proc_max_cpu() const {
  return Read([&]() REQUIRES(mutex_) { return thumbnail_proc_max_cpu_; });
}

int QNPreferences::metadata_proc_max_cpu() const {
  return Read([&]() REQUIRES(mutex_) { return metadata_proc_max_cpu_; });
}

bool QNPreferences::user_loaded() const {
  return Read([&]() REQUIRES(mutex_) { return user_loaded_; });
}

// May hold a record while user_loaded() is false, so its presence alone does not show that a user
// is logged in.
std::optional<QNUser> QNPreferences::last_loggedin_user() const {
  return Read([&]() REQUIRES(mutex_) { return current_user_; });
}

std::string QNPreferences::db_version() const {
  return Read([&]() REQUIRES(mutex_) { return user_loaded_ ? db_version_ : std::string(); });
}

// The flag and the list are read together, so a log-out on another thread gives either the full
// list or an empty one.
std::vector<std::string> QNPreferences::root_folders() const {
  return Read([&]() REQUIRES(mutex_) { return user_loaded_ ? root_folders_ : std::vector<std::string>(); });
}

std::string QNPreferences::application_version() const {
  return Read([&]() REQUIRES(mutex_) { return application_version_; });
}

std::string QNPreferences::locale() const {
  return Read([&]() REQUIRES(mutex_) { return locale_; });
}

std::string QNPreferences::system_info() const {
  return Read([&]() REQUIRES(mutex_) { return system_info_; });
}

int QNPreferences::pc_type() const {
  return Read([&]() REQUIRES(mutex_) { return pc_type_; });
}

// The range check has to come before the indexing: the array has ten slots for types 1 to 9, with
// slot 0 unused, so 0 and 10 give an empty text. An empty slot 5 gives cws_client_token_, while
// any other empty slot is returned as it is. The reference is copied into the result before the
// lock ends.
std::string QNPreferences::client_token(int clientType) const {
  if (clientType < 1 || clientType > static_cast<int>(kClientTypes)) return {};
  QNMutexLock lock(mutex_);
  const std::string& own = client_tokens_[static_cast<std::size_t>(clientType)];
  if (own.empty() && clientType == kCwsClientType) return cws_client_token_;
  return own;
}

// Takes mutex_ because UserFolder reads the users folder. An empty folder is passed on as it is;
// joining it would name a "user.conf" outside any user's folder.
std::string QNPreferences::user_prefs_path(const std::string& email) const {
  QNMutexLock lock(mutex_);
  const std::string folder = UserFolder(email);
  return folder.empty() ? folder : JoinPath(folder, kQNDefaultUserPrefsFilename);
}

// The e-mail is read and its lock released before user_prefs_path takes the same mutex. If the
// last user changes in between, the path still belongs to the e-mail that was read.
std::string QNPreferences::current_user_prefs_path() const {
  const std::string lastUser = last_logged_in_user_email();
  return lastUser.empty() ? lastUser : user_prefs_path(lastUser);
}

std::string QNPreferences::user_database_path(const std::string& email) const {
  QNMutexLock lock(mutex_);
  const std::string folder = UserFolder(email);
  return folder.empty() ? folder : JoinPath(folder, kQNDefaultDatabaseFilename);
}

// Also takes mutex_ twice in turn, so a caller that needs the user and the path to match should
// read the e-mail once and pass it to user_database_path.
std::string QNPreferences::current_user_database_path() const {
  const std::string lastUser = last_logged_in_user_email();
  return lastUser.empty() ? lastUser : user_database_path(lastUser);
}
