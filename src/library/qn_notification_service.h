#pragma once
// The folder watcher: one inotify instance with a watch on every folder of
// the root folders, the table from each watch back to its folder, and one
// thread that reads the events, hands each to its handler and, after each
// batch, turns the batch's renames into library updates.
//
// Threads: the watch table is used by the run-loop thread (the initial scan),
// the watcher thread (events, folders created or moved in) and the control
// port (root folders added or removed); every table operation holds the table
// mutex for that one operation only, never while a handler, the scanner or
// the database runs. Start and Stop come from the run loop and the stopper.
// The watcher thread wakes at once when Stop is called.
//
// Writes: the row changes of a burst of events (files created, written,
// deleted) go into one transaction under the library lock, held at most
// batch_delay and batch_events events; events that hand work to the scanner,
// and the renames of a read, are written after it is committed. A change
// whose write failed (a full disk, an I/O error, a lock) is not forgotten:
// its path is kept and brought in line with the disk once the library can
// be written again.

#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread.h"
#include "common/qn_thread_annotations.h"
#include "common/qn_unique_fd.h"
#include "library/qn_move_operation.h"
#include "library/qn_notification_service_event_handler.h"

class QNDatabaseService;
class QNScanningService;
class QNWriteBatch;

class QNNotificationService : public QNService {
 public:
  static inline const std::string kName = "QNNotificationService";
  static constexpr int kError = -1;
  // Every watch: close-write, moved from/to, create, delete, delete-self,
  // move-self, folders only, links not followed.
  static constexpr std::uint32_t kWatchMask = 0x3000fc8;
  // Past this limit the watch limit is not raised any further.
  static constexpr long kWatchLimitBound = 131072;

  // The defaults are the daemon's.
  struct Settings {
    // The kernel's per-user watch limit, doubled when it is reached.
    std::string watch_limit_file = "/proc/sys/fs/inotify/max_user_watches";
    // Longest wait of the thread between two looks at its stop flag.
    std::chrono::milliseconds select_period{5000};
    // Pause before an entry that was moved is looked at, so that a writer
    // that renames and then finishes has finished.
    std::chrono::milliseconds settle_delay{100};
    // A burst of row changes is committed once no event came for
    // batch_idle, once it is batch_delay old, or after batch_events events;
    // readers of the library wait for it meanwhile.
    std::chrono::milliseconds batch_idle{10};
    std::chrono::milliseconds batch_delay{100};
    std::size_t batch_events = 2000;
    // How often the paths of failed writes are tried again.
    std::chrono::milliseconds retry_period{2000};
  };

  // The kernel call that adds a watch; replaceable so that a full watch
  // limit can be shown without changing the machine's limit.
  using AddWatchFunction = std::function<int(int fd, const char* path, std::uint32_t mask)>;

  explicit QNNotificationService(const std::shared_ptr<QNDatabaseService>& db);
  QNNotificationService(const std::shared_ptr<QNDatabaseService>& db, Settings settings);
  ~QNNotificationService() override;

  const Settings& settings() const { return settings_; }

  [[nodiscard]] bool InitNotificationSystem();
  bool Start();
  void Stop();

  // Watches one folder (not its subfolders) under its resolved real path and
  // returns the watch descriptor, or kError.
  int WatchDirectory(const std::string& path);
  bool UnWatch(const std::string& path);
  void UnWatchAll();
  // Removes the watches of a folder and of every folder below it; returns how
  // many went.
  int UnWatchTree(const std::string& path);
  // Gives the watches of a moved folder and of every folder below it their
  // new paths; false when the folder itself was not watched.
  bool RekeyTree(const std::string& from, const std::string& to);
  bool IsWatched(const std::string& path) const;
  std::optional<std::string> PathOfWatch(int wd) const;
  std::size_t WatchCount() const;

  void set_add_watch_function(AddWatchFunction addWatch);

  // Once both halves of a rename are known: a watched folder's watches take
  // the new paths at once, so the batch's later events carry them.
  void RekeyCompletedMove(QNMoveOperation* move);
  // An event named a path that was gone when its handler ran (it was renamed
  // in the meantime); a folder renamed in the same batch is walked again.
  void NoteMissedPath(const std::filesystem::path& path);

  // The library updates of a batch's renames.
  void FinalizeMoveOperations(std::map<std::uint32_t, QNMoveOperation>& moves);
  bool LibraryMove(const std::filesystem::path& from, const std::filesystem::path& to);
  bool LibraryDelete(const std::filesystem::path& path);
  bool LibraryAdd(const std::filesystem::path& path);

  // Stats the path of an event and tells whether the library takes it: it
  // exists and is neither a symlink nor hidden. Otherwise one log line (the
  // hidden line ends with `hiddenEnding`), and a path gone meanwhile is
  // noted as missed when `noteMissed` is set.
  // A watched folder that went away (deleted or unmounted) leaves the
  // library with its contents; its watches stay for the caller to drop.
  static bool RemoveFolderFromLibrary(const std::filesystem::path& path);

  bool StatIndexable(const std::filesystem::path& path, struct stat* status, const char* hiddenEnding, bool noteMissed);

  // Steps shared by the event handlers and the rename updates; each takes the
  // library lock it needs (callers hold none) and logs nothing itself.
  struct PathRow {
    bool is_file = false;  // the row has a size: a file, not a folder
    long long id = 0;
  };
  // The row that holds a path; empty when there is none or the query failed.
  std::optional<PathRow> FindRowByPath(const std::string& path);
  // The number of rows deleted, or kError.
  int DeleteRowById(long long id);
  // The row of a new file, with the library type of its extension; a row
  // that still holds this path for a file it replaced goes first. The
  // number of rows inserted (0: the file already has its row), or kError.
  int InsertFileRow(const std::string& path, const struct stat& file, const struct stat& parent);
  // Modification time and size of a written file or folder; metadata marked
  // stale. The number of rows changed, or kError.
  int UpdateModifiedRow(const struct stat& status);
  // The scanner from the registry; empty, with an ERROR line, when absent.
  static std::shared_ptr<QNScanningService> Scanner();

 private:
  void InitHandlers();
  void RunInternal();
  // Handles the records of one read; false when the kernel reported a queue
  // overflow (events were lost).
  bool ProcessEvents(const char* bytes, std::size_t size);
  // Dispatches one record inside or outside the write batch, as its kind
  // needs, and keeps its path when its write failed.
  void HandleRecord(const inotify_event* event, const std::filesystem::path& path,
                    std::map<std::uint32_t, QNMoveOperation>* moves);
  void Dispatch(const inotify_event* event, const std::filesystem::path& path,
                std::map<std::uint32_t, QNMoveOperation>* moves);
  void RunLoop();
  // The wait before the next look at the queue: short while a batch is open
  // or failed writes wait for their retry.
  timeval NextTimeout() const;
  void OpenBatch();
  void CloseBatch();
  bool BatchDue() const;
  void NoteUnsaved(const std::string& path);
  // Brings the kept paths in line with the disk, gone ones first; stops at
  // the first write that fails again.
  void RetryUnsaved();
  void Reconcile(const std::string& path);
  // After lost events: the library is brought back in line with the disk by
  // a purge of vanished paths and a new walk of every root folder.
  void RewalkRoots();
  bool MissedBelow(const std::string& folder) const;
  int AddWatchRaisingLimit(const std::string& resolved) REQUIRES(table_mutex_);
  bool RaiseWatchLimit() REQUIRES(table_mutex_);
  bool WaitForStop(std::chrono::milliseconds period);
  void WakeThread();
  // Sets the stop flag, wakes the thread and joins it (detaches it when
  // called on the thread itself).
  void EndThread();

  const Settings settings_;
  mutable QNMutex table_mutex_;
  std::map<int, std::string> path_by_wd_ GUARDED_BY(table_mutex_);
  std::map<std::string, int> wd_by_path_ GUARDED_BY(table_mutex_);
  QNUniqueFd inotify_fd_;
  QNUniqueFd stop_fd_;  // eventfd in the watcher's select set, written by Stop
  std::shared_ptr<QNDatabaseService> db_;
  std::map<std::uint32_t, std::unique_ptr<QNNotificationServiceEventHandler>> handlers_;
  QNThread thread_;
  std::atomic<bool> stop_{false};
  AddWatchFunction add_watch_ GUARDED_BY(table_mutex_);
  std::vector<std::string> missed_paths_;  // watcher thread only; one batch
  // Watcher thread only: the open write batch and the paths it changed. The
  // batch holds the library lock across turns of the loop, where the
  // analysis cannot follow it; the steps run meanwhile take their own
  // QNLibraryLock scopes, which find the batch holding the lock.
  std::unique_ptr<QNWriteBatch> batch_;
  std::chrono::steady_clock::time_point batch_deadline_;
  std::vector<std::string> batch_paths_;
  // Watcher thread only: paths of failed writes.
  std::set<std::string> unsaved_;
  std::chrono::steady_clock::time_point next_retry_;
};
