// The folder watcher's library updates: the renames of a batch, the rows of
// new, written and deleted files, and the walk after lost events. Watcher
// thread only.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_mime_tables.h"
#include "library/qn_notification_service.h"
#include "library/qn_result_set.h"
#include "library/qn_scanning_service.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library/qn_sql_statement.h"
#include "library/qn_transaction.h"
#include "library/qn_write_batch.h"

namespace {

// Looked up anew on each call. When the tables are not registered, the file gets
// kQNLibraryTypeNone and is still added.
QNLibraryTypes LibraryTypeOf(const std::string& path) {
  const auto tables = std::dynamic_pointer_cast<const QNMimeTables>(
      QNServiceRegistry::RetriveService<QNService>(QNScanningService::kMimeTablesServiceName));
  return tables ? tables->LibTypeFromPath(path) : kQNLibraryTypeNone;
}

// The row of the entry with this id, as the rename found it.
struct MovedRow {
  long long rowid = 0;
  std::string path;
  std::string type;
};

}  // namespace

// Null when the service is not registered. The error is logged here, so callers only test the
// pointer.
std::shared_ptr<QNScanningService> QNNotificationService::Scanner() {
  auto scanner = QNServiceRegistry::RetriveService<QNScanningService>(QNScanningService::kName);
  if (!scanner) {
    QN_LOG_ERROR("Scanning service not previously registered!");
  }
  return scanner;
}

// Empty when the statement is unavailable, the query fails or no row has the path; a caller can't
// tell these apart.
std::optional<QNNotificationService::PathRow> QNNotificationService::FindRowByPath(const std::string& path) {
  QNLibraryLock lock(*db_, QNLibraryLock::kShared);
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtSelectSizeIdByPath));
  if (!statement) {
    return std::nullopt;
  }
  statement->ResetAll();
  statement->BindText(1, path);
  bool error = true;
  const auto rows = statement->ExecuteQuery(&error);
  if (error || !rows->HasData()) {
    return std::nullopt;
  }
  PathRow row;
  long long size = 0;
  // The storage class of the size column tells files from folders: GetInt64Value succeeds only on
  // an INTEGER. A file of size 0 is still a file, while a row whose size is NULL counts as a
  // folder.
  row.is_file = rows->GetInt64Value(0, &size);
  // A file is deleted by its id, so a file row without one is of no use. A folder is removed by
  // its path and may lack it.
  if (!rows->GetInt64Value(1, &row.id) && row.is_file) {
    return std::nullopt;
  }
  return row;
}

// Callers read 0 as no row deleted and kError as a failed write.
int QNNotificationService::DeleteRowById(long long id) {
  QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtDeleteById));
  if (!statement) {
    return kError;
  }
  statement->ResetAll();
  statement->BindInt64(1, id);
  return statement->ExecuteUpdate();
}

// Callers tell three results apart: kError for a failure, 0 when the row was already there,
// anything else for a new row. The library type is worked out before the exclusive lock is taken,
// so others don't wait for that lookup.
int QNNotificationService::InsertFileRow(const std::string& path, const struct stat& file, const struct stat& parent) {
  const QNLibraryTypes libraryType = LibraryTypeOf(path);
  QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
  // The rows this file replaces at the path go first, under the same lock as the insert, so no
  // other holder of the library lock sees the state in between.
  if (!QNScanningService::DeleteReplacedRows(*db_, path, IdOf(file))) {
    return kError;
  }
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtInsertWatchedResource));
  if (!statement) {
    return kError;
  }
  statement->ResetAll();
  statement->BindInt64(1, IdOf(file));
  statement->BindInt64(2, IdOf(parent));
  statement->BindInt(3, Low32(file.st_ino));
  statement->BindInt(4, Low32(file.st_dev));
  statement->BindText(5, path);
  statement->BindInt64(6, file.st_mtime);
  statement->BindInt64(7, file.st_size);
  statement->BindText(8, "f");
  statement->BindInt64(9, file.st_ctime);
  statement->BindInt(10, libraryType);
  return statement->ExecuteUpdate();
}

// Finds the row by the identity of the entry, not by its path.
int QNNotificationService::UpdateModifiedRow(const struct stat& status) {
  QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
  QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtUpdateModified));
  if (!statement) {
    return kError;
  }
  statement->ResetAll();
  statement->BindInt64(1, status.st_mtime);
  // A folder's size is left out, since FindRowByPath takes a row with an integer size for a file.
  if (!S_ISDIR(status.st_mode)) {
    statement->BindInt64(2, status.st_size);
  }
  statement->BindInt64(3, IdOf(status));
  return statement->ExecuteUpdate();
}

// ---------------------------------------------------------------------------
// Renames

void QNNotificationService::RekeyCompletedMove(QNMoveOperation* move) {
  // Acts only once both halves of the rename are known and the source is watched. After a success
  // the flag turns further calls into no-ops; after a false result a later call may try again.
  if (move->rekeyed || move->source.empty() || move->destination.empty() || !IsWatched(move->source.string())) {
    return;
  }
  QN_LOG_INFO("Updating watch data for moved path!");
  move->rekeyed = RekeyTree(move->source.string(), move->destination.string());
}

void QNNotificationService::NoteMissedPath(const std::filesystem::path& path) {
  missed_paths_.push_back(path.string());
}

// Applies the renames in ascending cookie order, the order of the map. With both paths left it is
// a move, with only a source a delete, with only a destination an add. A hidden side is cleared
// first, so a rename from /m/a to /m/.a ends as a delete and the reverse as an add.
void QNNotificationService::FinalizeMoveOperations(std::map<std::uint32_t, QNMoveOperation>& moves) {
  QN_LOG_INFO("Finalize move operations:");
  // Sources of this batch: a rename whose destination was renamed again in
  // the same batch is carried by the later rename (the row follows the
  // inode), not removed.
  std::set<std::filesystem::path> sources;
  for (const auto& [cookie, move] : moves) {
    if (!move.source.empty()) {
      sources.insert(move.source);
    }
  }
  // Maps a destination that was renamed again to the path under which the library still has its
  // row.
  std::map<std::filesystem::path, std::filesystem::path> chainStart;
  for (auto& [cookie, move] : moves) {
    QN_LOG_DEBUG("From = '" << QNLogText(QuotedPath(move.source.native())) << "', To = '"
                            << QNLogText(QuotedPath(move.destination.native())) << "'");
    // Taken before the rekeying below, after which the folder may no longer be watched under its
    // source path.
    const bool watchedFolder = move.rekeyed || (!move.source.empty() && IsWatched(move.source.string()));
    RekeyCompletedMove(&move);
    // Copies of both paths, because a hidden side is cleared below while UnWatchTree still needs
    // its full name.
    const std::filesystem::path movedFrom = move.source;
    const std::filesystem::path movedTo = move.destination;
    if (!move.source.empty() && is_dotted(move.source.string())) {
      QN_LOG_WARN("Source path is HIDDEN, resetting...");
      move.source.clear();
    }
    if (!move.destination.empty() && is_dotted(move.destination.string())) {
      QN_LOG_WARN("Destination path is HIDDEN, resetting...");
      move.destination.clear();
    }
    // Where the entry's row is: the start of a chain of renames of this
    // batch (a to b to c), or the source itself.
    const std::filesystem::path rowPath = chainStart.count(move.source) != 0 ? chainStart[move.source] : move.source;
    if (!move.source.empty() && !move.destination.empty()) {
      // A missing destination was either renamed on by another rename of this batch, and then only
      // the chain is recorded, or it is really gone, and then its row is deleted at rowPath, where
      // the library last had it.
      if (Vanished(move.destination.string())) {
        if (sources.count(move.destination) != 0) {
          QN_LOG_DEBUG("'" << QNLogText(move.destination.native()) << "' was renamed again in this batch.");
          // For a to b and then b to c, this stores b -> a. When the second rename comes up its
          // source b yields rowPath a. Longer chains work the same way, as rowPath already holds
          // the start.
          chainStart[move.destination] = rowPath;
          continue;
        }
        // Gone again before the batch ended: what it was leaves the library.
        (void)LibraryMove(move.source, move.destination);
        (void)LibraryDelete(rowPath);
        continue;
      }
      if (!LibraryMove(move.source, move.destination)) {
        QN_LOG_ERROR("Error while handling rename operation!");
      } else if (watchedFolder && (MissedBelow(move.source.string()) || MissedBelow(move.destination.string()))) {
        // Events of this batch named entries of the folder under its old
        // path after it had moved: its new place is walked for them.
        if (const auto scanner = Scanner()) {
          (void)scanner->AddFolder(move.destination.string(), false);
        }
      }
      continue;
    }
    if (!move.source.empty()) {
      // Moved out of the roots or renamed hidden: a folder stops being
      // watched, with everything below it (its watches carry the hidden name
      // when it was renamed hidden).
      if (watchedFolder) {
        (void)UnWatchTree(move.rekeyed ? movedTo.string() : movedFrom.string());
      }
      // Uses rowPath, not the source: if a became b and b then left the roots, the first rename
      // wrote nothing and the row is still at a.
      if (!LibraryDelete(rowPath)) {
        QN_LOG_ERROR("Error while handling move from operation!");
      }
    }
    // Reached with at most one of the two paths set, so an entry is never both deleted and added
    // here.
    if (!move.destination.empty() && !LibraryAdd(move.destination)) {
      QN_LOG_ERROR("Error while handling move to operation!");
    }
  }
}

// The slash at the end keeps siblings out: for /m/a the prefix is /m/a/, so /m/a/x matches but
// /m/ab/x and /m/a itself do not.
bool QNNotificationService::MissedBelow(const std::string& folder) const {
  const std::string prefix = folder + "/";
  return std::any_of(missed_paths_.begin(), missed_paths_.end(),
                     [&](const std::string& path) { return path.compare(0, prefix.size(), prefix) == 0; });
}

// Finds the row by the identity of what now stands at the destination; the source path is only
// logged. That is why the last rename of a chain can carry the row all the way. It reads the row
// and the new paths of its children first, then writes everything in one transaction, clearing
// replaced rows at the destination before the new path is set.
bool QNNotificationService::LibraryMove(const std::filesystem::path& from, const std::filesystem::path& to) {
  QN_LOG_INFO("Library Move operation: '" << QNLogText(from.native()) << "' to '" << QNLogText(to.native()) << "'");
  // The wait comes before any library lock is taken, so it holds up only the watcher thread.
  std::this_thread::sleep_for(settings_.settle_delay);
  struct stat status {};
  // lstat, not stat: for a symlink, stat would give the identity of the target and so the wrong
  // row.
  if (::lstat(to.c_str(), &status) != 0) {
    const int error = errno;
    QN_LOG_ERROR("Error while handling move to operation. Could not stat path '" << QNLogText(to.native()) << "'! ["
                                                                                 << error << "]");
    return false;
  }
  MovedRow row;
  bool found = false;
  {
    // This shared lock ends with the block, before LibraryAdd or the exclusive lock below is
    // taken.
    QNLibraryLock lock(*db_, QNLibraryLock::kShared);
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtFindSourcePath));
    // Starts as true so that a missing statement takes the same way out as a failed query, and
    // rows is never read while null.
    bool error = true;
    std::shared_ptr<QNResultSet> rows;
    if (statement) {
      statement->ResetAll();
      statement->BindInt64(1, IdOf(status));
      rows = statement->ExecuteQuery(&error);
    }
    if (error) {
      QN_LOG_ERROR("Could not execute find_source_path db query!");
      return false;
    }
    if (rows->HasData()) {
      const char* path = nullptr;
      const char* type = nullptr;
      if (!rows->GetInt64Value(0, &row.rowid) || !rows->GetTextValue(1, &path) || !rows->GetTextValue(2, &type)) {
        QN_LOG_ERROR("Could not read find_source_path db query result.");
        return false;
      }
      // Copied at once, since the text pointers belong to SQLite and end with the statement's next
      // step or reset.
      row.path = path;
      row.type = type;
      found = true;
    }
  }
  if (!found) {
    QN_LOG_ERROR("Could not execute find_source_path db query!");
    // The library never had it (its creation raced with the rename): it is
    // added under the name it has now.
    return LibraryAdd(to);
  }
  // A move may change the parent folder too, so the identity of the new parent is stored along
  // with the new path.
  struct stat parent {};
  const std::filesystem::path parentPath = to.parent_path();
  if (::lstat(parentPath.c_str(), &parent) != 0) {
    QN_LOG_ERROR("Could not stat parent file '" << QNLogText(parentPath.native()) << "'! [" << errno << "]");
    return false;
  }
  // InsertFileRow writes "f" for a file; any other type is handled as a folder.
  const bool folder = row.type != "f";
  // New paths of the rows below a folder, read before anything is written,
  // in the query's ascending ROWID order.
  std::vector<std::pair<long long, std::string>> children;
  if (folder) {
    QN_LOG_INFO("Moving folder content...");
    QNLibraryLock lock(*db_, QNLibraryLock::kShared);
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtGetChildPaths));
    bool error = true;
    std::shared_ptr<QNResultSet> rows;
    if (statement) {
      statement->ResetAll();
      // The search uses the path the library still has. In a chain from a to b to c that is a,
      // although this call was given b as its source.
      statement->BindText(1, row.path + "/%");
      rows = statement->ExecuteQuery(&error);
    }
    if (error) {
      QN_LOG_ERROR("Could not execute get_child_paths statement!");
      return false;
    }
    // The pattern's "_" and "%" match more than themselves; only true
    // descendants are kept. None left means an empty folder.
    const std::string prefix = row.path + "/";
    const std::string destination = to.string();
    for (; rows->HasData(); rows->NextData()) {
      long long rowid = 0;
      const char* path = nullptr;
      // For a folder /m/a_b the pattern also matches /m/axb/c, because "_" stands for any
      // character; the comparison with /m/a_b/ drops that row.
      if (rows->GetInt64Value(0, &rowid) && rows->GetTextValue(1, &path) &&
          std::string_view(path).substr(0, prefix.size()) == prefix) {
        // Keeps what follows the old folder path, slash included. With row.path /m/old (6
        // characters) and destination /m/new, /m/old/x/1.ogg leaves /x/1.ogg and becomes
        // /m/new/x/1.ogg.
        children.emplace_back(rowid, destination + (path + row.path.size()));
      }
    }
  }
  // The entry and everything below it change in one transaction: a failure
  // leaves every old path in place, never half a folder.
  QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
  // Declared after the lock and so destroyed before it: a rollback is finished by the time other
  // users of the library get in.
  QNTransaction transaction(*db_);
  if (transaction.failed()) {
    QN_LOG_ERROR("Could not execute set_destination_path db query!");
    return false;
  }
  // Every early return below rolls the transaction back.
  if (!QNScanningService::DeleteReplacedRows(*db_, to.string(), IdOf(status))) {
    QN_LOG_ERROR("Could not execute set_destination_path db query!");
    return false;
  }
  {
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtSetDestinationPath));
    int result = kError;
    if (statement) {
      statement->ResetAll();
      statement->BindInt64(1, IdOf(parent));
      statement->BindText(2, to.string());
      statement->BindInt64(3, row.rowid);
      result = statement->ExecuteUpdate();
    }
    // Only kError stops the move; an update that matched no row passes.
    if (result == kError) {
      QN_LOG_ERROR("Could not execute set_destination_path db query!");
      return false;
    }
  }
  if (!children.empty()) {
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtUpdatePath));
    // One statement serves all children, reset and bound anew for each. The first failure also
    // undoes the new path of the folder itself.
    for (const auto& [rowid, path] : children) {
      QN_LOG_DEBUG("Updating child '" << QNLogText(path) << "'");
      int result = kError;
      if (statement) {
        statement->ResetAll();
        statement->BindText(1, path);
        statement->BindInt64(2, rowid);
        result = statement->ExecuteUpdate();
      }
      if (result == kError) {
        QN_LOG_ERROR("Move operation failed!!");
        return false;
      }
    }
  }
  if (!transaction.Commit()) {
    QN_LOG_ERROR("Move operation failed!!");
    return false;
  }
  if (!folder) {
    QN_LOG_INFO("File moved!");
    return true;
  }
  QN_LOG_INFO("Move operation completed successfully!");
  return true;
}

// Works from the library's row alone and doesn't look at the disk. A file goes by its id, a folder
// by its path together with all below it. A path without a row gives false, just as a failed write
// does.
bool QNNotificationService::LibraryDelete(const std::filesystem::path& path) {
  QN_LOG_INFO("Library Delete operation: ");
  const std::optional<PathRow> row = FindRowByPath(path.string());
  if (!row) {
    QN_LOG_ERROR("Could not remove path '" << QNLogText(path.native()) << "' information from db!");
    return false;
  }
  if (row->is_file) {
    QN_LOG_INFO("Deleting file: '" << QNLogText(path.native()) << "'");
    const int result = DeleteRowById(row->id);
    if (result == kError) {
      QN_LOG_ERROR("Could not delete path information from db!");
      return false;
    }
    // The lock was released between the lookup and the delete, so the row can have gone in the
    // meantime.
    if (result == 0) {
      QN_LOG_ERROR("Could not remove path '" << QNLogText(path.native()) << "' information from db!");
      return false;
    }
    QN_LOG_INFO("File removed from library!");
    return true;
  }
  QN_LOG_INFO("Deleting folder: '" << QNLogText(path.native()) << "'");
  const auto scanner = Scanner();
  if (!scanner) {
    return false;
  }
  if (!scanner->RemoveDirectoryFromLibrary(path.string(), true)) {
    QN_LOG_ERROR("Could not remove path '" << QNLogText(path.native()) << "' information from db!");
    return false;
  }
  QN_LOG_INFO("Folder removed from library.");
  return true;
}

// Unlike LibraryDelete it doesn't look for a row first, and it needs no notification service
// object, so handlers can call it directly.
bool QNNotificationService::RemoveFolderFromLibrary(const std::filesystem::path& path) {
  const auto scanner = QNNotificationService::Scanner();
  if (!scanner) {
    return false;
  }
  if (!scanner->RemoveDirectoryFromLibrary(path.string(), true)) {
    QN_LOG_ERROR("Could not remove folder from library!");
    return false;
  }
  QN_LOG_INFO("Folder removed from library.");
  return true;
}

// True only for an entry that exists, is no symlink and is not hidden. It may still be something
// other than a file or folder, so LibraryAdd checks the mode itself. After a failed lstat, status
// holds nothing usable.
bool QNNotificationService::StatIndexable(const std::filesystem::path& path, struct stat* status,
                                          const char* hiddenEnding, bool noteMissed) {
  const std::string quoted = QuotedPath(path.native());
  if (::lstat(path.c_str(), status) != 0) {
    const int error = errno;
    QN_LOG_ERROR("Could not stat '" << QNLogText(quoted) << "'! [" << error << "]");
    // Only ENOENT is noted, as it is what a path gives once its folder has been renamed.
    // MissedBelow later finds the noted path, and the folder's new place is walked.
    if (noteMissed && error == ENOENT) {
      NoteMissedPath(path);
    }
    return false;
  }
  if (S_ISLNK(status->st_mode)) {
    QN_LOG_WARN("'" << QNLogText(quoted) << "' is a symlink, ignoring.");
    return false;
  }
  if (is_dotted(path.string())) {
    QN_LOG_WARN("'" << QNLogText(quoted) << "' is a HIDDEN object, ignoring" << hiddenEnding);
    return false;
  }
  return true;
}

// True also when the file was in the library already; false for symlinks, hidden entries and
// special files such as sockets.
bool QNNotificationService::LibraryAdd(const std::filesystem::path& path) {
  QN_LOG_INFO("Library Add operation: ");
  std::this_thread::sleep_for(settings_.settle_delay);
  struct stat status {};
  if (!StatIndexable(path, &status, ".", false)) {
    return false;
  }
  // Folders go to the scanning service, which is given the whole folder; only a single regular
  // file is inserted here.
  if (S_ISDIR(status.st_mode)) {
    QN_LOG_INFO("Adding folder '" << QNLogText(path.native()) << "'");
    const auto scanner = Scanner();
    if (!scanner) {
      return false;
    }
    if (!scanner->AddFolder(path.string(), false)) {
      QN_LOG_ERROR("Could not save path '" << QNLogText(path.native()) << "' information to db!");
      return false;
    }
    QN_LOG_DEBUG("Folder '" << QNLogText(path.native()) << "' added to library!");
    return true;
  }
  if (!S_ISREG(status.st_mode)) {
    QN_LOG_WARN("'" << QNLogText(QuotedPath(path.native())) << "' is not a regular file, ignoring.");
    return false;
  }
  QN_LOG_INFO("Adding file '" << QNLogText(path.native()) << "'");
  const std::filesystem::path parentPath = path.parent_path();
  QN_LOG_DEBUG("Stating parent :'" << QNLogText(parentPath.native()) << "'");
  struct stat parent {};
  if (::lstat(parentPath.c_str(), &parent) != 0) {
    QN_LOG_ERROR("Could not stat parent file! [" << errno << "].");
    return false;
  }
  const int result = InsertFileRow(path.string(), status, parent);
  if (result == kError) {
    QN_LOG_ERROR("Could not save path information to db!");
    return false;
  }
  if (result == 0) {
    QN_LOG_DEBUG("'" << QNLogText(path.native()) << "' is already in the library.");
    return true;
  }
  QN_LOG_DEBUG("File '" << QNLogText(path.native()) << "' added to library!");
  return true;
}

// ---------------------------------------------------------------------------
// Lost events

void QNNotificationService::RewalkRoots() {
  // Lost events can't be replayed, so the library is compared with the disk instead: invalid paths
  // are purged first, then each root is added again.
  const auto scanner = Scanner();
  if (!scanner) {
    return;
  }
  QN_LOG_WARN("Walking the root folders again after lost notifications.");
  (void)scanner->PurgeInvalidPathsFromLibrary();
  for (const auto& [id, path] : scanner->GetRootFolders()) {
    // Checked between roots, so a stop request waits for the current walk at most.
    if (stop_) {
      return;
    }
    (void)scanner->AddFolder(path, true);
  }
  QN_LOG_INFO("Root folders walked again.");
}

// ---------------------------------------------------------------------------
// Write batches and failed writes

void QNNotificationService::OpenBatch() {
  // An open batch is kept with its deadline, so the delay counts from the start of the batch and a
  // steady flow of events can't put off the commit.
  if (batch_) {
    return;
  }
  batch_ = std::make_unique<QNWriteBatch>(*db_);
  if (!batch_->open()) {
    // Each change is then written on its own, as without a batch.
    batch_.reset();
    return;
  }
  batch_deadline_ = std::chrono::steady_clock::now() + settings_.batch_delay;
}

// Due when enough paths have gathered or the deadline has passed, whichever is first. Without an
// open batch it is false.
bool QNNotificationService::BatchDue() const {
  return batch_ &&
         (batch_paths_.size() >= settings_.batch_events || std::chrono::steady_clock::now() >= batch_deadline_);
}

void QNNotificationService::CloseBatch() {
  if (!batch_) {
    return;
  }
  const bool saved = batch_->Commit();
  batch_.reset();
  // A failed commit loses the whole batch, so all its paths are noted for a retry, even those
  // whose own write had succeeded.
  if (!saved) {
    for (const auto& path : batch_paths_) {
      NoteUnsaved(path);
    }
  }
  // Cleared either way; paths left over would count towards the next batch in BatchDue.
  batch_paths_.clear();
}

void QNNotificationService::NoteUnsaved(const std::string& path) {
  // Only the first unsaved path sets the timer and logs the warning. Later ones join the waiting
  // set without pushing the retry back.
  if (unsaved_.empty()) {
    QN_LOG_WARN("A change could not be written to the library; it is written again once the library can be.");
    next_retry_ = std::chrono::steady_clock::now() + settings_.retry_period;
  }
  unsaved_.insert(path);
}

// Tries the noted paths again once the retry time has come. A round ends at the first failed
// write; paths not yet written stay in unsaved_ for a later round.
void QNNotificationService::RetryUnsaved() {
  if (unsaved_.empty() || std::chrono::steady_clock::now() < next_retry_) {
    return;
  }
  db_->EmptyWriteAheadLog();
  // What is gone leaves first, so that a renamed entry's old row makes way
  // for the new one.
  std::vector<std::string> paths(unsaved_.begin(), unsaved_.end());
  // The test is true for paths that no longer exist, and those move to the front. After a rename
  // from /m/b to /m/a, the order a, b becomes b, a.
  std::stable_partition(paths.begin(), paths.end(), [](const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0;
  });
  // Runs over the copy, so erasing from unsaved_ doesn't disturb the loop.
  for (const auto& path : paths) {
    if (stop_) {
      return;
    }
    // Reconcile returns nothing, so a failure shows only as a change in the count of failed
    // writes.
    const auto failedBefore = db_->failed_writes();
    Reconcile(path);
    if (db_->failed_writes() != failedBefore) {
      next_retry_ = std::chrono::steady_clock::now() + settings_.retry_period;
      return;
    }
    unsaved_.erase(path);
  }
  QN_LOG_INFO("The library has caught up with the changes it could not write before.");
}

// Brings the library's view of one path in line with the disk. It doesn't need to know which
// change failed: the present state of the entry decides whether rows are removed, a folder is
// added or a file is written.
void QNNotificationService::Reconcile(const std::string& path) {
  struct stat status {};
  // A symlink or hidden entry counts as absent, so a row it may have is removed; StatIndexable
  // refuses the same entries.
  const bool present = ::lstat(path.c_str(), &status) == 0 && !S_ISLNK(status.st_mode) && !is_dotted(path);
  if (!present) {
    const std::optional<PathRow> row = FindRowByPath(path);
    if (!row) {
      return;
    }
    if (row->is_file) {
      (void)DeleteRowById(row->id);
    } else if (const auto scanner = Scanner()) {
      (void)scanner->RemoveDirectoryFromLibrary(path, true);
    }
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    if (const auto scanner = Scanner()) {
      (void)scanner->AddFolder(path, false);
    }
    return;
  }
  struct stat parent {};
  // Special files, and files whose parent can't be read, leave the library unchanged.
  if (!S_ISREG(status.st_mode) || ::lstat(std::filesystem::path(path).parent_path().c_str(), &parent) != 0) {
    return;
  }
  if (InsertFileRow(path, status, parent) == 0) {
    // The row was there: what may have failed is the update of a write.
    (void)UpdateModifiedRow(status);
  }
}
