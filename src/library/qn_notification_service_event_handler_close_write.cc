#include "library/qn_notification_service_event_handler_close_write.h"

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "library/qn_database_service.h"
#include "library/qn_notification_service.h"

bool QNNotificationServiceEventHandlerCloseWrite::HandleEvent(const inotify_event* /*event*/,
                                                              const std::filesystem::path& path,
                                                              const std::shared_ptr<QNDatabaseService>& /*db*/,
                                                              QNNotificationService* watcher,
                                                              std::map<std::uint32_t, QNMoveOperation>* /*moves*/) {
  const std::string quoted = QuotedPath(path.native());
  QN_LOG_INFO("Close write event. (" << QNLogText(quoted) << "):");
  struct stat status {};
  if (!watcher->StatIndexable(path, &status, ".", true)) {
    return false;
  }
  const int result = watcher->UpdateModifiedRow(status);
  if (result == QNDatabaseService::kError || result == 0) {
    QN_LOG_ERROR("Could not update path information in db!");
    if (result == 0 && S_ISREG(status.st_mode)) {
      // The file is on disk in a watched folder but the library missed its
      // creation (it raced with a rename or a walk): it gets its row now.
      struct stat parent {};
      if (::lstat(path.parent_path().c_str(), &parent) == 0 &&
          watcher->InsertFileRow(path.string(), status, parent) > 0) {
        QN_LOG_INFO("Path information stored to db.");
        return true;
      }
    }
    return false;
  }
  QN_LOG_INFO("Path updated successfully!");
  return true;
}
