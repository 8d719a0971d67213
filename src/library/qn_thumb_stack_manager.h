#pragma once
// The one place through which the daemon has thumbnails made. Callers hand a
// QNThumbnailData job to ProcessThumb and block until it is finished, evicted
// or failed. Jobs wait in one bounded list: client jobs go to the front
// (newest first), the generator's appended jobs to the back; the job at the
// back makes room when the list is full. One processor thread takes the front
// job and has quarnel_gd make it through the QNGDClient of the helper
// registry. An evictor thread drops jobs that waited too long and, when one
// thumbnail takes too long, kills and restarts quarnel_gd and replaces the
// processor thread.
//
// Owns: the job list, the processor and evictor threads, and the quarnel_gd
// client it adds to the helper registry at Start and removes at Stop.
//
// Threads: ProcessThumb from any thread (client connections, the thumbnail
// generator); Initialize, Start and Stop from the run-loop or control-port
// thread. Guarantees:
// - every queued caller is released: by its result, by the age limit, by the
//   processing limit or by Stop (which fails what is still queued);
// - a job's outcome is decided once, under the list lock, and written with
//   its image under the job's own mutex before its caller is woken;
// - job ages come from a monotonic clock;
// - the forced restart retires the old processor with a restart generation
//   of its own (never through the stop flag), and kills, starts and joins
//   outside the list lock; threads end cooperatively, never cancelled.
// Lock order: list lock, then a job's mutex. The work, evictor, helper and
// thread mutexes are each taken alone.
//
// The members of QNThumbJob marked "list lock" are guarded by the manager's
// listMutex_, which the analysis cannot name from inside the job; the
// functions that touch them require listMutex_ instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread.h"
#include "common/qn_thread_annotations.h"
#include "library/qn_helper_process_timing.h"
#include "library/qn_thumbnail_data.h"

class QNGDClient;

class QNThumbStackManager : public QNService {
 public:
  using Clock = std::chrono::steady_clock;

  // Limits and periods; the defaults are the daemon's.
  struct Options {
    std::chrono::milliseconds maxAge{30000};             // longest wait before the processor takes a job
    std::chrono::milliseconds maxProcessingTime{55000};  // longest one thumbnail may take
    unsigned maxQueuedJobs = 20;                         // a new job evicts one when more are queued
    std::chrono::milliseconds evictorPeriod{3000};
    std::chrono::milliseconds processorWait{std::chrono::minutes(5)};  // one wait for work
    std::chrono::milliseconds stoppingDelay{500};                      // ProcessThumb while the stack is stopped
    std::chrono::milliseconds joinWait{1000};                          // one timed join of the processor
    QNHelperProcessTiming helperTiming;                                // bounds of the quarnel_gd client
    // The monotonic clock of job ages; empty means the steady clock.
    std::function<Clock::time_point()> clock;
  };

  QNThumbStackManager();
  explicit QNThumbStackManager(Options options);
  ~QNThumbStackManager() override;

  const Options& options() const { return options_; }

  // Logs the limits and clears the work flag; always true.
  bool Initialize();
  // Adds a new quarnel_gd client to the helper registry (which starts it;
  // a failed start is only logged there) and starts the evictor and the
  // processor. False, with an ERROR line, when the threads run already.
  bool Start();
  // Stops the threads and quarnel_gd; every job still queued fails. Later
  // ProcessThumb calls return at once with the job evicted.
  void Stop();

  // Queues the job and blocks until it is finished, evicted or failed;
  // always 0. Before Start and after Stop the job is only marked evicted
  // (finished clear), after a short delay.
  int ProcessThumb(std::shared_ptr<QNThumbnailData> job);

 private:
  // One list entry. Its caller waits on the condition; the entry is shared,
  // so whoever finishes the job keeps them alive.
  struct QNThumbJob {
    // Guards the outcome written into data and wakes its caller.
    QNMutex mutex;
    QNCondVar condition;
    Clock::time_point queued;
    std::optional<Clock::time_point> processingStart;
    std::shared_ptr<QNThumbnailData> data;
    bool inProgress = false;  // list lock
    bool finished = false;    // list lock: the outcome is decided
  };
  using JobPtr = std::shared_ptr<QNThumbJob>;
  enum class Outcome { kDone, kFailed, kEvicted };
  struct Thumbnail {
    bool made = false;
    std::shared_ptr<unsigned char> image;
    int64_t imageSize = 0;
  };

  Clock::time_point Now() const;
  std::shared_ptr<QNGDClient> GDClient() const;

  // Decides the job's outcome and wakes its caller. A done job takes the
  // thumbnail's bytes.
  void Finish(QNThumbJob& job, Outcome outcome, Thumbnail* thumbnail = nullptr) REQUIRES(listMutex_);
  // The victim of a full list: the back job, or the one before it when the
  // back job is in progress.
  JobPtr EvictForRoom() REQUIRES(listMutex_);
  void MarkStopping(QNThumbnailData& job);

  // Starts processor_ for the current generation; false (logged) when the
  // system refuses the thread.
  [[nodiscard]] bool StartProcessor() REQUIRES(threadsMutex_);
  void RunInternalProcessor(uint64_t generation);
  // Serves the list until it is empty or this processor is to end.
  void ProcessJobs(uint64_t generation);
  Thumbnail MakeThumbnail(const QNThumbnailData& job);
  bool Leaving(uint64_t generation) const;
  void WakeProcessor(bool all);

  void RunInternalEvictor();
  // One pass over the list; true when the job in progress took too long.
  bool EvictJobs();
  void ForcedRestart();

  const Options options_;

  QNMutex listMutex_;
  std::list<JobPtr> jobs_ GUARDED_BY(listMutex_);  // the front is taken next

  QNMutex workMutex_;
  QNCondVar workCondition_;
  bool workFlag_ GUARDED_BY(workMutex_) = false;

  QNMutex evictorMutex_;
  QNCondVar evictorCondition_;

  // Set from construction until Start and again by Stop.
  std::atomic<bool> stop_{true};
  // The processor whose generation differs from this one ends; raised under
  // the list lock when a forced restart replaces it.
  std::atomic<uint64_t> processorGeneration_{0};

  // Serialises the forced restart of quarnel_gd with its removal by Stop, so
  // no helper is started after the removal.
  QNMutex helperMutex_;

  // The threads: Start, Stop and the evictor's forced restart.
  QNMutex threadsMutex_;
  QNThread evictor_ GUARDED_BY(threadsMutex_);
  QNThread processor_ GUARDED_BY(threadsMutex_);
  // Replaced processors that did not end within the joins; joined by Stop.
  std::vector<QNThread> retired_ GUARDED_BY(threadsMutex_);
};
