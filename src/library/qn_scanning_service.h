#pragma once
// The scanner: walks the owner's root folders into the library. A walk puts a
// watch on every folder it enters and stages every regular file and folder; a
// merge writes the staged entries into the in-memory table t_new_resources
// and then only what is new or changed into t_resources, all in one
// transaction, so a batch costs the library one commit and a walk never takes
// the library lock per entry. The scanner also keeps the four virtual
// libraries, purges rows whose paths vanished while the daemon was down,
// removes folders from the library and corrects the last modification id.
//
// Threads: none of its own. The initial scan runs on the run-loop thread,
// AddRootFolder and RemoveDirectoryFromLibrary on the control port, AddFolder
// and RemoveDirectoryFromLibrary also on the folder watcher's thread, possibly
// at the same time; every operation takes the library lock itself (callers
// must not hold it) and the counters are atomic. Stop, from any thread, ends
// a walk in progress at its next check.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread_annotations.h"
#include "library/qn_database_service.h"

class QNMimeTables;
class QNNotificationService;
class QNScanProgress;

using QNStringVector = std::vector<std::string>;

class QNScanningService : public QNService {
 public:
  static inline const std::string kName = "QNScanningService";
  // Registry name of the service that owns the MIME tables (the metadata
  // extractor).
  static inline const std::string kMimeTablesServiceName = "QNMetadataService";
  static constexpr int kRootFolderMark = 15;
  // Entries staged between two merges, and rows of one purge page.
  static constexpr unsigned kBatchSize = 250;
  static constexpr int kPurgePageSize = 250;

  // The defaults are the daemon's.
  struct Settings {
    // Pause of the walking thread after each batch merge: a throttle that
    // leaves the NAS responsive during a long scan.
    std::chrono::milliseconds batch_pause{500};
  };

  // One row of a purge page.
  struct QNResource {
    long long rowid = 0;
    std::string path;
  };

  QNScanningService();
  explicit QNScanningService(Settings settings);
  ~QNScanningService() override;

  // Finds the database service, the folder watcher, the MIME tables and the
  // daemon in the registry, sets up the virtual libraries, corrects the last
  // modification id and purges vanished paths.
  [[nodiscard]] bool Initialize();
  void Stop();

  bool SetupVirtualLibraries();
  bool AddVirtualLibrary(const std::string& name, int libType, int id);
  int GetLibrariesCount();
  std::map<long long, std::string> GetRootFolders();
  bool AddRootFolder(const std::string& path);

  // The start-up scan of the configured roots; false only when stopped.
  bool SetRootFolders(QNStringVector roots);
  bool AddFolder(const std::string& path, bool root);
  bool UpdatedAddIfOk(const std::string& path, const struct stat& status, bool root);
  // Stages one entry for the next merge, which any walk may run.
  bool UpdatedSavePath(const std::string& path, const struct stat& status, bool root);
  // Merges every staged entry. False when the batch did not reach the
  // library; its entries then stay staged for the next merge.
  bool WorkoutChanges();
  unsigned computeTotalFiles(const std::string& folder);
  unsigned computeTotalFiles(const QNStringVector& folders);
  bool ResourceExists(std::int64_t id);
  bool CorrectRootFolderParent(const std::string& path);

  bool PurgeInvalidPathsFromLibrary();
  bool DoPurgeInvalidPathsFromLibrary();
  bool RemoveDirectoryFromLibrary(const std::string& path, bool keepWatches);
  void CorrectLastModificationId();

  // Deletes the rows that hold this path under another id: what is left of
  // a file or folder that another one replaced (an editor's "write a
  // temporary file, rename it over the original"). False when a statement
  // failed.
  static bool DeleteReplacedRows(QNDatabaseService& db, const std::string& path, long long keepId)
      REQUIRES(db.library_lock());

  const Settings& settings() const { return settings_; }

 private:
  struct Change;
  // One entry as the walk saw it, waiting for a merge.
  struct StagedEntry {
    int inode = 0;
    int volume = 0;
    std::string path;
    long long timestamp = 0;
    bool folder = false;
    bool root = false;
    long long size = 0;
    long long id = 0;
    long long md_taken = 0;
  };

  bool Stopping() const;
  void Pause();
  void ReportScanned(unsigned count);
  // Writes a batch into the staging table.
  bool WriteStagedEntries(const std::vector<StagedEntry>& batch) REQUIRES(db_->library_lock());
  // The batch's merge inside the caller's transaction; false when it must
  // not be committed.
  bool MergeBatch(const std::vector<StagedEntry>& batch, bool logTransaction) REQUIRES(db_->library_lock());
  // Puts a batch that did not reach the library back before what was staged
  // since, so staging order holds.
  void Restage(std::vector<StagedEntry> batch);
  bool ReadChanges(std::vector<Change>* changes, bool* error) REQUIRES(db_->library_lock());
  // The statements and the last parent folder seen by one merge.
  struct MergeContext;
  bool MergeChange(const Change& change, MergeContext* context) REQUIRES(db_->library_lock());
  std::vector<std::string> MissingRootFolders();

  const Settings settings_;
  std::shared_ptr<QNDatabaseService> db_;
  std::shared_ptr<QNNotificationService> watcher_;
  std::shared_ptr<const QNMimeTables> mime_tables_;
  std::shared_ptr<QNScanProgress> daemon_;
  std::atomic<unsigned> scanned_count_{0};
  std::atomic<unsigned> total_count_{0};
  // Entries staged since the last successful batch merge, by every walk.
  std::atomic<int> number_of_entries_{0};
  std::atomic<bool> stop_{false};
  // Entries staged by every walk and not yet taken by a merge. Taken with the
  // library lock held (lock order: the library lock first).
  QNMutex staging_mutex_;
  std::vector<StagedEntry> staged_ GUARDED_BY(staging_mutex_);
  // Wakes a walk's pause when Stop is called.
  QNMutex pause_mutex_;
  QNCondVar pause_condition_;
};
