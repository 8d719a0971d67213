#pragma once
// The background thumbnail generator: makes the small (190x190) and the large
// (480x800, full screen) thumbnail of every picture of the library before a
// client asks for them, through the thumbnail job stack, and marks each one
// made in t_resources (smallThumbGenerated, bigThumbGenerated).
//
// Owns: one worker thread and its queue of pending thumbnails. The worker
// refreshes when woken (a library INSERT or UPDATE, or enabling) or at the
// latest after the refresh wait: it selects the pictures with a size not yet
// marked, queues both sizes of each, has them made one at a time and marks
// those made. The queue outlives a refresh cut short (disabled, stopped) and
// never holds the same thumbnail twice, so leftovers are not doubled by the
// next selection. An evicted job is queued again behind the others.
//
// Threads: Initialize, Start, setEnabled and Stop from the run-loop or
// control-port thread; onEvent from the database's notification thread (it
// only wakes the worker); the worker holds the library's read lock only while
// it reads the selection and its write lock only around one mark, never while
// it waits for a thumbnail. Lock order: flag mutex, then wake mutex; the wake
// mutex is also a listener's mutex of the library lock order (see
// QNDatabaseService).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread.h"
#include "common/qn_thread_annotations.h"
#include "library/qn_abstract_listener.h"

class QNDatabaseService;
class QNResultSet;

class QNThumbnailService : public QNService, public QNAbstractListener {
 public:
  static inline const std::string kName = "QNThumbnailService";

  // Results of CreateThumbnail.
  enum Result {
    kMade = 0,
    kMissingFile = 1,
    kDirectory = 2,
    kJobFailed = 3,
    kJobEvicted = 4,
    kNoJobStack = 5,
    kFileSystemError = 6,
  };

  // One thumbnail to make: a picture of the library and the size wanted.
  struct QNFileData {
    int64_t id = 0;
    std::string path;
    std::string type;
    int libType = 0;
    int bigThumbGenerated = 0;
    std::string fileName;
    bool large = false;  // the large thumbnail, else the small one
  };

  struct Options {
    std::chrono::milliseconds refreshWait{std::chrono::minutes(5)};  // longest wait between refreshes
    std::chrono::milliseconds joinWait{1000};                        // one timed join of the worker
  };
  explicit QNThumbnailService(const std::shared_ptr<QNDatabaseService>& database);
  QNThumbnailService(const std::shared_ptr<QNDatabaseService>& database, Options options);
  ~QNThumbnailService() override;

  const Options& options() const { return options_; }

  bool Initialize();
  // Starts the worker and listens for library INSERTs and UPDATEs. False
  // when the worker runs already.
  bool Start();
  // Ends the worker after the thumbnail in progress.
  void Stop();

  bool isEnabled() const;
  // Enabling wakes the worker for a refresh; disabling ends the current
  // refresh after the thumbnail in progress (the rest stays queued).
  void setEnabled(bool enabled);
  // Wakes the worker.
  void refresh();
  void onEvent(QNEventSource source, unsigned int event) override;

  // Has one thumbnail made through the job stack (blocking); a Result.
  int CreateThumbnail(const QNFileData& file, int width, int height, bool fullScreen);
  // Fills an entry from the current row of the selection.
  static void ExtractFileData(const std::shared_ptr<QNResultSet>& row, QNFileData& file);

 private:
  void RunInternal();
  // Waits for a wake-up or the refresh wait; true unless stopping.
  bool WaitForWork();
  // Queues both sizes of every selected picture; false when the selection
  // could not be prepared or run.
  bool SelectFiles();
  void Enqueue(const QNFileData& file);
  void MakeQueuedThumbnails();
  void Mark(const QNFileData& file);

  const std::shared_ptr<QNDatabaseService> database_;
  const Options options_;

  QNThread worker_;
  std::atomic<bool> stop_{false};

  mutable QNMutex flagMutex_ ACQUIRED_BEFORE(wakeMutex_);
  bool enabled_ GUARDED_BY(flagMutex_) = false;

  QNMutex wakeMutex_;
  QNCondVar wakeCondition_;
  // A wake-up that came while the worker was not refreshing, so none is lost
  // before the worker first waits. One that comes during a refresh is
  // dropped at its end: the next refresh comes with the next wake-up or
  // after the refresh wait.
  bool wakePending_ GUARDED_BY(wakeMutex_) = false;

  // The worker's alone.
  std::deque<QNFileData> queue_;
  std::set<std::pair<int64_t, bool>> queued_;  // (id, large) of every entry in the queue
};
