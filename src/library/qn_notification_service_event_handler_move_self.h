#pragma once
// IN_MOVE_SELF: only logged; the rename reaches the library through the
// moved-from and moved-to records of the parent folder.
// Runs on the watcher thread only.

#include "library/qn_notification_service_event_handler.h"

class QNNotificationServiceEventHandlerMoveSelf : public QNNotificationServiceEventHandler {
 public:
  bool HandleEvent(const inotify_event* event, const std::filesystem::path& path,
                   const std::shared_ptr<QNDatabaseService>& db, QNNotificationService* watcher,
                   std::map<std::uint32_t, QNMoveOperation>* moves) override;
};
