#pragma once
// Base of the eight handlers of inotify events: each decides what one kind of
// event (created, written, moved from, moved to, moved itself, deleted,
// deleted itself, unmounted) does to the library. The watcher owns one of
// each and calls them on its thread only, one event at a time; they keep no
// state between events.

#include <sys/inotify.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "library/qn_move_operation.h"

class QNDatabaseService;
class QNNotificationService;

class QNNotificationServiceEventHandler {
 public:
  QNNotificationServiceEventHandler() = default;
  QNNotificationServiceEventHandler(const QNNotificationServiceEventHandler&) = delete;
  QNNotificationServiceEventHandler& operator=(const QNNotificationServiceEventHandler&) = delete;
  virtual ~QNNotificationServiceEventHandler() = default;

  // path is the watched folder's path, plus "/" and the record's name when it
  // has one; moves is the rename table of the current batch. True when the
  // handler did its work (the watcher does not look at it).
  virtual bool HandleEvent(const inotify_event* event, const std::filesystem::path& path,
                           const std::shared_ptr<QNDatabaseService>& db, QNNotificationService* watcher,
                           std::map<std::uint32_t, QNMoveOperation>* moves) = 0;
};
