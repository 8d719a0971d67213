// The files of QNPreferences: the start-up load of the global configuration
// file, the global data file and the last user's file, and the rewriting of
// the data file and the user's file, each through a temporary file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_networking_constants.h"
#include "common/qn_path_utils.h"
#include "common/qn_preference_file_parser.h"
#include "common/qn_preference_keys.h"
#include "common/qn_unique_fd.h"
#include "common/qn_utils.h"
#include "daemon/qn_preferences.h"

namespace fs = std::filesystem;
using Keys = QNPreferenceKeys;

namespace {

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

// Reads one settings file. A missing file is normal (first start, first
// log-in); a directory or an unreadable file in its place is worth a WARN.
bool ReadSettingsFile(QNPreferenceFileParser& parser, const std::string& path) {
  // The error_code overloads report failures through ec, so a problem with one settings file
  // cannot throw out of a load.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A missing file can set ec as well, so this test has to come before the one on ec; the other
  // way round, a normal first start would log a WARN.
  if (status.type() == fs::file_type::not_found) {
    QN_LOG_INFO("Preferences: no settings file [" << QNLogText(path) << "], using defaults");
    return false;
  }
  if (ec) {
    QN_LOG_WARN("Preferences: cannot read settings file [" << QNLogText(path) << "]: " << ec.message());
    return false;
  }
  // Opening a directory with O_RDONLY succeeds, so the open below would not catch this case.
  if (fs::is_directory(status)) {
    QN_LOG_WARN("Preferences: settings file [" << QNLogText(path) << "] is a directory, using defaults");
    return false;
  }
  // This open is only a probe: it yields an errno text for the log, and the descriptor is closed
  // unread because the parser takes the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QN_LOG_WARN("Preferences: cannot open settings file [" << QNLogText(path) << "]: " << ErrnoText(errno));
    return false;
  }
  ::close(fd);
  return parser.ParsePreferencesFile(path, false);
}

// Loops because write may take fewer bytes than offered: with 10 bytes and a first write of 4, the
// next call offers the 6 bytes from offset 4. Empty content succeeds without a write. On false,
// errno is still that of the failed write, and WriteFileAtomically logs it.
bool WriteAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // An interrupted write that returns -1 has written nothing, so the same range is offered
      // again.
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
  // A bare file name has no parent path; "." then serves both the temporary name and the folder
  // sync at the end.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // For "/a/user.conf" this gives "/a/.user.conf.tmp". Being in the same folder matters because
  // rename cannot cross file systems. The name is the same on every call, so two rewrites of one
  // path must not overlap; the public Persist methods take update_mutex_ for the whole write.
  const std::string temp = (folder / ("." + target.filename().string() + ".tmp")).string();
  // The error number is passed in as a value because logging and unlink may change errno.
  // removeTemp is false only when the create step fails, since no temporary file of this call
  // exists then.
  const auto fail = [&](const char* step, int error, bool removeTemp) {
    QN_LOG_WARN("Preferences: could not write [" << QNLogText(path) << "] (" << step << "): " << ErrnoText(error));
    if (removeTemp) ::unlink(temp.c_str());
    return false;
  };

  ::unlink(temp.c_str());  // a leftover of an earlier, interrupted rewrite
  // O_EXCL makes the open fail if anything already has this name, a symbolic link included, which
  // is why the unlink above has to run first.
  QNUniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (file.get() < 0) return fail("create", errno, false);

  std::optional<mode_t> mode = exactMode;
  struct stat old {};
  // The mask drops the file-type bits: a regular file's 0100644 becomes 0644. If stat fails, as
  // for a new file, mode stays empty and the fchmod is skipped.
  if (!mode && ::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  // The mode is set before any content is written, so a user's password is never in a file with
  // wider access than the final one. Unlike the mode given to open, fchmod is not reduced by the
  // umask.
  if (mode && ::fchmod(file.get(), *mode) != 0) return fail("chmod", errno, true);
  if (!WriteAll(file.get(), content)) return fail("write", errno, true);
  // The content must be on disk before the rename; otherwise a crash could leave the new name
  // pointing at an empty or partial file.
  if (::fsync(file.get()) != 0) return fail("fsync", errno, true);
  // Some file systems report a delayed write error only at close, so the result counts as a step
  // of its own before the old file is replaced.
  if (!file.Close()) return fail("close", errno, true);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno, true);

  // The rename itself reaches the disk with the folder.
  QNUniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // By now the new content is in place under the final name, so a folder that cannot be opened or
  // synced does not turn the result into false.
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0) {
    QN_LOG_WARN("Preferences: could not sync folder of [" << QNLogText(path) << "]: " << ErrnoText(errno));
  }
  return true;
}

// Creates a folder and its missing parents, each accessible to the owner
// only. False with one ERROR line when a step fails.
bool CreatePrivateFolders(const std::string& folder) {
  // Grows one component at a time: "/a/b" is tried as "/", "/a" and "/a/b", so each parent exists
  // before its child is made.
  fs::path partial;
  for (const auto& part : fs::path(folder)) {
    partial /= part;
    // The root needs no creating, and a trailing slash yields an empty last component.
    if (part == "/" || part.empty()) continue;
    // The umask can take bits away from the mkdir mode, so chmod sets 0700 exactly. This happens
    // only for folders made here; a folder that already existed keeps its mode.
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (::chmod(partial.c_str(), 0700) != 0) {
        QN_LOG_ERROR("Preferences: cannot set the mode of user data folder [" << QNLogText(partial.native())
                                                                              << "]: " << ErrnoText(errno));
        return false;
      }
      continue;
    }
    // Saved at once, because the is_directory call below may overwrite errno before it is logged.
    const int error = errno;
    std::error_code ec;
    // EEXIST is also what mkdir reports when a plain file has the name, so only a directory, or a
    // link to one, lets the walk go on.
    if (error == EEXIST && fs::is_directory(partial, ec)) continue;
    QN_LOG_ERROR("Preferences: cannot create user data folder [" << QNLogText(partial.native())
                                                                 << "]: " << ErrnoText(error));
    return false;
  }
  return true;
}

// Keeps order and count, so an empty list stays empty; loadUserPreferencesLocked relies on that to
// detect a user without folders.
std::vector<std::string> ExpandAll(const std::vector<std::string>& paths) {
  std::vector<std::string> expanded;
  expanded.reserve(paths.size());
  for (const auto& path : paths) expanded.push_back(expand_path(path));
  return expanded;
}

}  // namespace

// Locks are taken in the order connection_mutex_, update_mutex_, mutex_. The inner block releases
// update_mutex_ before the notification, while connection_mutex_ stays held, so two loads cannot
// deliver their port settings in swapped order. The notification goes out even when the load
// returns false, because the fields have been rewritten anyway.
bool QNPreferences::loadPreferencesData() {
  QNMutexLock connection(connection_mutex_);
  bool ok = false;
  {
    QNMutexLock update(update_mutex_);
    ok = loadPreferencesDataLocked();
  }
  NotifyConnectionManager(port_number(), manual_port_forward());
  return ok;
}

// Needs neither connection_mutex_ nor a notification, since the configuration file does not set
// the port number or the port forwarding flag.
bool QNPreferences::loadGlobalPreferences() {
  QNMutexLock update(update_mutex_);
  return loadGlobalPreferencesLocked();
}

// Follows the locking of loadPreferencesData, because the data file carries both values that the
// connection manager is told about.
bool QNPreferences::loadGlobalData() {
  QNMutexLock connection(connection_mutex_);
  bool ok = false;
  {
    QNMutexLock update(update_mutex_);
    ok = loadGlobalDataLocked();
  }
  NotifyConnectionManager(port_number(), manual_port_forward());
  return ok;
}

bool QNPreferences::loadUserPreferences(const std::string& email) {
  QNMutexLock update(update_mutex_);
  return loadUserPreferencesLocked(email);
}

// The global files come first: they supply the last user's address and the folder its file is in.
// loadLastUserLocked stands on the left of && so that it runs even when a global file failed to
// load.
bool QNPreferences::loadPreferencesDataLocked() {
  const bool globalOk = loadGlobalFilesLocked();
  return loadLastUserLocked() && globalOk;
}

// The configuration file must be read before the data file, whose path it determines. Both results
// are stored first, so a failed configuration load does not keep the data file from being read.
bool QNPreferences::loadGlobalFilesLocked() {
  resetLocked();
  const bool globalOk = loadGlobalPreferencesLocked();
  const bool dataOk = loadGlobalDataLocked();
  return globalOk && dataOk;
}

// No last user counts as success, as there is nothing to load.
bool QNPreferences::loadLastUserLocked() {
  const std::string lastUser = last_logged_in_user_email();
  return lastUser.empty() || loadUserPreferencesLocked(lastUser);
}

// Parses, expands paths and checks ranges before taking mutex_, so readers wait only for the
// assignments. A false result does not stop the work: the fields are then filled from whatever the
// parser returns, with the path settings falling back to their defaults.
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
  // The empty default lets the check below notice a missing key and log it, which a default passed
  // in here would hide. This relies on expand_path returning empty text for empty text.
  std::string downloadFolder = path(Keys::kQuarnelDownloadFolder, "");
  if (downloadFolder.empty()) {
    QN_LOG_WARN("Preferences: Quarnel download folder not set in preferences, using default ["
                << kQNDefaultQuarnelDownloadFolder << "]");
    downloadFolder = kQNDefaultQuarnelDownloadFolder;
  }

  TunableValues tunables = ReadTunables(parser);

  // All fields change under one hold of mutex_, so a reader that locks it sees no mix of old and
  // new values within that hold.
  QNMutexLock lock(mutex_);
  cws_url_ = parser.value(Keys::kCwsUrl);
  user_email_ = parser.value(Keys::kEmail);
  user_password_ = parser.value(Keys::kPassword);
  // Both lists start out equal. root_folders_ may later be replaced by a user's own list, while
  // default_root_folders_ keeps the configured one as the fallback.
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
  // Starts at 1 because entry 0 of kClientTokenKeys is a null pointer. The table ends at index 9,
  // so raising kClientTypes beyond that needs new entries there.
  for (std::size_t type = 1; type <= kClientTypes; ++type) {
    client_tokens_[type] = parser.value(*kClientTokenKeys[type]);
  }
  tunables_ = std::move(tunables);
  return ok;
}

bool QNPreferences::loadGlobalDataLocked() {
  QNPreferenceFileParser parser;
  const bool ok = ReadSettingsFile(parser, global_data_file_path());

  std::string lastUser = parser.value(Keys::kLastUserEmail);
  // The address becomes part of a path, so an unsuitable one is dropped here. loadLastUserLocked
  // then finds no user and reports success.
  if (!lastUser.empty() && !IsSafeEmail(lastUser)) {
    QN_LOG_WARN("Preferences: " << Keys::kLastUserEmail << " cannot name a user folder, ignored");
    lastUser.clear();
  }

  const std::string portText = parser.value(Keys::kPortNumber);
  QN_LOG_DEBUG("Preferences: Port number in preferences file: " << QNLogText(portText));
  // This number is only for the log: text without a number shows as 0, while storedPort below
  // becomes kQNDefaultListeningPort.
  const long long port = LeadingNumber(portText).value_or(0);
  QN_LOG_DEBUG("Preferences: setting port number: " << port);
  const int storedPort = static_cast<int>(
      RangedSetting(Keys::kPortNumber, portText, kQNDefaultListeningPort, kLowestPortNumber, kHighestPortNumber));

  const std::string forwardText = parser.value(Keys::kManualPortForwarding);
  QN_LOG_DEBUG("Preferences: manual port forwarding enabled: " << QNLogText(forwardText));
  // Only the exact text "yes" switches forwarding on; "Yes", "true" or an empty value leave it
  // off. GlobalDataText writes the same spelling.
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

  // Everything has been checked by now. A rejected number was replaced by its default and does not
  // affect ok, which only tells whether the file could be read and parsed.
  QNMutexLock lock(mutex_);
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
  // This test decides the outcome, which is why the result of the read is discarded: a file that
  // gave no matching address ends here too, before any field is touched.
  if (parser.value(Keys::kEmail) != email) {
    QN_LOG_DEBUG("Preferences: user file [" << QNLogText(path) << "] is not the file of this user");
    return false;
  }
  QNUser user(parser.value(Keys::kEmail), parser.value(Keys::kPassword), parser.value(Keys::kUserId),
              parser.value(Keys::kSessionId), parser.value(Keys::kFirstName), parser.value(Keys::kLastName));
  const std::vector<std::string> folders = ExpandAll(parser.folders());

  QNMutexLock lock(mutex_);
  current_user_ = std::move(user);
  db_version_ = parser.value(Keys::kDbVersion);
  // A user's file without folders falls back to the configured list, so switching users does not
  // keep the previous user's folders.
  root_folders_ = folders.empty() ? default_root_folders_ : folders;
  return true;
}

bool QNPreferences::PersistGlobalData() {
  QNMutexLock update(update_mutex_);
  return PersistGlobalDataLocked();
}

bool QNPreferences::PersistUserPrefs() {
  QNMutexLock update(update_mutex_);
  return PersistUserPrefsLocked();
}

// Holds update_mutex_ across both writes, and stores the results first so that a failed data file
// does not keep the user's file from being written.
bool QNPreferences::PersistAll() {
  QNMutexLock update(update_mutex_);
  const bool global = PersistGlobalDataLocked();
  const bool user = PersistUserPrefsLocked();
  return global && user;
}

// Takes path and text together under mutex_, then writes after releasing it, so readers do not
// wait for the disk. update_mutex_, held by the caller, keeps an older snapshot from overwriting a
// newer one.
bool QNPreferences::PersistGlobalDataLocked() {
  std::string path;
  std::string text;
  {
    QNMutexLock lock(mutex_);
    path = global_data_file_path_;
    text = GlobalDataText();
  }
  // Without a path there is nowhere to write, and this counts as success.
  if (path.empty()) return true;
  return WriteFileAtomically(path, text, std::nullopt);
}

bool QNPreferences::PersistUserPrefsLocked() {
  QN_LOG_DEBUG("QNPreferences::persistUserPrefs()");
  std::string folder;
  std::string text;
  {
    QNMutexLock lock(mutex_);
    // UserPrefsText dereferences current_user_, so the check and the call belong under the same
    // hold of mutex_. Having no user to save is not an error.
    if (!user_loaded_ || !current_user_) return true;
    folder = UserFolder(current_user_->email());
    text = UserPrefsText();
  }
  if (folder.empty()) return false;
  QN_LOG_INFO("User path: " << QNLogText(folder));
  std::error_code ec;
  // An error in exists also gives false; CreatePrivateFolders then meets the same obstacle and
  // logs it.
  if (!fs::exists(folder, ec)) {
    QN_LOG_INFO("Creating user data folder");
    if (!CreatePrivateFolders(folder)) return false;
  }
  // The text contains the password and the session id, so the mode is forced to 0600 even if the
  // old file was more open.
  return WriteFileAtomically(JoinPath(folder, kQNDefaultUserPrefsFilename), text, 0600);
}

// Reads the fields without locking, so the caller must hold mutex_. Each line is key=value, using
// the keys that loadGlobalDataLocked reads back.
std::string QNPreferences::GlobalDataText() const {
  std::ostringstream out;
  out << Keys::kTolvaneUuid << '=' << tolvane_uuid_ << '\n';
  out << Keys::kLastUserEmail << '=' << last_user_email_ << '\n';
  if (!tolvane_name_.empty()) out << Keys::kTolvaneName << '=' << tolvane_name_ << '\n';
  if (!local_ip_address_.empty()) out << Keys::kLocalIPAddress << '=' << local_ip_address_ << '\n';
  // The default port is left out, so a later load takes whatever default is then in force instead
  // of a number frozen in the file.
  if (port_number_ != kQNDefaultListeningPort) out << Keys::kPortNumber << '=' << port_number_ << '\n';
  out << Keys::kManualPortForwarding << (manual_port_forward_ ? "=yes" : "=no") << '\n';
  out << Keys::kExternalIpAddressCheckInterval << '=' << external_ip_check_interval_ << '\n';
  out << Keys::kThumbnailProcessMaxCPU << '=' << thumbnail_proc_max_cpu_ << '\n';
  out << Keys::kMetadataProcessMaxCPU << '=' << metadata_proc_max_cpu_ << '\n';
  return out.str();
}

// The caller must hold mutex_ and have checked that current_user_ is set.
std::string QNPreferences::UserPrefsText() const {
  std::ostringstream out;
  out << Keys::kEmail << '=' << current_user_->email() << '\n';
  out << Keys::kPassword << '=' << current_user_->password() << '\n';
  out << Keys::kUserId << '=' << current_user_->user_id() << '\n';
  out << Keys::kSessionId << '=' << current_user_->session_id() << '\n';
  out << Keys::kFirstName << '=' << current_user_->first_name() << '\n';
  out << Keys::kLastName << '=' << current_user_->last_name() << '\n';
  out << Keys::kDbVersion << '=' << db_version_ << '\n';
  // One line per folder with the same key repeated. If the user's file listed none, root_folders_
  // holds the configured list, and a rewrite puts that list into the user's file.
  for (const auto& folder : root_folders_) out << Keys::kRootFolder << '=' << folder << '\n';
  out << '\n';
  return out.str();
}
