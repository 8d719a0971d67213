/*
 * Drops the watch of a folder that was itself deleted, then has the scanning service take the
 * folder out of the library. The result tells only how the library step went; the result of the
 * unwatching is ignored.
 */
#include "library/qn_notification_service_event_handler_delete_self.h"

#include "common/qn_logger.h"
#include "library/qn_notification_service.h"
#include "library/qn_scanning_service.h"

bool QNNotificationServiceEventHandlerDeleteSelf::HandleEvent(const inotify_event* /*event*/,
                                                              const std::filesystem::path& path,
                                                              const std::shared_ptr<QNDatabaseService>& /*db*/,
                                                              QNNotificationService* watcher,
                                                              std::map<std::uint32_t, QNMoveOperation>* /*moves*/) {
  QN_LOG_INFO("Delete self event. (" << QNNotificationService::Quoted(path) << ")");
  (void)watcher->UnWatch(path.string());
  const auto scanner = QNNotificationService::Scanner();
  // With no scanning service the watch is already gone, but the folder's rows stay.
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
