#pragma once
// IN_MOVED_TO: notes the event path as the destination of the rename with
// this cookie; the batch's renames are applied after the batch.
// Runs on the watcher thread only.

#include "library/qn_notification_service_event_handler.h"

class QNNotificationServiceEventHandlerMovedTo : public QNNotificationServiceEventHandler {
 public:
  bool HandleEvent(const inotify_event* event, const std::filesystem::path& path,
                   const std::shared_ptr<QNDatabaseService>& db, QNNotificationService* watcher,
                   std::map<std::uint32_t, QNMoveOperation>* moves) override;
};
