/*
 * Logs the unmount and passes the folder's path on to the notification service's
 * RemoveFolderFromLibrary, whose result becomes the handler's own.
 */
#include "library/qn_notification_service_event_handler_unmount.h"

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "library/qn_notification_service.h"

bool QNNotificationServiceEventHandlerUnmount::HandleEvent(const inotify_event* /*event*/,
                                                           const std::filesystem::path& path,
                                                           const std::shared_ptr<QNDatabaseService>& /*db*/,
                                                           QNNotificationService* /*watcher*/,
                                                           std::map<std::uint32_t, QNMoveOperation>* /*moves*/) {
  QN_LOG_INFO("Unmount event. (" << QNLogText(QuotedPath(path.native())) << ")");
  // False means that the scanning service is not registered or could not remove the folder.
  return QNNotificationService::RemoveFolderFromLibrary(path);
}
