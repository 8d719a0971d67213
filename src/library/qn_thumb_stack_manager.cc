/*
 * Runs a queue of thumbnail jobs for callers that block until their own job has an outcome.
 * ProcessThumb puts a job in the list and waits; the processor thread takes jobs from the front,
 * has the helper process make the image and hands it over through Finish. The evictor thread ends
 * jobs that waited or ran too long and replaces a processor that hangs. listMutex_ guards the list
 * and the jobs' progress and is taken before a job's own mutex; stop_ and processorGeneration_
 * tell a processor to leave.
 */
#include "library/qn_thumb_stack_manager.h"

#include <cerrno>
#include <iterator>
#include <thread>
#include <utility>

#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_helper_processes_manager.h"
#include "daemon/qn_init_helpers.h"
#include "library/qn_gd_client.h"

namespace {

constexpr int kStopJoinTries = 11;
// Fewer tries than in Stop: the queue is not served while the evictor waits, and a thread that
// does not end can be put in retired_.
constexpr int kRestartJoinTries = 3;

std::shared_ptr<QNHelperProcessesManager> HelperRegistry() {
  return QNServiceRegistry::RetriveService<QNHelperProcessesManager>(kQNHelperProcessesManager);
}

QNGDClient::Request ToRequest(const QNThumbnailData& job) {
  QNGDClient::Request request;
  request.path = job.path;
  request.width = job.width;
  request.height = job.height;
  request.fullScreen = job.fullScreen;
  request.resourceId = static_cast<uint64_t>(job.resourceId);
  request.thumbnailFolder = job.thumbnailFolder;
  request.defaultThumbnailFolder = job.defaultThumbnailFolder;
  request.cacheOnly = job.cacheOnly;
  return request;
}

}  // namespace

QNThumbStackManager::QNThumbStackManager() : QNThumbStackManager(Options{}) {}

QNThumbStackManager::QNThumbStackManager(Options options) : options_(std::move(options)) {}

QNThumbStackManager::~QNThumbStackManager() {
  bool running;
  {
    QNMutexLock lock(threadsMutex_);
    running = evictor_.Joinable() || processor_.Joinable();
  }
  if (running) {
    Stop();
  }
}

QNThumbStackManager::Clock::time_point QNThumbStackManager::Now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

std::shared_ptr<QNGDClient> QNThumbStackManager::GDClient() const {
  const auto registry = HelperRegistry();
  return registry ? registry->RetriveProcess<QNGDClient>(kQNGDHelper) : nullptr;
}

bool QNThumbStackManager::Initialize() {
  QN_LOG_DEBUG("ThumbStack initializing.");
  QN_LOG_INFO("Running with " << options_.maxQueuedJobs << " items, max age is "
                              << std::chrono::duration<double>(options_.maxAge).count() << " seconds...");
  QN_LOG_DEBUG("ThumbStack done initializing.");
  QNMutexLock lock(workMutex_);
  workFlag_ = false;
  return true;
}

bool QNThumbStackManager::Start() {
  // Held until both threads are started, so the evictor cannot reach processor_ in ForcedRestart
  // before it is set.
  QNMutexLock lock(threadsMutex_);
  if (evictor_.Joinable() || processor_.Joinable()) {
    QN_LOG_ERROR("ThumbStack service Run already called.");
    return false;
  }
  stop_ = false;
  auto client = std::make_shared<QNGDClient>(HelperProcesseslogLevel, HelperProcesseslogFilePath,
                                             QNAbstractHelperProcess::ResolveHelperFolder(), options_.helperTiming);
  if (const auto registry = HelperRegistry()) {
    // A failed start is logged by the registry; jobs then fail one by one.
    (void)registry->AddProcess(client, kQNGDHelper);
  } else {
    QN_LOG_ERROR("Unable to get helper processes manager: " << kQNHelperProcessesManager);
  }
  if (!evictor_.Start([this] { RunInternalEvictor(); })) {
    QN_LOG_ERROR("Could not start the ThumbStack evictor thread: " << ErrnoText(errno));
  } else if (StartProcessor()) {
    return true;
  }
  // Stop ends a thread that did start and removes quarnel_gd again.
  const bool evictorRunning = evictor_.Joinable();
  lock.Unlock();
  if (evictorRunning) {
    Stop();
  } else {
    QNMutexLock helperLock(helperMutex_);
    // Stop returns early when no thread runs, so its clean-up of the helper is repeated here;
    // stop_ makes later ProcessThumb calls give up instead of waiting for a processor that does
    // not exist.
    stop_ = true;
    if (const auto registry = HelperRegistry()) {
      registry->RemoveProcess(kQNGDHelper);
    }
  }
  return false;
}

void QNThumbStackManager::Stop() {
  {
    QNMutexLock lock(threadsMutex_);
    if (!evictor_.Joinable() && !processor_.Joinable()) {
      QN_LOG_ERROR("ThumbStack service thread not running.");
      return;
    }
  }
  QN_LOG_DEBUG("Stopping ThumbStack service threads.");
  stop_ = true;
  {
    // The evictor tests stop_ under this mutex, so the signal cannot fall between its test and its
    // wait.
    QNMutexLock lock(evictorMutex_);
    evictorCondition_.SignalAll();
  }
  WakeProcessor(true);
  {
    // Stopping quarnel_gd also wakes the processor from its exchange.
    QNMutexLock lock(helperMutex_);
    // ForcedRestart tests stop_ under helperMutex_ as well: it has either finished its restart by
    // now or will not start the helper again after this removal.
    if (const auto registry = HelperRegistry()) {
      registry->RemoveProcess(kQNGDHelper);
    }
  }

  // The evictor is the only other user of the thread members, so once it has
  // ended they are Stop's alone.
  QNThread evictor;
  {
    QNMutexLock lock(threadsMutex_);
    evictor = std::move(evictor_);
  }
  // Joined without threadsMutex_, which the evictor may need to finish ForcedRestart; holding it
  // here would deadlock.
  evictor.Join();
  QNThread processor;
  std::vector<QNThread> retired;
  {
    QNMutexLock lock(threadsMutex_);
    processor = std::move(processor_);
    retired = std::move(retired_);
  }
  if (processor.Joinable() && !processor.IsCurrent()) {
    // After the retries it is waited for: its exchange is bounded by the
    // helper's receive time-out.
    (void)processor.JoinWithRetries(kStopJoinTries, options_.joinWait, [this] { WakeProcessor(true); });
  }
  processor.Join();
  for (auto& thread : retired) {
    thread.Join();
  }

  QNMutexLock lock(listMutex_);
  if (!jobs_.empty()) {
    QN_LOG_WARN("ThumbStack list has elements!!!");
  }
  // No thread serves these jobs any more; without this their callers would stay blocked in
  // ProcessThumb.
  for (const auto& job : jobs_) {
    Finish(*job, Outcome::kFailed);
  }
  jobs_.clear();
  QN_LOG_DEBUG("ThumbStack service threads stopped.");
}

void QNThumbStackManager::MarkStopping(QNThumbnailData& job) {
  QN_LOG_INFO("ThumbStack Manager is shutting down. The thumb will not be generated");
  job.finished = false;
  job.failed = false;
  job.inProgress = false;
  job.evicted = true;
  // Keeps a caller that retries evicted jobs from spinning.
  std::this_thread::sleep_for(options_.stoppingDelay);
}

// Blocks until the job has an outcome. It returns 0 in each case, also for a null job, so callers
// must read the job's flags.
int QNThumbStackManager::ProcessThumb(std::shared_ptr<QNThumbnailData> job) {
  if (!job) {
    return 0;
  }
  if (stop_) {
    MarkStopping(*job);
    return 0;
  }
  QN_LOG_DEBUG("Trying to add Thumb Job for '" << QNLogText(job->path) << "'");
  auto entry = std::make_shared<QNThumbJob>();
  entry->data = job;
  {
    QNMutexLock lock(listMutex_);
    // Tested again under the lock: Stop fails the queued jobs under it, so a
    // job queued after that would wait for ever.
    if (stop_) {
      // MarkStopping sleeps, and Stop needs listMutex_ meanwhile.
      lock.Unlock();
      MarkStopping(*job);
      return 0;
    }
    QN_LOG_DEBUG("Checking if the tlist has room for another thumb...");
    // With maxQueuedJobs 10, a list of 10 takes one more job without evicting; a list of 11 first
    // gives one up, so it is back at 11 after the push.
    if (jobs_.size() > options_.maxQueuedJobs) {
      QN_LOG_DEBUG("tlist full... evicting the oldest job...");
      if (const auto victim = EvictForRoom()) {
        QN_LOG_WARN("Evicting job '" << QNLogText(victim->data->path) << "' to make room for more!");
        Finish(*victim, Outcome::kEvicted);
      }
    }
    // Cleared before the push, since the processor may finish the job as soon as the list lock
    // goes.
    job->finished = false;
    job->failed = false;
    job->evicted = false;
    job->inProgress = false;
    entry->queued = Now();
    // The processor searches from the front, so a job without append is served before those
    // already waiting.
    if (job->append) {
      jobs_.push_back(entry);
    } else {
      jobs_.push_front(entry);
    }
  }
  QN_LOG_DEBUG("Job '" << QNLogText(job->path) << "' added!");
  WakeProcessor(false);
  {
    QNMutexLock lock(entry->mutex);
    entry->condition.Wait(lock, [&]() REQUIRES(entry->mutex) { return job->finished; });
  }
  QN_LOG_DEBUG("Waked for job...");
  QN_LOG_DEBUG("Job '" << QNLogText(job->path) << "' done!");
  QN_LOG_DEBUG("Status " << job->evicted << " " << job->failed);
  return 0;
}

// Takes the job at the back, which would be served last, and skips one in progress: a list of A
// and a running B gives A, a running B alone gives null. One step back is enough because at most
// one listed job is in progress. The caller holds listMutex_.
QNThumbStackManager::JobPtr QNThumbStackManager::EvictForRoom() {
  if (jobs_.empty()) {
    return nullptr;
  }
  auto victim = std::prev(jobs_.end());
  if ((*victim)->inProgress) {
    if (victim == jobs_.begin()) {
      return nullptr;
    }
    --victim;
  }
  JobPtr job = *victim;
  jobs_.erase(victim);
  return job;
}

// The caller holds listMutex_ and takes the job off the list itself. job.finished, read under that
// lock, tells the processor that the outcome is settled; data.finished, set last under the job's
// own mutex, releases the waiting caller.
void QNThumbStackManager::Finish(QNThumbJob& job, Outcome outcome, Thumbnail* thumbnail) {
  job.finished = true;
  {
    QNMutexLock lock(job.mutex);
    QNThumbnailData& data = *job.data;
    if (outcome == Outcome::kDone && thumbnail != nullptr) {
      data.image = std::move(thumbnail->image);
      data.imageSize = thumbnail->imageSize;
    }
    data.failed = outcome == Outcome::kFailed;
    data.evicted = outcome == Outcome::kEvicted;
    data.finished = true;
    job.condition.SignalAll();
  }
}

void QNThumbStackManager::WakeProcessor(bool all) {
  QNMutexLock lock(workMutex_);
  // The flag keeps a wake-up that comes while the processor is busy. Stop and restart signal all
  // waiters, so that each waiting processor tests Leaving.
  workFlag_ = true;
  if (all) {
    workCondition_.SignalAll();
  } else {
    workCondition_.Signal();
  }
}

// A processor started at generation 4 leaves once the evictor raises the counter to 5, even while
// the service keeps running.
bool QNThumbStackManager::Leaving(uint64_t generation) const { return stop_ || processorGeneration_ != generation; }

bool QNThumbStackManager::StartProcessor() {
  const uint64_t generation = processorGeneration_;
  if (!processor_.Start([this, generation] { RunInternalProcessor(generation); })) {
    QN_LOG_ERROR("Could not start the ThumbStack processor thread: " << ErrnoText(errno));
    return false;
  }
  return true;
}

void QNThumbStackManager::RunInternalProcessor(uint64_t generation) {
  QN_LOG_DEBUG("ThumbStack Processor thread started.");
  // The list first: jobs may have queued up while an earlier processor hung.
  ProcessJobs(generation);
  while (!Leaving(generation)) {
    {
      QNMutexLock lock(workMutex_);
      while (!workFlag_ && !Leaving(generation)) {
        (void)workCondition_.WaitFor(lock, options_.processorWait);
      }
      if (Leaving(generation)) {
        break;
      }
      // Cleared before the list is read, so a job added during ProcessJobs sets it again and gets
      // another pass.
      workFlag_ = false;
    }
    ProcessJobs(generation);
  }
  QN_LOG_DEBUG("ThumbStack Processor thread done.");
}

void QNThumbStackManager::ProcessJobs(uint64_t generation) {
  for (;;) {
    JobPtr job;
    {
      QNMutexLock lock(listMutex_);
      // Tested under listMutex_, under which the evictor raises the generation, so a replaced
      // processor cannot take another job.
      if (Leaving(generation)) {
        return;
      }
      for (const auto& queued : jobs_) {
        if (!queued->inProgress) {
          job = queued;
          break;
        }
      }
      if (!job) {
        return;
      }
      // The job stays in the list while it is processed, so that EvictJobs can time it.
      job->inProgress = true;
      job->processingStart = Now();
      QNMutexLock jobLock(job->mutex);
      job->data->inProgress = true;
    }
    QN_LOG_DEBUG("ThumbStack Processor processing '" << QNLogText(job->data->path) << "'");
    Thumbnail thumbnail = MakeThumbnail(*job->data);
    {
      QNMutexLock lock(listMutex_);
      // An evicted job has left the list and has its outcome already.
      if (!job->finished) {
        jobs_.remove(job);
        Finish(*job, thumbnail.made ? Outcome::kDone : Outcome::kFailed, &thumbnail);
      }
    }
    QN_LOG_DEBUG("ThumbStack Processor looping!");
  }
}

QNThumbStackManager::Thumbnail QNThumbStackManager::MakeThumbnail(const QNThumbnailData& job) {
  // The result is built apart from the job, because an evicted job's caller has its data back
  // already; a late result is then dropped.
  Thumbnail thumbnail;
  const auto client = GDClient();
  if (!client) {
    QN_LOG_ERROR("Unable to get gd helper process: " << kQNGDHelper);
    return thumbnail;
  }
  unsigned size = 0;
  thumbnail.made = client->ExecuteCommand(ToRequest(job), thumbnail.image, size);
  thumbnail.imageSize = size;
  if (!thumbnail.made) {
    QN_LOG_ERROR("Unable to generate thumbnail for '" << QNLogText(job.path) << "'");
  }
  // Each job on a fresh connection.
  client->StopCommunication(std::this_thread::get_id());
  return thumbnail;
}

void QNThumbStackManager::RunInternalEvictor() {
  QN_LOG_DEBUG("ThumbStack Evictor thread started.");
  while (!stop_) {
    if (EvictJobs()) {
      ForcedRestart();
    }
    QNMutexLock lock(evictorMutex_);
    (void)evictorCondition_.WaitFor(lock, options_.evictorPeriod, [this] { return stop_.load(); });
  }
  QN_LOG_DEBUG("ThumbStack Evictor thread done.");
}

bool QNThumbStackManager::EvictJobs() {
  QNMutexLock lock(listMutex_);
  if (jobs_.empty()) {
    return false;
  }
  const auto now = Now();
  QN_LOG_DEBUG("ThumbStack processing " << jobs_.size() << " items...");
  bool restart = false;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    QNThumbJob& job = **it;
    if (!job.data) {
      ++it;
      continue;
    }
    // Waiting and processing are timed separately: at a maxAge of 30 seconds a job queued 31
    // seconds ago goes, one of exactly 30 stays, and a started job falls under the next test.
    if (!job.inProgress && now - job.queued > options_.maxAge) {
      QN_LOG_WARN("Evicting burned job '" << QNLogText(job.data->path) << "'");
      Finish(job, Outcome::kEvicted);
      it = jobs_.erase(it);
      continue;
    }
    if (job.inProgress && job.processingStart && now - *job.processingStart > options_.maxProcessingTime) {
      QN_LOG_WARN("Processing took too much time to complete. Evicting '" << QNLogText(job.data->path) << "'");
      Finish(job, Outcome::kEvicted);
      it = jobs_.erase(it);
      // From here the processor takes no further job; it ends as soon as its
      // exchange returns.
      ++processorGeneration_;
      restart = true;
      QN_LOG_DEBUG("Restarting quarnel_gd...");
      continue;
    }
    ++it;
  }
  return restart;
}

// Runs on the evictor thread, without listMutex_: cuts the hung exchange and restarts the helper,
// waits for the old processor, then starts its successor. threadsMutex_ and helperMutex_ are held
// one after the other here, not together.
void QNThumbStackManager::ForcedRestart() {
  std::thread::id processorId;
  {
    QNMutexLock lock(threadsMutex_);
    processorId = processor_.Id();
  }
  {
    QNMutexLock lock(helperMutex_);
    if (!stop_) {
      if (const auto client = GDClient()) {
        // Shutting the processor's connection down wakes it from the
        // exchange; the killed helper is started again by hand, as it is no
        // longer restarted by itself after a forced stop.
        client->StopCommunication(processorId);
        client->ForceStopProcess();
        (void)client->StartProcess();
      } else {
        QN_LOG_ERROR("Unable to get gd helper process: " << kQNGDHelper);
      }
    }
  }
  QNThread old;
  {
    QNMutexLock lock(threadsMutex_);
    old = std::move(processor_);
  }
  if (!old.JoinWithRetries(kRestartJoinTries, options_.joinWait, [this] { WakeProcessor(true); })) {
    // It has been told to end and touches neither list nor helper again;
    // Stop joins it.
    QNMutexLock lock(threadsMutex_);
    // Kept rather than dropped, because the thread still uses this object.
    retired_.push_back(std::move(old));
  }
  QNMutexLock lock(threadsMutex_);
  // If Stop comes after this test, it joins the evictor first and so finds the new processor in
  // processor_.
  if (!stop_) {
    // Without a processor the queued jobs end by age, evicted.
    (void)StartProcessor();
  }
}
