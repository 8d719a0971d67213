#pragma once
// IN_UNMOUNT: the folder with everything below it leaves the library.
// Runs on the watcher thread only.

#include "library/qn_notification_service_event_handler.h"

class QNNotificationServiceEventHandlerUnmount : public QNNotificationServiceEventHandler {
 public:
  bool HandleEvent(const inotify_event* event, const std::filesystem::path& path,
                   const std::shared_ptr<QNDatabaseService>& db, QNNotificationService* watcher,
                   std::map<std::uint32_t, QNMoveOperation>* moves) override;
};
