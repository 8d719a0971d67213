/*
 * Brings a newly created entry into the library according to what stands at its path when the
 * event is handled; the event record itself goes unread. The watcher's stat comes first and its
 * result picks the branch: folders go to the scanner, regular files become one row written through
 * the watcher, other kinds are dropped. No state is kept between calls.
 */
#include "library/qn_notification_service_event_handler_create.h"

#include <cerrno>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "library/qn_database_service.h"
#include "library/qn_notification_service.h"
#include "library/qn_scanning_service.h"

bool QNNotificationServiceEventHandlerCreate::HandleEvent(const inotify_event* /*event*/,
                                                          const std::filesystem::path& path,
                                                          const std::shared_ptr<QNDatabaseService>& /*db*/,
                                                          QNNotificationService* watcher,
                                                          std::map<std::uint32_t, QNMoveOperation>* /*moves*/) {
  const std::string quoted = QuotedPath(path.native());
  QN_LOG_INFO("Create event. (" << QNLogText(quoted) << "):");
  struct stat status {};
  // The entry may have been renamed or deleted since the event was queued. Passing true has such a
  // path noted as missed, so that a folder renamed in the same batch is walked again.
  if (!watcher->StatIndexable(path, &status, "!", true)) {
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    QN_LOG_INFO("Creating entry for folder: '" << QNLogText(path.native()) << "'");
    const auto scanner = QNNotificationService::Scanner();
    if (!scanner) {
      return false;
    }
    if (!scanner->AddFolder(path.string(), false)) {
      QN_LOG_ERROR("Could not save path information to db!");
      return false;
    }
    QN_LOG_INFO("Folder successfully added!");
    return true;
  }
  // A fifo, socket or device is no media file (and opening a fifo to read
  // its metadata would block): the scanner leaves them out as well.
  if (!S_ISREG(status.st_mode)) {
    QN_LOG_WARN("'" << QNLogText(quoted) << "' is not a regular file, ignoring.");
    return false;
  }
  QN_LOG_INFO("Creating entry for file '" << QNLogText(path.native()) << "'");
  const std::filesystem::path parent = path.parent_path();
  struct stat parentStatus {};
  // The insert needs the stat of the containing folder too, for /a/b.mp3 that of /a, so when this
  // fails no row is written.
  if (::lstat(parent.c_str(), &parentStatus) != 0) {
    QN_LOG_ERROR("Could not stat parent '" << QNLogText(parent.native()) << "'! [" << errno << "].");
    return false;
  }
  const int result = watcher->InsertFileRow(path.string(), status, parentStatus);
  if (result == QNDatabaseService::kError) {
    QN_LOG_ERROR("Could not save path information to db!");
    return false;
  }
  if (result == 0) {
    // The walk of its new folder got there first.
    QN_LOG_DEBUG("'" << QNLogText(path.native()) << "' is already in the library.");
    return true;
  }
  QN_LOG_INFO("Path information stored to db.");
  return true;
}
