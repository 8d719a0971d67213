#pragma once
// IN_CREATE: a new file gets its row; a new folder is handed to the scanner,
// which adds it with its contents and watches it and its subfolders.
// Runs on the watcher thread only.

#include "library/qn_notification_service_event_handler.h"

class QNNotificationServiceEventHandlerCreate : public QNNotificationServiceEventHandler {
 public:
  bool HandleEvent(const inotify_event* event, const std::filesystem::path& path,
                   const std::shared_ptr<QNDatabaseService>& db, QNNotificationService* watcher,
                   std::map<std::uint32_t, QNMoveOperation>* moves) override;
};
