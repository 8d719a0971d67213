#include "helpers/qn_process_socket_server.h"

#include <utility>

#include "common/qn_logger.h"
#include "helpers/qn_abstract_helper.h"
#include "helpers/qn_process_worker.h"
#include "helpers/qn_socket_path_probe.h"

QNProcessHelperSocketServerService::QNProcessHelperSocketServerService(std::string socketPath,
                                                                       std::shared_ptr<QNAbstractHelper> helper)
    : helper_(std::move(helper)), socketPath_(std::move(socketPath)), socket_(socketPath_) {}

QNProcessHelperSocketServerService::~QNProcessHelperSocketServerService() {
  // A server that was never stopped still owns running workers.
  if (!workers_.empty()) StopServer();
}

bool QNProcessHelperSocketServerService::InitHelper() { return helper_->InitHelper(); }

void QNProcessHelperSocketServerService::StartServer() {
  // A path cut to fit the address would name another file, which setting up
  // the socket first unlinks.
  if (!QNSocketPathProbe::Fits(socketPath_)) {
    QN_LOG_ERROR("Socket " << socketPath_ << " path too long (" << socketPath_.size() << " bytes, at most "
                           << QNSocketPathProbe::kQNMaxSocketPathLength << ")");
    return;
  }
  if (!socket_.InitSocketServer()) return;
  // A stop that came before the socket existed could not shut it down: the
  // loop test below sees it instead.
  int nextWorkerId = 0;
  while (!StopRequested()) {
    QN_LOG_INFO(" (" << socketPath_ << ") "
                     << "Wait for connection...");
    auto client = std::make_shared<QNProcessHelperSocket>(socketPath_);
    if (!socket_.Accept(client)) {
      if (StopRequested()) break;
      QNMutexLock lock(threads_->mutex);
      (void)threads_->changed.WaitFor(lock, kAcceptRetryPause, [this] { return StopRequested(); });
      continue;
    }
    auto worker = std::make_shared<QNProcessWorker>(client, helper_, nextWorkerId);
    {
      QNMutexLock lock(threads_->mutex);
      ++threads_->running;
    }
    {
      // Started under the lock: whoever takes the worker out of the map (its
      // own thread at its end, a stop) finds its thread already stored.
      QNRecursiveLock workersLock(workerMutex_);
      workers_[nextWorkerId] = worker;
      QN_LOG_DEBUG("Add Worker - count: " << workers_.size());
      const bool started = worker->Start([threads = threads_] {
        QNMutexLock lock(threads->mutex);
        --threads->running;
        threads->changed.SignalAll();
      });
      if (!started) {
        // The client is turned away; the server keeps accepting.
        workers_.erase(nextWorkerId);
        worker->Stop();
        QNMutexLock lock(threads_->mutex);
        --threads_->running;
        threads_->changed.SignalAll();
      }
    }
    ++nextWorkerId;
  }
}

void QNProcessHelperSocketServerService::RequestStop(int signalNumber) {
  int none = 0;
  stopSignal_.compare_exchange_strong(none, signalNumber);
  // A blocked accept returns at once on a socket that is shut down.
  socket_.Shutdown();
  QNMutexLock lock(threads_->mutex);
  threads_->changed.SignalAll();
}

void QNProcessHelperSocketServerService::StopServer() {
  stop_ = true;
  socket_.Close();
  std::map<int, std::shared_ptr<QNProcessWorker>> stopping;
  {
    QNRecursiveLock lock(workerMutex_);
    stopping.swap(workers_);
  }
  // Ascending id order; no lock is held, since ending workers call
  // RemoveWorker.
  for (auto& [id, worker] : stopping) worker->Stop();
  stopping.clear();

  QNMutexLock lock(threads_->mutex);
  if (!threads_->changed.WaitFor(lock, kWorkerEndWait,
                                 [this]() REQUIRES(threads_->mutex) { return threads_->running == 0; })) {
    QN_LOG_WARN("(" << socketPath_ << ") " << threads_->running << " worker threads still running after the stop");
  }
}

std::shared_ptr<QNProcessWorker> QNProcessHelperSocketServerService::RemoveWorker(int workerId) {
  QNRecursiveLock lock(workerMutex_);
  auto found = workers_.find(workerId);
  if (found == workers_.end()) return {};
  auto worker = std::move(found->second);
  workers_.erase(found);
  QN_LOG_DEBUG("Remove Worker - count: " << workers_.size());
  return worker;
}

size_t QNProcessHelperSocketServerService::WorkerCount() {
  QNRecursiveLock lock(workerMutex_);
  return workers_.size();
}
