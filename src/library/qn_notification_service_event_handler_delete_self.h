#pragma once
// IN_DELETE_SELF: the watched folder's watch goes, then the folder with
// everything below it leaves the library.
// Runs on the watcher thread only.

#include "library/qn_notification_service_event_handler.h"

class QNNotificationServiceEventHandlerDeleteSelf : public QNNotificationServiceEventHandler {
 public:
  bool HandleEvent(const inotify_event* event, const std::filesystem::path& path,
                   const std::shared_ptr<QNDatabaseService>& db, QNNotificationService* watcher,
                   std::map<std::uint32_t, QNMoveOperation>* moves) override;
};
