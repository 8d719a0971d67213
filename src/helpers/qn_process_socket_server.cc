#include "helpers/qn_process_socket_server.h"

#include <utility>

#include "common/qn_logger.h"
#include "helpers/qn_abstract_helper.h"
#include "helpers/qn_process_worker.h"

QNProcessHelperSocketServerService::QNProcessHelperSocketServerService(std::string socketPath,
                                                                       std::shared_ptr<QNAbstractHelper> helper)
    : helper_(std::move(helper)), socketPath_(std::move(socketPath)), socket_(socketPath_) {}

QNProcessHelperSocketServerService::~QNProcessHelperSocketServerService() {
  // A server that was never stopped still owns running workers.
  if (!workers_.empty()) StopServer();
}

bool QNProcessHelperSocketServerService::InitHelper() { return helper_->InitHelper(); }

void QNProcessHelperSocketServerService::StartServer() {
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
      std::unique_lock<std::mutex> lock(threads_->mutex);
      threads_->changed.wait_for(lock, kAcceptRetryPause, [this] { return StopRequested(); });
      continue;
    }
    auto worker = std::make_shared<QNProcessWorker>(client, helper_, nextWorkerId);
    {
      std::lock_guard<std::recursive_mutex> lock(workerMutex_);
      workers_[nextWorkerId] = worker;
      QN_LOG_DEBUG("Add Worker - count: " << workers_.size());
    }
    {
      std::lock_guard<std::mutex> lock(threads_->mutex);
      ++threads_->running;
    }
    worker->Start([threads = threads_] {
      std::lock_guard<std::mutex> lock(threads->mutex);
      --threads->running;
      threads->changed.notify_all();
    });
    ++nextWorkerId;
  }
}

void QNProcessHelperSocketServerService::RequestStop(int signalNumber) {
  int none = 0;
  stopSignal_.compare_exchange_strong(none, signalNumber);
  // A blocked accept returns at once on a socket that is shut down.
  socket_.Shutdown();
  std::lock_guard<std::mutex> lock(threads_->mutex);
  threads_->changed.notify_all();
}

void QNProcessHelperSocketServerService::StopServer() {
  stop_ = true;
  socket_.Close();
  std::map<int, std::shared_ptr<QNProcessWorker>> stopping;
  {
    std::lock_guard<std::recursive_mutex> lock(workerMutex_);
    stopping.swap(workers_);
  }
  // Ascending id order; no lock is held, since ending workers call
  // RemoveWorker.
  for (auto& [id, worker] : stopping) worker->Stop();
  stopping.clear();

  std::unique_lock<std::mutex> lock(threads_->mutex);
  if (!threads_->changed.wait_for(lock, kWorkerEndWait, [this] { return threads_->running == 0; })) {
    QN_LOG_WARN("(" << socketPath_ << ") " << threads_->running << " worker threads still running after the stop");
  }
}

std::shared_ptr<QNProcessWorker> QNProcessHelperSocketServerService::RemoveWorker(int workerId) {
  std::lock_guard<std::recursive_mutex> lock(workerMutex_);
  auto found = workers_.find(workerId);
  if (found == workers_.end()) return {};
  auto worker = std::move(found->second);
  workers_.erase(found);
  QN_LOG_DEBUG("Remove Worker - count: " << workers_.size());
  return worker;
}

size_t QNProcessHelperSocketServerService::WorkerCount() {
  std::lock_guard<std::recursive_mutex> lock(workerMutex_);
  return workers_.size();
}
