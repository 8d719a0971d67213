#pragma once
// Shared pieces of the scanner and folder-watcher tests: a real library
// (model copy, database service) in a temp folder with a root folder in it,
// the folder watcher on real inotify, the MIME tables loaded from the shipped
// files and registered where the metadata extractor keeps them, a daemon
// stand-in that records the scanner's progress, and reads of t_resources
// through the service's own connection.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "library/library_test_support.h"
#include "library/qn_library_lock.h"
#include "library/qn_mime_tables.h"
#include "library/qn_notification_service.h"
#include "library/qn_result_set.h"
#include "library/qn_scan_progress.h"
#include "library/qn_scanning_service.h"
#include "library/qn_sql_statement.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace qn_scan_test {

namespace fs = std::filesystem;

// The MIME tables where the scanner and the watcher look for them.
class MimeTablesService : public QNService, public QNMimeTables {
 public:
  MimeTablesService() {
    LoadMimeFiles(std::string(QN_SOURCE_DIR) + "/data/mime.types", std::string(QN_SOURCE_DIR) + "/data/mime.mappings");
  }
};

// What the daemon hears from the scanner.
class RecordingProgress : public QNService, public QNScanProgress {
 public:
  void set_stage(QNDaemonStage stage) override { stage_ = static_cast<int>(stage); }
  void set_stage_info(const std::string& text) override {
    std::lock_guard lock(mutex_);
    stage_info_ = text;
  }
  void set_total_files_count(unsigned count) override { total_ = count; }
  void set_scanned_files_count(unsigned count) override {
    scanned_ = count;
    ++scanned_reports_;
    std::function<void(unsigned)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_scanned_;
    }
    if (hook) {
      hook(count);
    }
  }
  bool should_stop() const override { return should_stop_; }

  std::string stage_info() const {
    std::lock_guard lock(mutex_);
    return stage_info_;
  }
  void OnScanned(std::function<void(unsigned)> hook) {
    std::lock_guard lock(mutex_);
    on_scanned_ = std::move(hook);
  }

  std::atomic<int> stage_{-1};
  std::atomic<unsigned> total_{0};
  std::atomic<unsigned> scanned_{0};
  std::atomic<int> scanned_reports_{0};
  std::atomic<bool> should_stop_{false};

 private:
  mutable std::mutex mutex_;
  std::string stage_info_;
  std::function<void(unsigned)> on_scanned_;
};

// One row of t_resources as the tests look at it.
struct ResourceRow {
  long long rowid = 0;
  long long id = 0;
  long long parent_id = 0;
  std::string path;
  std::string type;
  std::optional<long long> lib_type;
  std::optional<long long> root_folder;
  std::optional<long long> size;
  std::optional<long long> last_modified;
  std::optional<long long> good_metadata;
  std::optional<long long> md_taken;
};

inline const char* const kResourceColumns =
    "SELECT ROWID, id, parentId, path, type, libType, rootFolder, size, lastModified, goodMetadata, mdTaken "
    "FROM t_resources ";

inline std::optional<long long> ColumnInt(const QNResultSet& rows, int column) {
  long long value = 0;
  if (!rows.GetInt64Value(column, &value)) {
    return std::nullopt;
  }
  return value;
}

inline std::string ColumnText(const QNResultSet& rows, int column) {
  const char* text = nullptr;
  return rows.GetTextValue(column, &text) ? std::string(text) : std::string();
}

// Rows of t_resources in ROWID order, read through the service's own
// connection as every reader of the daemon does; a WHERE clause may narrow
// them.
inline std::vector<ResourceRow> ReadResources(const std::shared_ptr<QNDatabaseService>& db,
                                              const std::string& where = "") {
  std::vector<ResourceRow> result;
  QNLibraryLock lock(*db, QNLibraryLock::kShared);
  QNSqlStatement statement(db);
  if (!statement.Prepare(kResourceColumns + where + " ORDER BY ROWID")) {
    ADD_FAILURE() << "cannot read t_resources";
    return result;
  }
  bool error = true;
  for (auto rows = statement.ExecuteQuery(&error); !error && rows->HasData(); rows->NextData()) {
    ResourceRow row;
    row.rowid = ColumnInt(*rows, 0).value_or(0);
    row.id = ColumnInt(*rows, 1).value_or(0);
    row.parent_id = ColumnInt(*rows, 2).value_or(0);
    row.path = ColumnText(*rows, 3);
    row.type = ColumnText(*rows, 4);
    row.lib_type = ColumnInt(*rows, 5);
    row.root_folder = ColumnInt(*rows, 6);
    row.size = ColumnInt(*rows, 7);
    row.last_modified = ColumnInt(*rows, 8);
    row.good_metadata = ColumnInt(*rows, 9);
    row.md_taken = ColumnInt(*rows, 10);
    result.push_back(std::move(row));
  }
  EXPECT_FALSE(error);
  return result;
}

// Runs a changing statement through the service, as a writer of the daemon.
inline void ExecuteOnService(QNDatabaseService& db, const std::string& sql) {
  QNLibraryLock lock(db, QNLibraryLock::kExclusive);
  EXPECT_TRUE(db.Execute(sql)) << sql;
}

inline long long IdOfPath(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return 0;
  }
  return static_cast<long long>(MakeResourceIdFrom(status.st_dev, status.st_ino));
}

// A library in a temp folder, with its root folder "root" and every service
// the scanner and the watcher need registered.
class ScanFixture : public qn_library_test::LibraryFixture {
 protected:
  // The log as from a point of the test.
  std::size_t LogMark() const { return log_.Text().size(); }
  bool LoggedSince(std::size_t mark, std::string_view text) const {
    return log_.Text().find(text, mark) != std::string::npos;
  }

  void SetUp() override {
    LibraryFixture::SetUp();
    root_ = fs::canonical(dir_.path()) / "root";
    fs::create_directories(root_);
    limit_file_ = dir_ / "max_user_watches";
    mime_ = std::make_shared<MimeTablesService>();
    progress_ = std::make_shared<RecordingProgress>();
    QNServiceRegistry::RegisterService(QNScanningService::kMimeTablesServiceName, mime_);
    QNServiceRegistry::RegisterService(kQNDaemonServiceName, progress_);
    StartServices();
  }

  void TearDown() override {
    StopServices();
    QNServiceRegistry::RemoveService(QNScanningService::kMimeTablesServiceName);
    QNServiceRegistry::RemoveService(kQNDaemonServiceName);
    LibraryFixture::TearDown();
  }

  QNNotificationService::Settings WatcherSettings() const {
    QNNotificationService::Settings settings;
    settings.watch_limit_file = limit_file_.string();
    settings.settle_delay = std::chrono::milliseconds(0);
    settings.select_period = select_period_;
    settings.retry_period = std::chrono::milliseconds(20);
    return settings;
  }

  // The database service, the watcher (not started) and an initialized
  // scanner, as a run of the daemon makes them.
  void StartServices() {
    StartService();
    watcher_ = std::make_shared<QNNotificationService>(service_, WatcherSettings());
    ASSERT_TRUE(watcher_->InitNotificationSystem());
    QNServiceRegistry::RegisterService(QNNotificationService::kName, watcher_);
    scanner_ = std::make_shared<QNScanningService>(QNScanningService::Settings{std::chrono::milliseconds(0)});
    ASSERT_TRUE(scanner_->Initialize());
    QNServiceRegistry::RegisterService(QNScanningService::kName, scanner_);
  }

  // The daemon's stop order: scanner, watcher, database.
  void StopServices() {
    if (scanner_) {
      scanner_->Stop();
    }
    if (watcher_ && started_) {
      watcher_->Stop();
    }
    started_ = false;
    QNServiceRegistry::RemoveService(QNScanningService::kName);
    QNServiceRegistry::RemoveService(QNNotificationService::kName);
    QNServiceRegistry::RemoveService(QNDatabaseService::kName);
    scanner_.reset();
    watcher_.reset();
    if (service_) {
      service_->Stop();
      service_.reset();
    }
  }

  // A stop and a new start of the daemon's library services over the same
  // files: the new scanner purges and is ready for SetRootFolders.
  void Restart() {
    StopServices();
    StartServices();
  }

  void StartWatcher() {
    ASSERT_TRUE(watcher_->Start());
    started_ = true;
  }

  bool Scan() { return scanner_->SetRootFolders({root_.string()}); }

  std::vector<ResourceRow> Rows(const std::string& where = "") const { return ReadResources(service_, where); }

  void Execute(const std::string& sql) { ExecuteOnService(*service_, sql); }

  std::vector<ResourceRow> FileAndFolderRows() const { return Rows("WHERE type != 'l'"); }

  std::optional<ResourceRow> RowOf(const fs::path& path) const {
    std::optional<ResourceRow> found;
    for (ResourceRow& row : Rows()) {
      if (row.path == path.string()) {
        EXPECT_FALSE(found) << "two rows for " << path;
        found = std::move(row);
      }
    }
    return found;
  }

  // Waits until the library holds a row for the path (or none, with present
  // false).
  bool WaitForRow(const fs::path& path, bool present = true) const {
    return qn_test::WaitFor([&] { return RowOf(path).has_value() == present; });
  }

  fs::path root_;
  fs::path limit_file_;
  std::shared_ptr<MimeTablesService> mime_;
  std::shared_ptr<RecordingProgress> progress_;
  std::shared_ptr<QNNotificationService> watcher_;
  std::shared_ptr<QNScanningService> scanner_;
  bool started_ = false;
  std::chrono::milliseconds select_period_{5000};
  // Installed before any service thread starts and kept until they all
  // ended: the log stream is never swapped under a logging thread.
  qn_test::LogCapture log_{3};
};

// The visible regular files and folders below a root, as the library should
// hold them (the root included).
inline std::set<std::string> DiskPaths(const fs::path& root) {
  std::set<std::string> paths = {root.string()};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path& path = it->path();
    const fs::file_status status = it->symlink_status();
    if (path.filename().string().front() == '.') {
      if (fs::is_directory(status)) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (fs::is_directory(status) || fs::is_regular_file(status)) {
      paths.insert(path.string());
    }
  }
  return paths;
}

inline std::set<std::string> LibraryPaths(const std::vector<ResourceRow>& rows) {
  std::set<std::string> paths;
  for (const ResourceRow& row : rows) {
    paths.insert(row.path);
  }
  return paths;
}

}  // namespace qn_scan_test
