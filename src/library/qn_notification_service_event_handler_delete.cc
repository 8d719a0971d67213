/*
 * Takes a deleted entry out of the library, relying on the stored row because the disk can no
 * longer tell what the entry was. One lookup by path yields both kind and id: a file's row is
 * deleted by that id, while a folder goes to the scanner by path.
 */
#include "library/qn_notification_service_event_handler_delete.h"

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "library/qn_database_service.h"
#include "library/qn_notification_service.h"
#include "library/qn_scanning_service.h"

bool QNNotificationServiceEventHandlerDelete::HandleEvent(const inotify_event* /*event*/,
                                                          const std::filesystem::path& path,
                                                          const std::shared_ptr<QNDatabaseService>& /*db*/,
                                                          QNNotificationService* watcher,
                                                          std::map<std::uint32_t, QNMoveOperation>* /*moves*/) {
  QN_LOG_INFO("Delete event. (" << QNLogText(QuotedPath(path.native())) << ")");
  // The file is gone, so its row is found by its path, not by its inode.
  const std::optional<QNNotificationService::PathRow> row = watcher->FindRowByPath(path.string());
  // Empty covers both a path without a row and a failed query, so deleting an entry the library
  // never held also ends here.
  if (!row) {
    QN_LOG_ERROR("Could not delete path information from db!");
    return false;
  }
  if (row->is_file) {
    QN_LOG_DEBUG("Removing file info from database...");
    const int result = watcher->DeleteRowById(row->id);
    // Zero means the row found above was already gone when the delete ran; it is reported as a
    // failure, just like a database error.
    if (result == QNDatabaseService::kError || result == 0) {
      QN_LOG_ERROR("Could not delete path information from db!");
      return false;
    }
    QN_LOG_INFO("File information successfully removed!");
    return true;
  }
  QN_LOG_DEBUG("Removing folder info from database...");
  const auto scanner = QNNotificationService::Scanner();
  if (!scanner) {
    return false;
  }
  if (!scanner->RemoveDirectoryFromLibrary(path.string(), true)) {
    QN_LOG_ERROR("Could not delete path information from db!");
    return false;
  }
  QN_LOG_INFO("Folder info removed from library!");
  return true;
}
