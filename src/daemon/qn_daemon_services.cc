// The run-loop services of QNDaemon: how each library service is made,
// registered and started, and the fixed orders in which they are stopped and
// removed.

#include <filesystem>

#include "common/qn_constants.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_secretkey_manager.h"
#include "daemon/qn_service_settings.h"
#include "library/qn_database_service.h"
#include "library/qn_file_path_converter_service.h"
#include "library/qn_metadata_service.h"
#include "library/qn_notification_service.h"
#include "library/qn_scanning_service.h"
#include "library/qn_thumb_stack_manager.h"
#include "library/qn_thumbnail_service.h"
#include "protocol/qn_download_manager.h"

namespace {

// Gives null until InitializeDatabaseService has registered a database, which is why the callers
// test the result.
std::shared_ptr<QNDatabaseService> Database() {
  return QNServiceRegistry::RetriveService<QNDatabaseService>(QNDatabaseService::kName);
}

// A service that was not registered is passed over silently, so the same stop sequence fits a run
// whose set-up ended half-way.
template <typename T>
void StopIfRegistered(const std::string& name, const char* text) {
  if (auto service = QNServiceRegistry::RetriveService<T>(name)) {
    QN_LOG_INFO(text);
    service->Stop();
  }
}

}  // namespace

bool QNDaemon::InitializeDatabaseService() {
  QN_METHOD_SCOPE();
  auto database = std::make_shared<QNDatabaseService>();
  if (!database->Initialize()) {
    return false;
  }
  // Registered only once it is initialized, so Database() does not hand out one that failed.
  QNServiceRegistry::RegisterService(QNDatabaseService::kName, database);
  return true;
}

bool QNDaemon::InitializeNotificationService() {
  QN_METHOD_SCOPE();
  auto database = Database();
  if (!database) {
    QN_LOG_ERROR("Database service not initialised before call to InitializeNotificationService.");
    return false;
  }
  // The watcher is given the database when it is made, and must therefore be stopped before it.
  auto watcher = std::make_shared<QNNotificationService>(database, WatcherSettingsFrom(*preferences_));
  if (!watcher->InitNotificationSystem()) {
    QN_LOG_ERROR("Could not initialize notification system.");
    return false;
  }
  QN_LOG_INFO("Notification system initialized.");
  QNServiceRegistry::RegisterService(QNNotificationService::kName, watcher);
  return true;
}

bool QNDaemon::InitializeMetadataService() {
  QN_METHOD_SCOPE();
  auto database = Database();
  if (!database) {
    QN_LOG_ERROR("Database service not initialised before call to InitializeMetadataService.");
    return false;
  }
  auto metadata = std::make_shared<QNMetadataService>(database);
  // Registered before Initialize, unlike the database and the watcher, so StopRunLoopServices also
  // reaches it when initialization fails.
  QNServiceRegistry::RegisterService(QNMetadataService::kName, metadata);
  return metadata->Initialize();
}

// Makes the scanner and gives it the folders to scan: the configured roots, plus the download and
// documents folders if they are not among them. A false result can also mean that a stop cut the
// scan short; SetUpLibraryServices tells the two apart by should_stop_.
bool QNDaemon::InitializeScanningService() {
  QN_METHOD_SCOPE();
  auto scanner = std::make_shared<QNScanningService>(ScannerSettingsFrom(*preferences_));
  if (!scanner->Initialize()) {
    QN_LOG_ERROR("QNDaemon: Error initializing Scanning Service.");
    return false;
  }
  // Registered before SetRootFolders, so that the scanner can already be found in the registry
  // while that call runs.
  QNServiceRegistry::RegisterService(QNScanningService::kName, scanner);

  const std::string download = preferences_->download_folder_path();
  std::vector<std::string> scanList = preferences_->root_folders();
  const std::string documents =
      (std::filesystem::path(expand_path(preferences_->data_volume_path())) / kDocumentsFolder).string();
  bool haveDownload = false;
  bool haveDocuments = false;
  for (const auto& root : scanList) {
    (void)create_folder(root);
    // The download folder has to equal a root as text, while for documents the last path component
    // is enough: a root ending in kDocumentsFolder counts whatever its parent is.
    haveDownload = haveDownload || root == download;
    haveDocuments = haveDocuments || std::filesystem::path(root).filename() == kDocumentsFolder;
  }
  if (!haveDownload) {
    // Added to this list only. The documents folder below is also written to the preferences as a
    // root folder.
    scanList.push_back(download);
    (void)create_folder(download);
  }
  if (!haveDocuments) {
    preferences_->add_root_folder(documents);
    scanList.push_back(documents);
    (void)create_folder(documents);
  }
  return scanner->SetRootFolders(scanList);
}

bool QNDaemon::InitializePathConverterService() {
  QN_METHOD_SCOPE();
  auto database = Database();
  if (!database) {
    QN_LOG_ERROR("Database service not initialised before call to InitializePathConverterService.");
    return false;
  }
  auto converter = std::make_shared<QNFilePathConverterService>(database);
  if (!converter->Initialize()) {
    QN_LOG_ERROR("QNDaemon: Error initializing path converter Service.");
    return false;
  }
  QNServiceRegistry::RegisterService(QNFilePathConverterService::kName, converter);
  // Registered but switched off; a successful set-up does not mean that the converter is active.
  converter->setEnabled(false);
  return true;
}

bool QNDaemon::InitializeThumbnailService() {
  QN_METHOD_SCOPE();
  auto database = Database();
  if (!database) {
    QN_LOG_ERROR("Database service not initialised before call to InitializeThumbnailService.");
    return false;
  }
  auto thumbnails = std::make_shared<QNThumbnailService>(database, ThumbnailServiceOptionsFrom(*preferences_));
  // Registered before Initialize, so after a failure StopRunLoopServices still finds and stops it.
  QNServiceRegistry::RegisterService(QNThumbnailService::kName, thumbnails);
  return thumbnails->Initialize();
}

// Most failures here cost one feature and are only logged: notifications, metadata scanning, the
// path converter or the thumbnail start. Only a failed thumbnail set-up returns false, which makes
// RunLoop end with an error. should_stop_ is read before each group, so a stop leaves out the
// remaining ones and returns true.
bool QNDaemon::StartServices() {
  if (!should_stop_) {
    QN_LOG_INFO("Starting notifications service.");
    auto watcher = QNServiceRegistry::RetriveService<QNNotificationService>(QNNotificationService::kName);
    if (!watcher || !watcher->Start()) {
      QN_LOG_ERROR("An error occured while starting notifications service. FS notifications are diabled.");
    }
    auto metadata = QNServiceRegistry::RetriveService<QNMetadataService>(QNMetadataService::kName);
    if (!metadata || !metadata->Start()) {
      QN_LOG_ERROR("Could not start metadata scanning service. Metadata scanning is diabled.");
    }
  }
  if (!should_stop_ && !InitializePathConverterService()) {
    QN_LOG_ERROR("File path converter service initialization failed.\nWill continue without this service\n");
  }
  if (!should_stop_) {
    // The results of starting the download manager and the thumb stack are dropped on purpose, and
    // both are registered either way, so the stop sequence covers them.
    auto downloads = std::make_shared<QNDownloadManager>(DownloadSettingsFrom(*preferences_));
    (void)downloads->Start();
    QNServiceRegistry::RegisterService(kQNDownloadManagerServiceName, downloads);
    auto thumbStack = std::make_shared<QNThumbStackManager>(ThumbStackOptionsFrom(*preferences_));
    (void)thumbStack->Initialize();
    (void)thumbStack->Start();
    QNServiceRegistry::RegisterService(kQNThumbStackManagerName, thumbStack);
    if (!InitializeThumbnailService()) {
      QN_LOG_ERROR("Thumbnail service initialization failed.\n");
      return false;
    }
  }
  if (!should_stop_) {
    auto thumbnails = QNServiceRegistry::RetriveService<QNThumbnailService>(QNThumbnailService::kName);
    // No null test is needed: during a run should_stop_ only goes from false to true, so if it is
    // false here the block above was entered, and it either registered the service or returned.
    if (!thumbnails->Start()) {
      QN_LOG_ERROR("Could not start thumbnail scanning service. thumbnail scanning is diabled.");
      thumbnails->setEnabled(false);
    } else {
      thumbnails->setEnabled(true);
    }
  }
  return true;
}

// The order matters. The converter, watcher, metadata and thumbnail services were all given the
// database, so it is stopped after them. Nothing is removed yet, so a service that is still
// stopping can look up the others.
void QNDaemon::StopRunLoopServices() {
  StopIfRegistered<QNDownloadManager>(kQNDownloadManagerServiceName, "Stopping Download Manager");
  StopIfRegistered<QNFilePathConverterService>(QNFilePathConverterService::kName, "Stopping file path service");
  StopIfRegistered<QNScanningService>(QNScanningService::kName, "Stopping Scanning Service");
  StopIfRegistered<QNNotificationService>(QNNotificationService::kName, "Stopping Notification Service");
  StopIfRegistered<QNMetadataService>(QNMetadataService::kName, "Stopping Metadata Service");
  StopIfRegistered<QNThumbStackManager>(kQNThumbStackManagerName, "Stopping ThumbStack Service");
  StopIfRegistered<QNThumbnailService>(QNThumbnailService::kName, "Stopping Thumbnail service");
  StopIfRegistered<QNDatabaseService>(QNDatabaseService::kName, "Stopping Database Service");
  StopIfRegistered<QNSecretKeyManager>(QNSecretKeyManager::kName, "Stopping Secret key manager");
}

// Names the same nine services that StopRunLoopServices stops, however far set-up got. Stop calls
// it after joining the run-loop thread; the next Run then makes and registers new instances
// instead of reusing stopped ones.
void QNDaemon::RemoveRunLoopServices() {
  for (const std::string& name :
       {kQNDownloadManagerServiceName, QNThumbnailService::kName, QNFilePathConverterService::kName,
        QNScanningService::kName, QNMetadataService::kName, QNNotificationService::kName, kQNThumbStackManagerName,
        QNDatabaseService::kName, QNSecretKeyManager::kName}) {
    QNServiceRegistry::RemoveService(name);
  }
}

// Renames each user folder to its lower-case name, so "Ab@X" becomes "ab@x". Initialize passes it
// to the preferences as a callback, so preferences_ is already set while the other services do not
// exist yet.
void QNDaemon::ConvertUsersFolderToLowercase() {
  QN_METHOD_SCOPE();
  if (!preferences_) {
    return;
  }
  namespace fs = std::filesystem;
  const fs::path users = preferences_->user_prefs_folder_path();
  std::error_code ec;
  if (users.empty() || !fs::is_directory(users, ec)) {
    return;
  }
  // With the error code, a folder that cannot be opened gives an empty iteration instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(users, ec)) {
    if (!entry.is_directory(ec)) {
      continue;
    }
    std::string lower = entry.path().filename().string();
    to_lower(lower);
    const fs::path target = entry.path().parent_path() / lower;
    // Skips names that are already lower-case, and leaves a folder alone when its lower-case name
    // is taken, so two folders are not merged or replaced.
    if (target == entry.path() || fs::exists(target, ec)) {
      continue;
    }
    fs::rename(entry.path(), target, ec);
    // A failed rename is logged and the loop goes on; that folder keeps its old name.
    if (ec) {
      QN_LOG_ERROR("Cannot rename directory " << QNLogText(entry.path().native()) << " to "
                                              << QNLogText(target.native()) << ". Error: " << ec.message());
    }
  }
}
