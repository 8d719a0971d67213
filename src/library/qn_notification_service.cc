/*
 * Keeps a two-way table between inotify watch descriptors and folder paths, and runs one thread
 * that turns inotify records into handler calls which update the library. The descriptors must be
 * created before a folder is watched or the thread is started. Each record is resolved to a path
 * through the table and handed to a single handler; plain row changes are gathered in a write
 * batch, while renames are collected per read and finished after its last record. Handlers may
 * change the table while other threads use it, so table_mutex_ guards both maps, and a stop goes
 * through an atomic-style flag plus an eventfd that ends the wait in select. Failed writes are
 * noticed by comparing the database's failure counter before and after the work, and their paths
 * are kept for a retry.
 */
#include "library/qn_notification_service.h"

#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/inotify.h"
#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_path_utils.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "library/qn_database_service.h"
#include "library/qn_notification_service_event_handler_close_write.h"
#include "library/qn_notification_service_event_handler_create.h"
#include "library/qn_notification_service_event_handler_delete.h"
#include "library/qn_notification_service_event_handler_delete_self.h"
#include "library/qn_notification_service_event_handler_move_self.h"
#include "library/qn_notification_service_event_handler_moved_from.h"
#include "library/qn_notification_service_event_handler_moved_to.h"
#include "library/qn_notification_service_event_handler_unmount.h"
#include "library/qn_write_batch.h"

namespace {

// The longest record is a 16-byte header plus a name of up to 256 bytes, 272 in all, so one read
// has room for at least 120 records.
constexpr std::size_t kReadBufferSize = 32768;

}  // namespace

QNNotificationService::QNNotificationService(const std::shared_ptr<QNDatabaseService>& db)
    : QNNotificationService(db, Settings{}) {}

QNNotificationService::QNNotificationService(const std::shared_ptr<QNDatabaseService>& db, Settings settings)
    : settings_(std::move(settings)), db_(db) {
  // Both the first try and the retry after raising the limit go through this function. A
  // replacement must set errno on failure as the system call does, because ENOSPC alone leads to
  // the retry.
  add_watch_ = [](int fd, const char* path, std::uint32_t mask) {
    return qn_inotify::inotify_add_watch(fd, path, mask);
  };
  InitHandlers();
}

QNNotificationService::~QNNotificationService() {
  if (thread_.Joinable()) {
    // Stop was not called: end the thread before its object goes.
    EndThread();
  }
}

void QNNotificationService::WakeThread() {
  // The loop tests the eventfd without reading it, so once written it stays readable. A stop that
  // arrives just before select is therefore not lost: that select returns at once.
  const std::uint64_t one = 1;
  if (stop_fd_.valid() && ::write(stop_fd_.get(), &one, sizeof one) < 0) {
    QN_LOG_WARN("Could not wake the notification thread! [" << errno << "].");
  }
}

void QNNotificationService::InitHandlers() {
  QN_METHOD_SCOPE();
  // The key is the event bit that Dispatch tests against the mask. A bit without an entry here
  // ends in its warning about an unknown event.
  handlers_[IN_CREATE] = std::make_unique<QNNotificationServiceEventHandlerCreate>();
  handlers_[IN_CLOSE_WRITE] = std::make_unique<QNNotificationServiceEventHandlerCloseWrite>();
  handlers_[IN_MOVED_FROM] = std::make_unique<QNNotificationServiceEventHandlerMovedFrom>();
  handlers_[IN_MOVED_TO] = std::make_unique<QNNotificationServiceEventHandlerMovedTo>();
  handlers_[IN_MOVE_SELF] = std::make_unique<QNNotificationServiceEventHandlerMoveSelf>();
  handlers_[IN_DELETE] = std::make_unique<QNNotificationServiceEventHandlerDelete>();
  handlers_[IN_DELETE_SELF] = std::make_unique<QNNotificationServiceEventHandlerDeleteSelf>();
  handlers_[IN_UNMOUNT] = std::make_unique<QNNotificationServiceEventHandlerUnmount>();
}

bool QNNotificationService::InitNotificationSystem() {
  if (inotify_fd_.valid()) {
    QN_LOG_ERROR("Cannot start notification service! FD already open?");
    return false;
  }
  // Both descriptors are built in locals and moved into the members only when both exist. A
  // failure halfway leaves inotify_fd_ invalid, so the call can be repeated.
  QNUniqueFd fd(qn_inotify::inotify_init());
  if (!fd.valid()) {
    QN_LOG_ERROR("Inotify sub-service initialization failed! [" << errno << "].");
    return false;
  }
  QNUniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd.valid()) {
    QN_LOG_ERROR("Inotify sub-service initialization failed! [" << errno << "].");
    return false;
  }
  inotify_fd_ = std::move(fd);
  stop_fd_ = std::move(stopFd);
  QN_LOG_INFO("Notification service initialized!");
  return true;
}

void QNNotificationService::set_add_watch_function(AddWatchFunction addWatch) {
  // WatchDirectory calls add_watch_ with this mutex held, so the function cannot be swapped in the
  // middle of a call.
  QNMutexLock lock(table_mutex_);
  add_watch_ = std::move(addWatch);
}

// ---------------------------------------------------------------------------
// Watch table

int QNNotificationService::WatchDirectory(const std::string& path) {
  // Held until both maps have the new entry. An event can arrive as soon as the kernel has the
  // watch, and the watcher thread's PathOfWatch then waits here instead of finding an unknown
  // descriptor.
  QNMutexLock lock(table_mutex_);
  if (!inotify_fd_.valid()) {
    QN_LOG_ERROR("Cannot watch for folder. Inotify sub-service is not running!");
    return kError;
  }
  // The table is keyed by resolved paths. UnWatch and IsWatched look up the text exactly as given,
  // so their callers must pass the resolved form, not a symbolic link to the folder.
  const std::optional<std::string> real = RealPath(path);
  if (!real) {
    QN_LOG_ERROR("Path '" << QNLogText(path) << "' is invalid or unreadable! [" << errno << "].");
    return kError;
  }
  const std::string& resolved = *real;
  struct stat status {};
  // Event paths are built as folder, slash and name, which makes sense for folders only, so a
  // plain file is refused.
  if (::stat(resolved.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    QN_LOG_ERROR("'" << QNLogText(QuotedPath(resolved)) << "' is not a folder!");
    return kError;
  }
  // The old watch is removed first, so events still queued under its descriptor are skipped as
  // unknown. If adding the new one then fails, the folder is left without a watch.
  if (const auto existing = wd_by_path_.find(resolved); existing != wd_by_path_.end()) {
    QN_LOG_DEBUG("'" << QNLogText(resolved) << "' already exists, removing...");
    qn_inotify::inotify_rm_watch(inotify_fd_.get(), existing->second);
    path_by_wd_.erase(existing->second);
    wd_by_path_.erase(existing);
  }
  const int wd = AddWatchRaisingLimit(resolved);
  if (wd < 0) {
    return kError;
  }
  QN_LOG_DEBUG("Added watch for '" << QNLogText(resolved) << "' and got wd [" << wd << "]");
  // The kernel hands out one descriptor per folder: an entry under another
  // path is the same folder reached another way, or one that has moved.
  if (const auto stale = path_by_wd_.find(wd); stale != path_by_wd_.end()) {
    wd_by_path_.erase(stale->second);
    path_by_wd_.erase(stale);
  }
  path_by_wd_[wd] = resolved;
  wd_by_path_[resolved] = wd;
  QN_LOG_DEBUG("Inserted watch in struct, size = " << path_by_wd_.size());
  return wd;
}

int QNNotificationService::AddWatchRaisingLimit(const std::string& resolved) {
  // The limit is raised at most once per call: one try, one doubling, one more try. The caller
  // must hold table_mutex_, and nothing is entered in the table here.
  int wd = add_watch_(inotify_fd_.get(), resolved.c_str(), kWatchMask);
  if (wd >= 0) {
    return wd;
  }
  // inotify_add_watch reports ENOSPC when the user's watch limit is reached. A larger limit would
  // not help against other errors, such as a folder that may not be read.
  if (errno != ENOSPC) {
    QN_LOG_ERROR("Failed to add inotify watch! [" << errno << "].");
    return kError;
  }
  QN_LOG_WARN("The user limit on the total number of inotify watches was reached, try to double the limit! [" << errno
                                                                                                              << "].");
  if (!RaiseWatchLimit()) {
    return kError;
  }
  wd = add_watch_(inotify_fd_.get(), resolved.c_str(), kWatchMask);
  if (wd < 0) {
    QN_LOG_ERROR("Failed to add inotify watch even after doubling max_user_watches! [" << errno << "].");
    return kError;
  }
  return wd;
}

// Doubles the number in the limit file, for example 8192 becomes 16384, unless it has already
// reached kWatchLimitBound. True means that the new value was written, not that a watch will now
// succeed.
bool QNNotificationService::RaiseWatchLimit() {
  const std::string& file = settings_.watch_limit_file;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    QN_LOG_ERROR("Could not find " << file);
    return false;
  }
  std::ifstream in(file);
  std::stringstream text;
  // When the file is empty or did not open, no character is inserted and the stream's fail bit is
  // set, so the extraction below fails as well and the limit is left alone.
  text << in.rdbuf();
  long limit = 0;
  // A file that holds no positive number leaves the limit alone: doubling
  // an unknown value could lower it.
  if (!(text >> limit) || limit <= 0) {
    QN_LOG_ERROR("Could not read the watch limit from " << file);
    return false;
  }
  if (limit >= kWatchLimitBound) {
    QN_LOG_ERROR("Already reached 65536 watches");
    return false;
  }
  std::ofstream out(file, std::ios::trunc);
  if (!out) {
    QN_LOG_ERROR("Could not open " << file << " for writing!");
    return false;
  }
  out << limit * 2;
  // The number sits in the stream's buffer until the close, so a write refused by the kernel shows
  // only in the check after it.
  out.close();
  if (!out) {
    QN_LOG_ERROR("Could not open " << file << " for writing!");
    return false;
  }
  return true;
}

bool QNNotificationService::UnWatch(const std::string& path) {
  QN_LOG_INFO("UnWatching path '" << QNLogText(path) << "'");
  QNMutexLock lock(table_mutex_);
  if (!inotify_fd_.valid()) {
    QN_LOG_ERROR("Failed to unwatch, inotify sub-system is not working!");
    return false;
  }
  const auto found = wd_by_path_.find(path);
  if (found == wd_by_path_.end()) {
    QN_LOG_ERROR("Cannot unwatch, path '" << QNLogText(path) << "' not found!");
    return false;
  }
  const int wd = found->second;
  // The entry leaves both maps before the kernel is asked. False can therefore also mean that the
  // path is already forgotten here, and a second call reports it as not found.
  wd_by_path_.erase(found);
  path_by_wd_.erase(wd);
  if (qn_inotify::inotify_rm_watch(inotify_fd_.get(), wd) != 0) {
    QN_LOG_ERROR("Failed to remove path '" << QNLogText(path) << "' as wd [" << wd << "] from inotify sub-system! ["
                                           << errno << "].");
    return false;
  }
  QN_LOG_DEBUG("Path '" << QNLogText(path) << "' as wd [" << wd << "] removed.");
  return true;
}

int QNNotificationService::UnWatchTree(const std::string& path) {
  QNMutexLock lock(table_mutex_);
  if (!inotify_fd_.valid()) {
    return 0;
  }
  int removed = 0;
  // Keys are sorted, so every candidate lies in one run that starts with the path. For "/m/a" that
  // run can be "/m/a", "/m/a b", "/m/a/x": the middle one only shares the prefix and is skipped,
  // and the walk must go on past it because a space sorts before a slash.
  for (auto it = wd_by_path_.lower_bound(path);
       it != wd_by_path_.end() && it->first.compare(0, path.size(), path) == 0;) {
    if (!IsSameOrBelow(it->first, path)) {
      ++it;
      continue;
    }
    QN_LOG_DEBUG("Path '" << QNLogText(it->first) << "' as wd [" << it->second << "] no longer watched.");
    // The kernel may have dropped the watch already (folder gone): no error.
    qn_inotify::inotify_rm_watch(inotify_fd_.get(), it->second);
    // Done while the iterator is still valid, since the descriptor is read from the entry that the
    // next line erases.
    path_by_wd_.erase(it->second);
    it = wd_by_path_.erase(it);
    ++removed;
  }
  return removed;
}

bool QNNotificationService::RekeyTree(const std::string& from, const std::string& to) {
  QNMutexLock lock(table_mutex_);
  // A watch follows the folder itself through a rename, so its descriptor stays good and only the
  // paths change; inotify is not called. Nothing is changed when the old root is not watched, even
  // if folders below it are.
  if (wd_by_path_.find(from) == wd_by_path_.end()) {
    return false;
  }
  std::vector<std::pair<std::string, int>> moved;
  for (auto it = wd_by_path_.lower_bound(from);
       it != wd_by_path_.end() && it->first.compare(0, from.size(), from) == 0;) {
    if (!IsSameOrBelow(it->first, from)) {
      ++it;
      continue;
    }
    // The part after the old root is kept: moving "/m/a" to "/m/b" turns "/m/a/x" into "/m/b" plus
    // "/x".
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = wd_by_path_.erase(it);
  }
  // All old keys are out of the map before a new one goes in, so the check for a stale entry meets
  // only entries from outside the moved tree.
  for (const auto& [path, wd] : moved) {
    // A stale entry already under the new path gives way to the moved one.
    if (const auto old = wd_by_path_.find(path); old != wd_by_path_.end()) {
      path_by_wd_.erase(old->second);
      wd_by_path_.erase(old);
    }
    wd_by_path_[path] = wd;
    path_by_wd_[wd] = path;
  }
  return true;
}

void QNNotificationService::UnWatchAll() {
  QN_LOG_INFO("Unwatching all folders!");
  QNMutexLock lock(table_mutex_);
  if (!inotify_fd_.valid()) {
    QN_LOG_ERROR("Failed to unwatch all, inotify sub-system is not working!");
    return;
  }
  // Results are ignored, because the kernel may have dropped some watches by itself; both maps are
  // emptied either way.
  for (const auto& [wd, path] : path_by_wd_) {
    qn_inotify::inotify_rm_watch(inotify_fd_.get(), wd);
  }
  path_by_wd_.clear();
  wd_by_path_.clear();
  QN_LOG_INFO("All folders unwatched!");
}

bool QNNotificationService::IsWatched(const std::string& path) const {
  QNMutexLock lock(table_mutex_);
  return wd_by_path_.count(path) != 0;
}

std::optional<std::string> QNNotificationService::PathOfWatch(int wd) const {
  QNMutexLock lock(table_mutex_);
  const auto found = path_by_wd_.find(wd);
  if (found == path_by_wd_.end()) {
    return std::nullopt;
  }
  // Returns a copy, so the caller can go on using the path after the lock is released, even when a
  // handler renames or removes the entry.
  return found->second;
}

std::size_t QNNotificationService::WatchCount() const {
  QNMutexLock lock(table_mutex_);
  return path_by_wd_.size();
}

// ---------------------------------------------------------------------------
// The watcher thread

bool QNNotificationService::Start() {
  // The result tells only whether the thread was created. RunInternal checks the descriptors and
  // ends at once without them, so InitNotificationSystem has to come first.
  if (thread_.Joinable()) {
    QN_LOG_ERROR("Notification service Run already called!");
    return false;
  }
  if (!thread_.Start([this] { RunInternal(); })) {
    QN_LOG_ERROR("Could not start the notification service thread: " << ErrnoText(errno));
    return false;
  }
  QN_LOG_INFO("Notification service started!");
  return true;
}

void QNNotificationService::Stop() {
  if (!thread_.Joinable()) {
    QN_LOG_ERROR("Notification service thread not running!");
    return;
  }
  QN_LOG_INFO("Stopping notification service thread.");
  // The thread ends before the table is emptied; called from another thread, this makes sure that
  // no handler adds a watch after UnWatchAll.
  EndThread();
  UnWatchAll();
  QN_LOG_INFO("Notification service thread stopped.");
}

void QNNotificationService::EndThread() {
  // Set before the wake-up, so the thread finds the flag raised when select returns.
  stop_ = true;
  WakeThread();
  // Stopped from one of its own handlers, this detaches: the thread ends
  // when the handler returns and sees the flag.
  thread_.Join();
}

// A sleep that a stop cuts short. The result of select does not matter, as the flag alone gives
// the answer.
bool QNNotificationService::WaitForStop(std::chrono::milliseconds period) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(stop_fd_.get(), &set);
  timeval timeout = ToTimeval(period);
  ::select(stop_fd_.get() + 1, &set, nullptr, nullptr, &timeout);
  return stop_;
}

namespace {

// Events whose handlers only change rows (files created, written or
// deleted), which a write batch can carry.
bool ChangesRowsOnly(std::uint32_t mask) {
  // IN_CREATE alone qualifies, but IN_CREATE with IN_ISDIR does not, so a new folder is handled
  // outside a batch. The last test rejects a mask that also carries one of the heavier events.
  return (mask & IN_ISDIR) == 0 && (mask & (IN_CREATE | IN_CLOSE_WRITE | IN_DELETE)) != 0 &&
         (mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_Q_OVERFLOW)) == 0;
}

// Events that only note a rename or a log line, and write nothing.
bool WritesNothing(std::uint32_t mask) {
  // Both halves of a rename qualify: their database work waits for FinalizeMoveOperations at the
  // end of the read.
  return (mask & (IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_UNMOUNT | IN_Q_OVERFLOW)) == 0;
}

}  // namespace

void QNNotificationService::RunInternal() {
  if (!inotify_fd_.valid() || !stop_fd_.valid()) {
    QN_LOG_ERROR("Notification service isn't initialized properly!");
    return;
  }
  QN_LOG_INFO("Notification service running...");
  RunLoop();
  // Reached from every exit of the loop, by a stop or an error, so a batch still open then is not
  // left behind.
  CloseBatch();
}

timeval QNNotificationService::NextTimeout() const {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  milliseconds wait = settings_.select_period;
  if (batch_) {
    const auto left = std::chrono::duration_cast<milliseconds>(batch_deadline_ - now);
    // Waits for a quiet spell, but not beyond the batch's deadline: with an idle time of 200 ms
    // and 50 ms left, the wait is 50 ms. An overdue deadline gives 0, since select rejects a
    // negative timeout.
    wait = std::max(milliseconds(0), std::min(settings_.batch_idle, left));
  } else if (!unsaved_.empty()) {
    // With paths waiting for a retry, the normal period is shortened to end when the retry is due.
    // An open batch takes precedence, because it has to be closed first.
    const auto left = std::chrono::duration_cast<milliseconds>(next_retry_ - now);
    wait = std::max(milliseconds(0), std::min(wait, left));
  }
  return ToTimeval(wait);
}

void QNNotificationService::RunLoop() {
  // inotify records are 4-byte aligned; the buffer keeps them so.
  std::vector<std::uint32_t> storage(kReadBufferSize / sizeof(std::uint32_t));
  char* const buffer = reinterpret_cast<char*>(storage.data());
  const int maxFd = std::max(inotify_fd_.get(), stop_fd_.get());
  while (!stop_) {
    // The set and the timeout are made anew in each round: select overwrites the set, Linux also
    // changes the timeout, and the deadlines move.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(inotify_fd_.get(), &readable);
    FD_SET(stop_fd_.get(), &readable);
    timeval timeout = NextTimeout();
    const int ready = ::select(maxFd + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      QN_LOG_ERROR("Error on select waiting for notifications!");
      if (errno == ENOMEM && !WaitForStop(std::chrono::seconds(1))) {
        continue;
      }
      return;
    }
    if (ready == 0) {
      // The burst is over: its changes are committed, and failed ones tried
      // again when their time has come.
      CloseBatch();
      RetryUnsaved();
      continue;
    }
    // Tested before the read, so a stop does not wait for events that are still queued.
    if (stop_ || FD_ISSET(stop_fd_.get(), &readable)) {
      break;
    }
    if (!FD_ISSET(inotify_fd_.get(), &readable)) {
      QN_LOG_ERROR("Select() says there are events... but not for us! This shouldn't have happen!");
      return;
    }
    const ssize_t got = ::read(inotify_fd_.get(), buffer, kReadBufferSize);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      QN_LOG_ERROR("Error occurred while reading notification events! [" << errno << "].");
      if (errno == ENOMEM && !WaitForStop(std::chrono::seconds(1))) {
        continue;
      }
      return;
    }
    if (got == 0) {
      QN_LOG_ERROR("Notification buffer too small!");
      return;
    }
    // False means that events were lost, so the folders must be walked to find what changed. The
    // open batch is closed first so that the walk does not run inside it.
    if (!ProcessEvents(buffer, static_cast<std::size_t>(got)) && !stop_) {
      CloseBatch();
      RewalkRoots();
    }
    // In a steady stream of events select does not time out, so an open batch must also be ended
    // here and not only in the idle branch.
    if (BatchDue()) {
      CloseBatch();
    }
  }
}

bool QNNotificationService::ProcessEvents(const char* bytes, std::size_t size) {
  bool complete = true;
  // Lives for one read only: the two halves of a rename are joined by cookie when both come in the
  // same buffer, otherwise one side stays empty.
  std::map<std::uint32_t, QNMoveOperation> moves;
  missed_paths_.clear();
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    const auto* event = reinterpret_cast<const inotify_event*>(bytes + offset);
    // The length includes the padding after the name. "a.mp3" takes 6 bytes with its terminator
    // and is padded to 16, so the record is 32 bytes long.
    const std::size_t recordSize = sizeof(inotify_event) + event->len;
    if (offset + recordSize > size) {
      QN_LOG_WARN("Truncated notification event record ignored.");
      break;
    }
    offset += recordSize;
    QN_LOG_DEBUG("Event: wd = [" << event->wd << "] mask = " << event->mask << " cookie = " << event->cookie
                                 << " len = " << event->len);
    std::string name;
    if (event->len != 0) {
      // The name is padded with null bytes; taking the full length would carry them into the path.
      name.assign(event->name, ::strnlen(event->name, event->len));
      QN_LOG_DEBUG("name = '" << QNLogText(name) << "'");
    }
    if ((event->mask & IN_Q_OVERFLOW) != 0) {
      QN_LOG_WARN("Notification queue overflow: events were lost, the root folders will be walked again.");
      // Must be noted before the lookup: an overflow record has descriptor -1, which is not in the
      // table, so the loop skips it right after.
      complete = false;
    }
    // Looked up afresh for each record, because the handler of an earlier one may have changed the
    // table. Events queued before a watch was removed, and the kernel's own notice of the removal,
    // end as unknown.
    const std::optional<std::string> folder = PathOfWatch(event->wd);
    if (!folder) {
      QN_LOG_WARN("Event for unknown wd received.");
      continue;
    }
    std::filesystem::path path(*folder);
    // A record without a name concerns the watched folder itself, so the path stays that of the
    // folder.
    if (event->len != 0) {
      path = *folder + "/" + name;
    }
    HandleRecord(event, path, &moves);
  }
  if (moves.empty()) {
    FinalizeMoveOperations(moves);
    return complete;
  }
  // Renames sleep and may walk folders: never with readers held off.
  CloseBatch();
  const auto failedBefore = db_->failed_writes();
  FinalizeMoveOperations(moves);
  if (db_->failed_writes() != failedBefore) {
    // The counter does not tell which rename failed, so both sides of every rename in this read
    // are kept.
    for (const auto& [cookie, move] : moves) {
      for (const auto* side : {&move.source, &move.destination}) {
        if (!side->empty()) {
          NoteUnsaved(side->string());
        }
      }
    }
  }
  return complete;
}

void QNNotificationService::HandleRecord(const inotify_event* event, const std::filesystem::path& path,
                                         std::map<std::uint32_t, QNMoveOperation>* moves) {
  // Such records leave an open batch as it is, so a rename in the middle of a burst does not split
  // it at this point.
  if (WritesNothing(event->mask)) {
    Dispatch(event, path, moves);
    return;
  }
  if (ChangesRowsOnly(event->mask)) {
    OpenBatch();
  } else {
    // The scanner's work takes the library lock step by step and pauses.
    CloseBatch();
  }
  if (batch_) {
    // Noted before the handler runs, so the path whose write fails is in the batch's list too.
    batch_paths_.push_back(path.string());
  }
  const auto failedBefore = db_->failed_writes();
  Dispatch(event, path, moves);
  if (db_->failed_writes() == failedBefore) {
    return;
  }
  if (batch_) {
    // SQLite may have rolled the whole batch back: all of it is kept.
    CloseBatch();
  } else {
    NoteUnsaved(path.string());
  }
}

void QNNotificationService::Dispatch(const inotify_event* event, const std::filesystem::path& path,
                                     std::map<std::uint32_t, QNMoveOperation>* moves) {
  for (const auto& [bit, handler] : handlers_) {
    // The first matching entry takes the record, so at most one handler runs for it. The handler
    // gets the whole event and can still see extra bits such as IN_ISDIR.
    if ((event->mask & bit) != 0) {
      handler->HandleEvent(event, path, db_, this, moves);
      return;
    }
  }
  QN_LOG_WARN("Unknown event received with mask = '" << event->mask << "' for path '"
                                                     << QNLogText(QuotedPath(path.native())) << "'.");
}
