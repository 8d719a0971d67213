// Set-up, root folders, the walk and the merge of the scanner. The purge, the
// removal of folders and the modification id are in
// qn_scanning_service_purge.cc.

#include "library/qn_scanning_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <iomanip>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_set>

#include "common/qn_constants.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_path_utils.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_mime_tables.h"
#include "library/qn_notification_service.h"
#include "library/qn_result_set.h"
#include "library/qn_scan_progress.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library/qn_sql_statement.h"
#include "library/qn_transaction.h"

namespace {

// AddFolder tests this limit after staging the folder, and computeTotalFiles tests it before
// descending. A folder with a longer path is therefore recorded and counted, but its contents are
// neither walked nor counted. A path of exactly 4094 characters still passes both tests.
constexpr std::size_t kMaxWalkPathLength = 4094;
// Kept as a plain number and cast when used, because the scanner includes just the opaque
// declaration of QNDaemonStage and cannot see its enumerators.
constexpr int kScanningStage = 2;

// The microsecond difference may be negative and then corrects the seconds: from 10 s 900000 us to
// 12 s 100000 us gives 2 - 0.8 = 1.2. The result goes into log lines, not into any decision.
double SecondsSince(const timeval& start) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_usec - start.tv_usec) / 1e6;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives
// ".". "/" gives itself, which CorrectRootFolderParent relies on to recognise a root that has no
// enclosing folder. The result is not empty for any of these forms.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One entry of a folder listing; the folder is closed before its entries
// are walked, so a deep tree never holds one open folder per level.
struct DirectoryEntry {
  std::string name;
  // The d_type of the entry. Some file systems report DT_UNKNOWN here, so a caller that did not
  // ask for the status needs its own lstat in that case.
  unsigned char type;
  // lstat of the entry, asked relative to the open folder (no walk of the
  // whole path per entry); 0 or the errno of a failure.
  int status_error = 0;
  // Meaningful when ListFolder was asked for status, the name is not hidden and status_error is 0;
  // otherwise it is still zeroed or unspecified.
  struct stat status {};
};

// withStatus: every visible entry gets its lstat status as well.
bool ListFolder(const std::string& folder, std::vector<DirectoryEntry>* entries, bool withStatus) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return false;
  }
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    DirectoryEntry& listed = entries->emplace_back();
    listed.name = entry->d_name;
    listed.type = entry->d_type;
    // Hidden names skip the lstat because AddFolder drops them before looking at their status.
    // With AT_SYMLINK_NOFOLLOW a link is reported as a link, not as its target, so the walk does
    // not descend through links and cannot loop through one.
    if (withStatus && entry->d_name[0] != '.' &&
        ::fstatat(fd, entry->d_name, &listed.status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Saved at once, since the next system call may overwrite errno.
      listed.status_error = errno;
    }
  }
  ::closedir(dir);
  return true;
}

// Also true for "." and "..", which is why computeTotalFiles needs no separate test for them.
bool IsHiddenName(const std::string& name) { return !name.empty() && name.front() == '.'; }

}  // namespace

// One row of the change query, read whole before the merge writes anything.
struct QNScanningService::Change {
  int inode = 0;
  int volume = 0;
  std::string path;
  long long timestamp = 0;
  // Decides what MergeChange does: a value means the entry already has a library row to update,
  // and no value means a new row is inserted.
  std::optional<long long> rowid;
  // Without a value for folders, because WriteStagedEntries binds a size for files alone.
  // MergeChange uses that to tell which optional columns to fill.
  std::optional<long long> size;
  // "f" for a file or "d" for a folder, as WriteStagedEntries wrote it.
  std::string type;
  int root_folder = 0;
  long long id = 0;
  long long md_taken = -1;
  // A new entry whose path another id holds in the library.
  bool replaces = false;
};

QNScanningService::QNScanningService() : QNScanningService(Settings{}) {}

QNScanningService::QNScanningService(Settings settings) : settings_(settings) {}

QNScanningService::~QNScanningService() = default;

// The services are looked up first because the steps after them use db_. The database, the watcher
// and the MIME tables are required, and a missing one ends the set-up with false. The daemon is
// optional, and the result of the purge does not affect the return value.
bool QNScanningService::Initialize() {
  db_ = QNServiceRegistry::RetriveService<QNDatabaseService>(QNDatabaseService::kName);
  if (!db_) {
    QN_LOG_ERROR("Database service not initialised before initialising the Scanning Service.");
    return false;
  }
  watcher_ = QNServiceRegistry::RetriveService<QNNotificationService>(QNNotificationService::kName);
  if (!watcher_) {
    QN_LOG_ERROR("Notification service not initialised before initialising the Scanning Service.");
    return false;
  }
  // Fetched as a plain QNService and cast, so the scanner depends on the QNMimeTables interface
  // and not on the class that implements it. A registered service without that interface gives
  // null and fails the set-up just as a missing one does.
  mime_tables_ = std::dynamic_pointer_cast<const QNMimeTables>(
      QNServiceRegistry::RetriveService<QNService>(kMimeTablesServiceName));
  if (!mime_tables_) {
    QN_LOG_ERROR("Metadata service not initialised before initialising the Scanning Service.");
    return false;
  }
  // May stay null, so code that uses daemon_ has to test it first. Without a daemon the scan runs
  // the same but reports no progress.
  daemon_ =
      std::dynamic_pointer_cast<QNScanProgress>(QNServiceRegistry::RetriveService<QNService>(kQNDaemonServiceName));
  if (!SetupVirtualLibraries()) {
    QN_LOG_ERROR("ScanningService: Could not setup virtual libraries.");
    return false;
  }
  // Clears the flag of an earlier Stop; otherwise a walk started after a new Initialize would end
  // at its first check.
  stop_ = false;
  CorrectLastModificationId();
  timeval start{};
  gettimeofday(&start, nullptr);
  (void)PurgeInvalidPathsFromLibrary();
  QN_LOG_INFO("Purging took: " << std::fixed << std::setprecision(6) << SecondsSince(start) << " s.");
  return true;
}

void QNScanningService::Stop() {
  {
    // The flag is changed under the mutex that Pause waits with. Without it, Stop could set the
    // flag and signal just between Pause testing the flag and going to sleep, and the wake-up
    // would be lost.
    QNMutexLock lock(pause_mutex_);
    stop_ = true;
  }
  pause_condition_.SignalAll();
}

// Two sources end a walk: this service's own Stop and the daemon's state. The walk asks before
// each folder and each entry, so a stop takes effect between entries and not in the middle of one.
bool QNScanningService::Stopping() const { return stop_ || (daemon_ && daemon_->should_stop()); }

// Sleeps for batch_pause at the longest and ends early on stop_. The daemon's should_stop is not
// part of the wake condition, so the walk notices that one at its next check after the pause.
void QNScanningService::Pause() {
  QNMutexLock lock(pause_mutex_);
  (void)pause_condition_.WaitFor(lock, settings_.batch_pause, [this] { return stop_.load(); });
}

void QNScanningService::ReportScanned(unsigned count) {
  if (daemon_) {
    daemon_->set_scanned_files_count(count);
  }
}

// ---------------------------------------------------------------------------
// Virtual libraries and root folders

bool QNScanningService::SetupVirtualLibraries() {
  // -1 is kept apart from 0, so that a failed count is not mistaken for an empty table, which
  // would lead to inserting the libraries again.
  const int count = GetLibrariesCount();
  if (count == -1) {
    QN_LOG_ERROR("QNScanningService::SetupVirtualLibraries - could not determine existing libraries");
    return false;
  }
  if (count >= 1) {
    QN_LOG_WARN("QNScanningService - virtual libraries already present");
    return true;
  }
  bool ok = AddVirtualLibrary(kDocumentsFolder, kQNLibraryTypeDocuments, 1);
  // The call stands to the left of && ok, so it runs even after an earlier one failed. Written the
  // other way round, one failure would skip the remaining libraries.
  ok = AddVirtualLibrary("Music", kQNLibraryTypeMusic, 2) && ok;
  ok = AddVirtualLibrary("Pictures", kQNLibraryTypePictures, 3) && ok;
  ok = AddVirtualLibrary("Videos", kQNLibraryTypeVideos, 4) && ok;
  return ok;
}

bool QNScanningService::AddVirtualLibrary(const std::string& name, int libType, int id) {
  QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
  QNTransaction transaction(*db_);
  if (transaction.failed()) {
    QN_LOG_ERROR("Could not start add virtual library transaction.");
    return false;
  }
  if (transaction.opened()) {
    QN_LOG_INFO("Started add virtual library transaction.");
  }
  // Starts as an error, so a statement that could not be prepared takes the same failure path as
  // one that was run and failed. The other writers in this file use the same pattern.
  int result = QNDatabaseService::kError;
  {
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtInsertLibrary));
    if (statement) {
      statement->ResetAll();
      statement->BindInt64(1, id);
      statement->BindText(2, name);
      statement->BindInt(3, libType);
      result = statement->ExecuteUpdate();
    }
  }
  // Returning here leaves the transaction uncommitted, and its guard undoes it on the way out.
  if (result == QNDatabaseService::kError) {
    QN_LOG_ERROR("QNScanningService::AddVirtualLibrary - Could not save to resources.");
    return false;
  }
  QN_LOG_INFO("QNScanningService - committing virtual library [" << QNLogText(name) << "]");
  // A commit that fails is rolled back as the guard goes, not left open to
  // take in every later write of the connection.
  (void)transaction.Commit();
  return true;
}

int QNScanningService::GetLibrariesCount() {
  QNLibraryLock lock(*db_, QNLibraryLock::kShared);
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtCountLibraries));
  if (statement) {
    statement->ResetAll();
    // Starts as true so that only a query that really ran can clear it. A missing statement, a
    // failed query and a result without rows all lead to the -1 below.
    bool error = true;
    const auto rows = statement->ExecuteQuery(&error);
    if (!error && rows->HasData()) {
      int count = 0;
      rows->GetIntValue(0, &count);
      return count;
    }
  }
  QN_LOG_ERROR("QNScanningService: Could not get libraries count from DB.");
  return -1;
}

std::map<long long, std::string> QNScanningService::GetRootFolders() {
  std::map<long long, std::string> roots;
  QNLibraryLock lock(*db_, QNLibraryLock::kShared);
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtSelectRootFolders));
  bool error = true;
  std::shared_ptr<QNResultSet> rows;
  if (statement) {
    statement->ResetAll();
    rows = statement->ExecuteQuery(&error);
  }
  // Also taken when there was no statement, because error is still true then. Past this point the
  // query has run, so rows may be dereferenced.
  if (error) {
    QN_LOG_ERROR("Scanning Service: Could not get root folders from DB.");
    return roots;
  }
  if (!rows->HasData()) {
    QN_LOG_WARN("Scanning Service: No root folders in the database");
    return roots;
  }
  for (; rows->HasData(); rows->NextData()) {
    long long id = 0;
    const char* path = nullptr;
    if (rows->GetInt64Value(0, &id) && rows->GetTextValue(1, &path)) {
      // Copies the text into the map before NextData moves on. Rows whose id or path cannot be
      // read are left out.
      roots[id] = path;
    }
  }
  return roots;
}

bool QNScanningService::AddRootFolder(const std::string& path) {
  // Resolved first, so that the library records the real path and the id matches the one
  // SetRootFolders computes from the resolved folder.
  const std::optional<std::string> resolved = RealPath(path);
  if (!resolved) {
    QN_LOG_ERROR("Path '" << QNLogText(path) << "' is invalid or unredable.");
    return false;
  }
  // db_ and watcher_ stay null until Initialize has found them, and AddFolder uses both without
  // testing them.
  if (!db_) {
    QN_LOG_ERROR("Database service not initialised.");
    return false;
  }
  if (!watcher_) {
    QN_LOG_ERROR("Notification service not initialised.");
    return false;
  }
  QN_LOG_INFO("Scanning for updated files... ");
  (void)AddFolder(*resolved, true);
  QN_LOG_INFO("Done.");
  return true;
}

// Works in a fixed order: drop recorded roots that are no longer configured, count the files for
// the progress display, walk each root, then link nested roots to their parents. A stop between
// roots returns false and leaves the remaining steps undone.
bool QNScanningService::SetRootFolders(QNStringVector roots) {
  timeval start{};
  gettimeofday(&start, nullptr);
  const char* const stoppedIn = "( bool QNScanningService::SetRootFolders(QNStringVector) )";
  const std::map<long long, std::string> recorded = GetRootFolders();

  std::set<long long> configured;
  // Configured roots that cannot be reached now (an unplugged disk): their
  // recorded rows stay until the folder is back or the root is removed.
  std::set<std::string> unreachable;
  for (const std::string& root : roots) {
    const std::optional<std::string> resolved = RealPath(root);
    struct stat status {};
    if (!resolved || ::lstat(resolved->c_str(), &status) != 0) {
      QN_LOG_ERROR("Scanning Service: Could not stat file " << QNLogText(root));
      std::string text = root;
      // Unreachable roots are compared with the recorded paths as text, so trailing slashes must
      // go: "/data/music//" becomes "/data/music". The size test keeps "/" from turning into an
      // empty string.
      while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
      }
      unreachable.insert(text);
      continue;
    }
    configured.insert(IdOf(status));
  }

  for (const auto& [id, path] : recorded) {
    // Reachable roots are matched by id and not by path, so a root configured through a link or
    // another spelling still counts as the recorded folder and is not removed.
    if (configured.count(id) != 0 || unreachable.count(path) != 0) {
      continue;
    }
    if (Stopping()) {
      QN_LOG_DEBUG(stoppedIn << "Service stopped");
      return false;
    }
    QN_LOG_DEBUG("REMOVING folder " << QNLogText(path));
    (void)RemoveDirectoryFromLibrary(path, true);
  }

  if (daemon_) {
    daemon_->set_stage_info("Computing total number of files... ");
  }
  // Counted before the walk, so the daemon has a total to set the scanned count against. This
  // reads the whole tree once more, but without asking for the status of each entry where the file
  // system gives its type.
  total_count_ = computeTotalFiles(roots);
  if (daemon_) {
    daemon_->set_total_files_count(total_count_);
    daemon_->set_stage(static_cast<QNDaemonStage>(kScanningStage));
  }

  for (const std::string& root : roots) {
    if (Stopping()) {
      QN_LOG_DEBUG(stoppedIn << "Service stopped");
      return false;
    }
    QN_LOG_DEBUG("ADDING ROOT folder " << QNLogText(root));
    (void)AddRootFolder(root);
  }
  // A second pass, because a parent is looked up by its library row. With "/data/x" listed before
  // "/data", the row of "/data" does not exist yet while "/data/x" is being added; after the first
  // pass the order of the roots no longer matters.
  for (const std::string& root : roots) {
    if (Stopping()) {
      QN_LOG_DEBUG(stoppedIn << "Service stopped");
      return false;
    }
    (void)CorrectRootFolderParent(root);
  }
  QN_LOG_INFO("Scanning took: " << std::fixed << std::setprecision(6) << SecondsSince(start) << " s.");
  return true;
}

// ---------------------------------------------------------------------------
// The walk

bool QNScanningService::AddFolder(const std::string& path, bool root) {
  const char* const stoppedIn = "( bool QNScanningService::AddFolder(const std::string&, bool) ): ";
  struct stat status {};
  // lstat does not follow a link, so a link to a folder fails the directory test below instead of
  // being walked.
  if (::lstat(path.c_str(), &status) != 0) {
    QN_LOG_ERROR("Could not stat '" << QNLogText(path) << "'");
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    QN_LOG_WARN("'" << QNLogText(path) << "' is not a directory.");
    return false;
  }
  if (is_dotted(path)) {
    QN_LOG_WARN("'" << QNLogText(path) << "' is a HIDDEN directory, ignoring it.");
    return false;
  }
  if (Stopping()) {
    QN_LOG_DEBUG(stoppedIn << QNLogText(path) << " Service stopped");
    return false;
  }
  // The watch is set before the folder is listed, so that a change made during the listing is
  // still reported. Without a watch the folder is scanned all the same and just loses its
  // notifications.
  if (watcher_->WatchDirectory(path) == QNNotificationService::kError) {
    QN_LOG_ERROR("Could not add watch for '" << QNLogText(path) << "'. Change notifications disabled for this path.");
  } else {
    QN_LOG_INFO("Watch for '" << QNLogText(path) << "' added.");
  }
  // The folder itself is staged before its contents. If that fails, nothing below it is walked.
  if (!UpdatedAddIfOk(path, status, root)) {
    QN_LOG_ERROR("Could not add '" << QNLogText(path));
    return false;
  }
  if (path.size() > kMaxWalkPathLength) {
    QN_LOG_ERROR("Path '" << QNLogText(path) << "' is too long.");
    return false;
  }
  std::vector<DirectoryEntry> entries;
  if (!ListFolder(path, &entries, true)) {
    QN_LOG_ERROR("Path '" << QNLogText(path) << "' can't be read.");
    return false;
  }
  for (const DirectoryEntry& entry : entries) {
    if (Stopping()) {
      QN_LOG_DEBUG(stoppedIn << QNLogText(entry.name) << " Service stopped");
      return false;
    }
    if (entry.name == "." || entry.name == "..") {
      continue;
    }
    if (IsHiddenName(entry.name)) {
      QN_LOG_WARN("Path '" << QNLogText(entry.name) << "' is a HIDDEN object!");
      continue;
    }
    const std::string entryPath = JoinPath(path, entry.name);
    if (entry.status_error != 0) {
      QN_LOG_ERROR("Could not stat '" << QNLogText(entryPath) << "'");
      continue;
    }
    // The results of both branches are dropped, so one unreadable subfolder or rejected file does
    // not end the walk of its siblings. A stop seen further down is caught by the check at the top
    // of the loop.
    if (S_ISDIR(entry.status.st_mode)) {
      (void)AddFolder(entryPath, false);
    } else {
      (void)UpdatedAddIfOk(entryPath, entry.status, false);
    }
  }
  (void)WorkoutChanges();
  // UpdatedAddIfOk reports at multiples of kBatchSize, so the exact count is sent once more as
  // each folder ends.
  ReportScanned(scanned_count_);
  return true;
}

bool QNScanningService::UpdatedAddIfOk(const std::string& path, const struct stat& status, bool root) {
  // Staging is the second operand, so it runs just for regular files and folders. Links, sockets
  // and devices are refused before they reach the staging list.
  if (!(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) || !UpdatedSavePath(path, status, root)) {
    QN_LOG_ERROR(QNLogText(path) << "' is invalid.");
    return false;
  }
  // The value comes from the atomic increment itself, so when several walks run at once just one
  // of them sees a given multiple of kBatchSize.
  const unsigned scanned = ++scanned_count_;
  if (scanned % kBatchSize == 0) {
    ReportScanned(scanned);
  }
  // Counts entries and not what is waiting: the merge at the end of AddFolder does not reset it.
  // Ten folders that stage 25 entries each are merged one by one, yet the tenth still reaches 250
  // and brings the pause, so the throttle also works in trees of small folders.
  const int staged = ++number_of_entries_;
  if (staged % static_cast<int>(kBatchSize) != 0) {
    return true;
  }
  if (!WorkoutChanges()) {
    QN_LOG_ERROR("Could not workout changes. Quitting.");
    return false;
  }
  number_of_entries_ = 0;
  // WorkoutChanges has released the library lock by now, so other threads can use the library
  // while this walk sleeps.
  Pause();
  return true;
}

bool QNScanningService::UpdatedSavePath(const std::string& path, const struct stat& status, bool root) {
  StagedEntry entry;
  entry.inode = Low32(status.st_ino);
  entry.volume = Low32(status.st_dev);
  entry.path = path;
  entry.timestamp = status.st_mtime;
  entry.folder = S_ISDIR(status.st_mode);
  entry.root = root;
  entry.size = status.st_size;
  // Entries, parents and configured roots all get their ids from IdOf. A different derivation in
  // one place would break the parent links and the comparison of roots.
  entry.id = IdOf(status);
  // This is st_ctime, the time of the last status change, which also moves on a rename or a change
  // of permissions.
  entry.md_taken = status.st_ctime;
  // Taken after the entry is complete, so walks hold up each other just for the push.
  QNMutexLock lock(staging_mutex_);
  staged_.push_back(std::move(entry));
  return true;
}

// ---------------------------------------------------------------------------
// The merge

bool QNScanningService::ReadChanges(std::vector<Change>* changes, bool* error) {
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtSelectChanges));
  *error = true;
  if (!statement) {
    return false;
  }
  statement->ResetAll();
  // ExecuteQuery reports through error, which is tested before rows is touched. An error therefore
  // ends the loop without reading a row.
  for (auto rows = statement->ExecuteQuery(error); !*error && rows->HasData(); rows->NextData()) {
    Change change;
    // The column numbers follow the select list of kStmtSelectChanges and must change together
    // with it. Column 5 is not read.
    rows->GetIntValue(0, &change.inode);
    rows->GetIntValue(1, &change.volume);
    const char* text = nullptr;
    if (rows->GetTextValue(2, &text)) {
      change.path = text;
    }
    rows->GetInt64Value(3, &change.timestamp);
    long long value = 0;
    // When the getter returns false the optional stays empty, and that is how a new entry is told
    // from a known one.
    if (rows->GetInt64Value(4, &value)) {
      change.rowid = value;
    }
    if (rows->GetInt64Value(6, &value)) {
      change.size = value;
    }
    if (rows->GetTextValue(7, &text)) {
      change.type = text;
    }
    rows->GetIntValue(8, &change.root_folder);
    rows->GetInt64Value(9, &change.id);
    rows->GetInt64Value(10, &change.md_taken);
    int replaces = 0;
    change.replaces = rows->GetIntValue(11, &replaces) && replaces != 0;
    changes->push_back(std::move(change));
  }
  return !*error;
}

struct QNScanningService::MergeContext {
  QNScopedSqlStatementPtr insert;
  QNScopedSqlStatementPtr update;
  // Entries of one folder come one after another: its id is looked up once.
  std::string parent_path;
  long long parent_id = 0;
  // Paths inserted by this merge: the change query, read before them, cannot
  // tell that a later entry of the batch replaces one of them.
  std::unordered_set<std::string> inserted_paths;
};

bool QNScanningService::MergeChange(const Change& change, MergeContext* context) {
  // A known entry gets a new timestamp, size and root mark. Its id, path, parent and type are not
  // bound here and stay as they were.
  if (change.rowid) {
    QNSqlStatement* update = context->update.get();
    int result = QNDatabaseService::kError;
    if (update != nullptr) {
      update->ResetAll();
      update->BindInt64(1, change.timestamp);
      if (change.size) {
        update->BindInt64(2, *change.size);
      }
      update->BindInt(3, change.root_folder);
      update->BindInt64(4, *change.rowid);
      result = update->ExecuteUpdate();
    }
    if (result == QNDatabaseService::kError) {
      QN_LOG_ERROR("Could not update to resources." << result);
      return false;
    }
    return true;
  }
  // A root is inserted with parent 0. CorrectRootFolderParent sets the real parent later if the
  // enclosing folder is in the library too.
  long long parentId = 0;
  if (change.root_folder != kRootFolderMark) {
    const std::string parentPath = ParentOf(change.path);
    // The cached path starts empty and ParentOf does not return an empty string, so the first
    // entry below a root always asks the file system. After that, 200 files in one folder cost a
    // single lstat.
    if (parentPath != context->parent_path) {
      struct stat parent {};
      if (::lstat(parentPath.c_str(), &parent) != 0) {
        // The entry went with its folder after it was staged: nothing to add.
        QN_LOG_ERROR("Could not stat parent file. (" << QNLogText(change.path) << ")");
        return false;
      }
      // Path and id are stored together and after the lstat succeeded, so a failed lookup leaves
      // the earlier pair intact.
      context->parent_path = parentPath;
      context->parent_id = IdOf(parent);
    }
    parentId = context->parent_id;
  }
  // insert reports false in second when the path was already there. If a path comes up as id 7 and
  // later in the same batch as id 9, the second pass finds it, and the row of id 7 is deleted
  // before id 9 goes in.
  const bool insertedBefore = !context->inserted_paths.insert(change.path).second;
  if ((change.replaces || insertedBefore) && !DeleteReplacedRows(*db_, change.path, change.id)) {
    return false;
  }
  QNSqlStatement* insert = context->insert.get();
  int result = QNDatabaseService::kError;
  if (insert != nullptr) {
    insert->ResetAll();
    insert->BindInt64(1, change.id);
    insert->BindInt64(2, parentId);
    insert->BindInt(3, change.inode);
    insert->BindInt(4, change.volume);
    insert->BindText(5, change.path);
    insert->BindInt64(6, change.timestamp);
    if (change.size) {
      insert->BindInt64(7, *change.size);
    }
    insert->BindText(8, change.type);
    // The library type is worked out from the path and makes sense for files alone; for folders
    // the parameter is left unbound.
    if (change.type == "f") {
      insert->BindInt(9, mime_tables_ ? mime_tables_->LibTypeFromPath(change.path) : kQNLibraryTypeNone);
    }
    if (change.type == "d") {
      insert->BindInt(10, change.root_folder);
    }
    // Having a size stands for being a file here, so folders get no md_taken.
    if (change.size) {
      insert->BindInt64(11, change.md_taken);
    }
    result = insert->ExecuteUpdate();
  }
  if (result == QNDatabaseService::kError) {
    QN_LOG_ERROR("Could not save to resources." << result);
    return false;
  }
  return true;
}

bool QNScanningService::WriteStagedEntries(const std::vector<StagedEntry>& batch) {
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtInsertNewResource));
  for (const StagedEntry& entry : batch) {
    int result = QNDatabaseService::kError;
    if (statement) {
      statement->ResetAll();
      statement->BindInt(1, entry.inode);
      statement->BindInt(2, entry.volume);
      statement->BindText(3, entry.path);
      statement->BindInt64(4, entry.timestamp);
      // Leaving the size unbound for a folder is what later gives Change::size no value.
      if (!entry.folder) {
        statement->BindInt64(5, entry.size);
      }
      statement->BindText(6, entry.folder ? "d" : "f");
      if (entry.folder && entry.root) {
        statement->BindInt(7, kRootFolderMark);
      }
      statement->BindInt64(8, entry.id);
      statement->BindInt64(9, entry.md_taken);
      result = statement->ExecuteUpdate();
    }
    // The first failed row gives up the whole batch. WorkoutChanges then rolls back the rows
    // already written, provided that it opened the transaction.
    if (result == QNDatabaseService::kError) {
      QN_LOG_ERROR("Could not save file information to db. Quitting.");
      return false;
    }
  }
  return true;
}

bool QNScanningService::MergeBatch(const std::vector<StagedEntry>& batch, bool logTransaction) {
  if (!WriteStagedEntries(batch)) {
    return false;
  }
  std::vector<Change> changes;
  bool error = true;
  // Every row is read before anything is written: the query joins the table
  // that the merge changes.
  ReadChanges(&changes, &error);
  if (error) {
    QN_LOG_ERROR("ExecuteQuery returned error.");
  } else if (changes.empty()) {
    QN_LOG_INFO("No changes could be determined.");
  } else {
    if (logTransaction) {
      QN_LOG_INFO("Started add resorces transaction.");
    }
    // A row that cannot be written is logged and left out; the others of the
    // batch still go in.
    MergeContext context{QNScopedSqlStatementPtr(db_->GetPreparedStatement(kStmtInsertResource)),
                         QNScopedSqlStatementPtr(db_->GetPreparedStatement(kStmtUpdateResource)),
                         {},
                         0,
                         {}};
    for (const Change& change : changes) {
      (void)MergeChange(change, &context);
    }
    if (logTransaction) {
      QN_LOG_DEBUG("Committing add resources transaction.");
    }
  }
  // Runs in the same transaction as the merge, so a rollback undoes both. Rows left in the table
  // would be offered again to the next merge.
  if (!db_->Execute("DELETE FROM 't_new_resources'")) {
    QN_LOG_ERROR("Could not clear 't_new_resources' table.");
    return false;
  }
  return true;
}

void QNScanningService::Restage(std::vector<StagedEntry> batch) {
  QNMutexLock lock(staging_mutex_);
  // With [a, b] handed back and [c] staged meanwhile, the result is [a, b, c].
  batch.insert(batch.end(), std::make_move_iterator(staged_.begin()), std::make_move_iterator(staged_.end()));
  staged_ = std::move(batch);
}

// Takes the staged entries, writes them to the staging table, merges them and commits. An empty
// batch is not cut short, because the staging table may still hold rows of an earlier merge that
// ran inside another writer's transaction.
bool QNScanningService::WorkoutChanges() {
  // Held from the staging of the batch to the commit, so no other walk
  // merges in between and readers wait for one batch at most.
  QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
  std::vector<StagedEntry> batch;
  {
    QNMutexLock staging(staging_mutex_);
    // The swap empties the list at once, so staging_mutex_ is held briefly and other walks can go
    // on staging while this batch is merged.
    batch.swap(staged_);
  }
  QNTransaction transaction(*db_);
  if (transaction.failed()) {
    QN_LOG_ERROR("Could not start add resources transaction.");
    Restage(std::move(batch));
    return false;
  }
  bool merged = MergeBatch(batch, transaction.opened());
  // The commit is attempted just for a complete merge. One that does not end as committed is
  // treated like a failed merge.
  if (merged && transaction.CommitOrRollBack("Could not commit transaction, rolling back",
                                             "Failed to rollback transaction") != QNTransaction::Outcome::kCommitted) {
    merged = false;
  }
  // Inside another writer's transaction nothing is rolled back here: the
  // batch stays in the staging table, where the next merge finds it.
  if (!merged && transaction.opened()) {
    (void)transaction.Rollback();
    // The rollback also removed the batch from the staging table, so putting the entries back in
    // memory does not stage them twice.
    Restage(std::move(batch));
  }
  return merged;
}

// ---------------------------------------------------------------------------
// Counting, existence, nested roots

unsigned QNScanningService::computeTotalFiles(const std::string& folder) {
  std::vector<DirectoryEntry> entries;
  // An unreadable or absent folder counts as 0, so an unplugged root does not stop the count of
  // the others. opendir follows a link, so a root configured as a link is counted through its
  // target.
  if (!ListFolder(folder, &entries, false)) {
    QN_LOG_ERROR("Path '" << QNLogText(folder) << "' can't be read, cannot compute files for it");
    return 0;
  }
  unsigned count = 0;
  for (const DirectoryEntry& entry : entries) {
    if (IsHiddenName(entry.name)) {
      continue;
    }
    // Counts subfolders as well as files, but not the folder passed in: a folder with a.jpg and
    // sub/b.jpg gives 3. Links are counted too, though the walk refuses them, so the total is a
    // guide for progress and not an exact figure.
    ++count;
    const std::string entryPath = JoinPath(folder, entry.name);
    bool isFolder = entry.type == DT_DIR;
    // The type from the listing usually saves an lstat; it is asked for just where the file system
    // does not give one.
    if (entry.type == DT_UNKNOWN) {
      struct stat status {};
      if (::lstat(entryPath.c_str(), &status) != 0) {
        QN_LOG_ERROR("Could not stat '" << QNLogText(entryPath) << "'. errno=" << errno);
        continue;
      }
      isFolder = S_ISDIR(status.st_mode);
    }
    // Uses the same limit as AddFolder, so folders that the walk will not open are not counted
    // through either.
    if (isFolder && entryPath.size() <= kMaxWalkPathLength) {
      count += computeTotalFiles(entryPath);
    }
  }
  QN_LOG_INFO("Folder '" << QNLogText(folder) << "' has " << count << " files.");
  return count;
}

// Nested roots are added up separately: with "/d" and "/d/m" the files of "/d/m" count twice,
// which matches the walk, as it visits them once for each root.
unsigned QNScanningService::computeTotalFiles(const QNStringVector& folders) {
  unsigned total = 0;
  for (const std::string& folder : folders) {
    total += computeTotalFiles(folder);
  }
  QN_LOG_DEBUG("Total number of files: " << total);
  return total;
}

// False covers both a missing row and a failed query. Takes the shared library lock itself, so the
// caller must not hold the lock.
bool QNScanningService::ResourceExists(std::int64_t id) {
  QN_METHOD_SCOPE();
  QNLibraryLock lock(*db_, QNLibraryLock::kShared);
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtSelectRowIdById));
  bool error = true;
  std::shared_ptr<QNResultSet> rows;
  if (statement) {
    statement->ResetAll();
    statement->BindInt64(1, id);
    rows = statement->ExecuteQuery(&error);
  }
  if (error) {
    QN_LOG_ERROR("Scanning Service: Could not execute Resource Exists statement.");
    return false;
  }
  if (rows->HasData()) {
    return true;
  }
  QN_LOG_WARN("Scanning Service: resource [" << id << "] doesn't exist");
  return false;
}

bool QNScanningService::CorrectRootFolderParent(const std::string& path) {
  QN_METHOD_SCOPE();
  QN_LOG_INFO("Scanning Service: CorrectRootFolderParent [" << QNLogText(path) << "]");
  const std::optional<std::string> resolved = RealPath(path);
  struct stat status {};
  if (!resolved || ::lstat(resolved->c_str(), &status) != 0) {
    QN_LOG_ERROR("Scanning Service: Could not stat file.");
    return false;
  }
  struct stat parent {};
  if (::lstat(ParentOf(*resolved).c_str(), &parent) != 0) {
    QN_LOG_ERROR("Scanning Service: Could not stat parent file.");
    return false;
  }
  long long parentId = IdOf(parent);
  // "/" is its own parent: a root there has no enclosing folder.
  if (parentId == IdOf(status) || !ResourceExists(parentId)) {
    // 0 marks a root without an enclosing folder in the library, the same value that MergeChange
    // gives a root on insert.
    parentId = 0;
  }
  int result = QNDatabaseService::kError;
  {
    // Taken just now because ResourceExists above takes the library lock on its own.
    QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtUpdateRootFolderParent));
    if (statement) {
      statement->ResetAll();
      statement->BindInt64(1, parentId);
      statement->BindInt64(2, IdOf(status));
      result = statement->ExecuteUpdate();
    }
  }
  if (result == QNDatabaseService::kError) {
    QN_LOG_ERROR("Scanning Service: Could not update root folder parent." << result);
    return false;
  }
  QN_LOG_INFO("Scanning Service: updated root folder parent for [" << QNLogText(path) << "]");
  return true;
}
