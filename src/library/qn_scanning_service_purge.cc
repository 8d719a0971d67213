// The scanner's purge of vanished paths, removal of folders from the library
// and correction of the last modification id.

#include <sys/stat.h>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_notification_service.h"
#include "library/qn_result_set.h"
#include "library/qn_scanning_service.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library/qn_sql_statement.h"
#include "library/qn_transaction.h"

// False comes back without a database service or when a page fails; "Done." is logged even after a
// failed pass, so only the return value tells.
bool QNScanningService::PurgeInvalidPathsFromLibrary() {
  QN_LOG_INFO("Purging invalid paths from library... ");
  if (!db_) {
    QN_LOG_ERROR("Database service not initialised.");
    return false;
  }
  const bool purged = DoPurgeInvalidPathsFromLibrary();
  QN_LOG_INFO("Done.");
  return purged;
}

std::vector<std::string> QNScanningService::MissingRootFolders() {
  std::vector<std::string> missing;
  for (const auto& [id, path] : GetRootFolders()) {
    struct stat status {};
    // lstat does not follow links, so a root that is a dangling symbolic link still counts as
    // present. Any failure counts as missing, not just ENOENT: a root behind a denied parent
    // folder keeps its rows too.
    if (::lstat(path.c_str(), &status) != 0) {
      QN_LOG_WARN("Root folder '" << QNLogText(path) << "' is missing: its rows are kept until it is back.");
      missing.push_back(path);
    }
  }
  return missing;
}

// Walks the table by rowid: read a page under the shared lock, test its paths, delete what
// vanished, go on behind the last rowid. With pages of 3 and rowids 2, 5, 9, 12 the first page
// ends at 9 and the next asks for rowids above 9, so deletes do not shift the following page.
// Pages already committed stay purged when a later one fails.
bool QNScanningService::DoPurgeInvalidPathsFromLibrary() {
  // A root whose own folder is missing is most likely a volume that is not
  // mounted yet: nothing below it is purged.
  const std::vector<std::string> missingRoots = MissingRootFolders();
  long long lastRowId = 0;
  std::vector<QNResource> page;
  page.reserve(kPurgePageSize);
  while (true) {
    page.clear();
    {
      // Declared before the statement guard, so the statement is reset and unlocked before the
      // library lock goes.
      QNLibraryLock lock(*db_, QNLibraryLock::kShared);
      QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtSelectPurgePage));
      if (!statement) {
        return false;
      }
      statement->ResetAll();
      statement->BindInt64(1, lastRowId);
      statement->BindInt(2, kPurgePageSize);
      bool error = true;
      for (auto rows = statement->ExecuteQuery(&error); !error && rows->HasData(); rows->NextData()) {
        QNResource resource;
        const char* path = nullptr;
        if (rows->GetInt64Value(0, &resource.rowid) && rows->GetTextValue(1, &path)) {
          resource.path = path;
          page.push_back(std::move(resource));
        }
      }
      if (error) {
        return false;
      }
    }
    if (page.empty()) {
      return true;
    }
    // The file system is asked with no lock held; only the deletes run under
    // the exclusive lock.
    std::vector<long long> vanished;
    for (const QNResource& resource : page) {
      bool underMissingRoot = false;
      // A row under a missing root is not passed to Vanished: its file would look gone although
      // only the root is absent.
      for (const std::string& root : missingRoots) {
        underMissingRoot = underMissingRoot || IsSameOrBelow(resource.path, root);
      }
      if (!underMissingRoot && Vanished(resource.path)) {
        vanished.push_back(resource.rowid);
      }
    }
    const long long pageEnd = page.back().rowid;
    if (!vanished.empty()) {
      // Pages with nothing to delete skip this and do not block readers. The transaction is
      // declared after the lock and so ends before the lock is released.
      QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
      QNTransaction transaction(*db_);
      if (transaction.failed()) {
        QN_LOG_ERROR("Could not start delete paths transaction.");
        return false;
      }
      bool deleted = true;
      {
        // The guard sits in its own block so that the delete statement is reset before the
        // transaction is committed.
        QNScopedSqlStatementPtr remove(db_->GetPreparedStatement(kStmtDeleteByRowId));
        for (const long long rowid : vanished) {
          // Starting from kError lets an unavailable statement take the same path as a failed
          // delete.
          int result = QNDatabaseService::kError;
          if (remove) {
            remove->ResetAll();
            remove->BindInt64(1, rowid);
            result = remove->ExecuteUpdate();
          }
          if (result == QNDatabaseService::kError) {
            QN_LOG_ERROR("Could not execute delete statement.");
            deleted = false;
            break;
          }
        }
      }
      // The rows deleted before a failed delete stay deleted: each of them
      // certainly vanished.
      if (transaction.CommitOrRollBack("Could not commit transaction, rolling back!",
                                       "Could not rollback transaction!") != QNTransaction::Outcome::kCommitted) {
        return false;
      }
      if (!deleted) {
        return false;
      }
    }
    // Keeps the loop from reading one page for ever, should a page end where the previous one did.
    if (pageEnd == lastRowId) {
      return true;
    }
    lastRowId = pageEnd;
  }
}

// Deletes the folder's own row first, then lists the folders below it, ends their watches and
// deletes the rows below. The exclusive lock is taken afresh for each delete, and with keepWatches
// the watch table is left alone.
bool QNScanningService::RemoveDirectoryFromLibrary(const std::string& path, bool keepWatches) {
  QN_LOG_DEBUG("Removing folder from library: " << QNLogText(path));
  if (!db_) {
    QN_LOG_ERROR("Database service not initialised.");
    return false;
  }
  int removed = QNDatabaseService::kError;
  {
    QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtDeleteByPath));
    if (statement) {
      statement->ResetAll();
      statement->BindText(1, path);
      removed = statement->ExecuteUpdate();
    }
  }
  if (removed == QNDatabaseService::kError) {
    QN_LOG_ERROR("Delete statement failed!");
    return false;
  }
  QN_LOG_DEBUG("RemovingDirectoryFromLibrary: DB changes " << removed);
  // A path without a row counts as success, and rows or watches below it stay untouched.
  if (removed == 0) {
    return true;
  }
  // For /pics/my_dir this gives /pics/my\_dir/%, which matches /pics/my_dir/a.jpg but neither
  // /pics/myXdir/a.jpg nor /pics/my_dir2.
  const std::string pattern = QNFolderPrefixPattern(path);
  std::vector<std::string> childFolders;
  // The child folders must be read before the second delete, which removes the rows that name
  // them.
  if (!keepWatches) {
    QNLibraryLock lock(*db_, QNLibraryLock::kShared);
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtSelectChildFolders));
    bool bound = false;
    if (statement) {
      statement->ResetAll();
      bound = statement->BindText(1, pattern);
    }
    if (!bound) {
      QN_LOG_ERROR("Could not get children for " << QNLogText(path));
    } else {
      bool error = true;
      for (auto rows = statement->ExecuteQuery(&error); !error && rows->HasData(); rows->NextData()) {
        long long id = 0;
        const char* child = nullptr;
        if (rows->GetInt64Value(0, &id) && rows->GetTextValue(1, &child)) {
          childFolders.emplace_back(child);
        }
      }
    }
  }
  // The watch table has its own lock: the library lock is not held across it.
  if (watcher_) {
    for (const std::string& child : childFolders) {
      (void)watcher_->UnWatch(child);
    }
  }
  int result = QNDatabaseService::kError;
  {
    QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
    QNScopedSqlStatementPtr statement(db_->GetPreparedStatement(kStmtDeleteByPathLike));
    if (statement) {
      statement->ResetAll();
      statement->BindText(1, pattern);
      result = statement->ExecuteUpdate();
    }
  }
  if (result == QNDatabaseService::kError) {
    QN_LOG_ERROR("Delete statement failed!");
    return false;
  }
  // The folder's own watch ends only after its rows are gone, so a failed delete above leaves it
  // in place.
  if (!keepWatches && watcher_) {
    (void)watcher_->UnWatch(path);
    // Folders below that the library never recorded (hidden from it, or
    // created while the walk ran) are watched too.
    (void)watcher_->UnWatchTree(path);
  }
  return true;
}

// Sets the stored sequence value to one above the highest revision: with 41 as the highest it
// becomes 42.
void QNScanningService::CorrectLastModificationId() {
  QN_LOG_DEBUG("Correcting last modification id");
  if (!db_) {
    QN_LOG_ERROR("Database service not initialised.");
    return;
  }
  {
    QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
    QNTransaction transaction(*db_);
    {
      // With no revision yet the next modification id is 1, never NULL.
      QNSqlStatement statement(db_);
      if (!statement.Prepare(
              "UPDATE t_sequences SET value = 1 + COALESCE((SELECT MAX(revisionId) FROM t_revisions), 0) "
              "WHERE name = 't_resources_version'")) {
        QN_LOG_ERROR("Could not prepare correct modification id statement");
        return;
      }
      if (statement.ExecuteUpdate() == QNDatabaseService::kError) {
        (void)transaction.Rollback();
        QN_LOG_ERROR("Could not execute correct last modification id statement");
      }
    }
    (void)transaction.Commit();
  }
  QN_LOG_DEBUG("Done.");
}

// Removes rows that hold this path under an id other than keepId: with ids 7 and 9 and keepId 9,
// only 7 goes. It takes no library lock and opens no transaction, so the caller must hold the
// exclusive lock; deletes done before a failure are not undone here.
bool QNScanningService::DeleteReplacedRows(QNDatabaseService& db, const std::string& path, long long keepId) {
  std::vector<long long> replaced;
  {
    // The ids are collected first, so the select is reset before rows of the same table are
    // deleted.
    QNScopedSqlStatementPtr select(db.GetPreparedStatement(kStmtSelectSizeIdByPath));
    if (!select) {
      return false;
    }
    select->ResetAll();
    select->BindText(1, path);
    bool error = true;
    for (auto rows = select->ExecuteQuery(&error); !error && rows->HasData(); rows->NextData()) {
      long long id = 0;
      if (rows->GetInt64Value(1, &id) && id != keepId) {
        replaced.push_back(id);
      }
    }
    if (error) {
      return false;
    }
  }
  if (replaced.empty()) {
    return true;
  }
  QNScopedSqlStatementPtr remove(db.GetPreparedStatement(kStmtDeleteById));
  if (!remove) {
    return false;
  }
  for (const long long id : replaced) {
    QN_LOG_INFO("Path '" << QNLogText(path) << "' now names another file: its old row goes.");
    remove->ResetAll();
    remove->BindInt64(1, id);
    if (remove->ExecuteUpdate() == QNDatabaseService::kError) {
      return false;
    }
  }
  return true;
}
