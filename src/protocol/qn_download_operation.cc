#include "protocol/qn_download_operation.h"

#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "daemon/qn_request_server_info.h"
#include "protocol/qn_download_manager.h"
#include "protocol/qn_request_get_file.h"
#include "protocol/qn_tn_discoverer.h"

QNDownloadOperation::QNDownloadOperation(std::weak_ptr<QNDownloadManager> manager, std::string sourceUuid,
                                         std::string fileName, std::uint64_t resourceId, std::string dbVersion,
                                         QNDownloadSettings settings)
    : manager_(std::move(manager)),
      source_uuid_(std::move(sourceUuid)),
      file_name_(std::move(fileName)),
      resource_id_(resourceId),
      db_version_(std::move(dbVersion)),
      settings_(std::move(settings)) {}

QNDownloadOperation::~QNDownloadOperation() {
  QNTimedJoinThread thread;
  {
    QNLockGuard lock(mutex_);
    thread = std::move(thread_);
  }
  // The last reference can go on the operation's own thread as it ends.
  thread.Join();
}

void QNDownloadOperation::Start() {
  QNLockGuard lock(mutex_);
  if (thread_.joinable() || stop_) {
    return;
  }
  // The thread keeps the operation alive until it ends.
  thread_ = QNTimedJoinThread([self = shared_from_this()] { self->OperationThreadProc(); });
}

bool QNDownloadOperation::stopped() const {
  QNLockGuard lock(mutex_);
  return stop_;
}

bool QNDownloadOperation::PauseUnlessStopped() {
  QNMutexLock lock(mutex_);
  return !stop_signal_.WaitFor(lock, settings_.ping_spacing, [this]() REQUIRES(mutex_) { return stop_; });
}

bool QNDownloadOperation::Ping(const char* which, const std::string& host, int port) {
  std::shared_ptr<QNTNDiscoverer> discoverer;
  {
    QNLockGuard lock(mutex_);
    if (stop_) {
      return false;
    }
    discoverer = discoverer_;
  }
  if (!host.empty() && port > 0) {
    QN_LOG_DEBUG("DownloadOperation: starting " << which << " ping");
    discoverer->AddPingRequest(host, port, source_uuid_, db_version_);
  }
  return true;
}

void QNDownloadOperation::OperationThreadProc() {
  std::weak_ptr<QNDownloadOperation> weak = weak_from_this();
  auto discoverer = std::make_shared<QNTNDiscoverer>(
      [weak](const std::string& host, int port) {
        if (auto self = weak.lock()) {
          self->pingResult(host, port);
        }
      },
      settings_.transport);
  {
    QNLockGuard lock(mutex_);
    if (discoverer_) {
      QN_LOG_ERROR("DownloadOperation: ping already in progress, did somebody already start this operation?");
      return;
    }
    discoverer_ = discoverer;
  }
  auto manager = manager_.lock();
  auto info = manager && !stopped() ? manager->getServerInfo(source_uuid_) : nullptr;
  manager.reset();
  if (!info) {
    QN_LOG_ERROR("DownloadManager: could not get tolvane info, cannot start download");
    downloadFinished();
    return;
  }
  {
    QNLockGuard lock(mutex_);
    server_info_ = info;
  }
  const bool issued = Ping("local", info->lip, info->lport) && PauseUnlessStopped() &&
                      Ping("external", info->eip, info->eport) && PauseUnlessStopped() &&
                      Ping("relay", info->rip, info->rport);
  if (!issued) {
    return;
  }
  {
    QNLockGuard lock(mutex_);
    all_pings_issued_ = true;
  }
  if (discoverer->AllFailed()) {
    downloadFinished();
  }
}

void QNDownloadOperation::pingResult(const std::string& host, int port) {
  {
    QNLockGuard lock(mutex_);
    if (stop_ || finished_) {
      return;
    }
    if (host.empty() || port <= 0) {
      // A later ping may still answer; the thread looks again after the last.
      if (!all_pings_issued_) {
        return;
      }
    }
  }
  if (host.empty() || port <= 0) {
    downloadFinished();
    return;
  }
  StartTransfer(host, port);
}

void QNDownloadOperation::StartTransfer(const std::string& host, int port) {
  auto request = std::make_shared<QNRequestGetFile>(host, port, source_uuid_, settings_.transport);
  request->set_client_db_version(db_version_);
  request->set_file_name(file_name_);
  request->set_source_resource_id(resource_id_);
  // Without settings the folder stays empty and the request refuses to start.
  request->set_folder_path(QNDownloadManager::download_folder());
  std::weak_ptr<QNDownloadOperation> weak = weak_from_this();
  request->set_request_finished_callback([weak] {
    if (auto self = weak.lock()) {
      self->downloadFinished();
    }
  });
  {
    QNLockGuard lock(mutex_);
    if (stop_ || get_file_) {
      return;
    }
    get_file_ = request;
    starting_transfer_ = true;
  }
  QN_LOG_DEBUG("DownloadOperation: Start");
  const int started = request->Start();
  bool finishPending = false;
  {
    QNLockGuard lock(mutex_);
    starting_transfer_ = false;
    finishPending = finish_pending_;
  }
  // 1 and 2: no connection, so no finished callback will come. A callback
  // that came while Start ran was put off until now: with a failed send
  // Start waits for the read thread that made it.
  if (started == QNRequestBase::kInvalidEndpoint || started == QNRequestBase::kNoConnection || finishPending) {
    downloadFinished();
    return;
  }
  if (stopped()) {
    // A stop that came while the request connected found no connection to
    // close yet.
    request->Stop();
  }
}

void QNDownloadOperation::downloadFinished() {
  {
    QNLockGuard lock(mutex_);
    if (starting_transfer_) {
      finish_pending_ = true;
      return;
    }
    if (finished_) {
      return;
    }
    finished_ = true;
  }
  Stop();
  std::shared_ptr<QNDownloadManager> manager;
  {
    QNLockGuard lock(mutex_);
    if (!abandoned_) {
      manager = manager_.lock();
    }
  }
  if (manager) {
    manager->downloadOperationFinished(this);
  }
}

void QNDownloadOperation::Stop() {
  QN_METHOD_SCOPE();
  std::shared_ptr<QNTNDiscoverer> discoverer;
  std::shared_ptr<QNRequestGetFile> request;
  QNTimedJoinThread thread;
  {
    QNLockGuard lock(mutex_);
    stop_ = true;
    if (stop_begun_) {
      return;
    }
    stop_begun_ = true;
    discoverer = discoverer_;
    request = get_file_;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread = std::move(thread_);
    }
  }
  stop_signal_.SignalAll();
  // The transfer first: its close also ends a connect under way on a ping's
  // read thread, which the discoverer's stop waits for.
  if (request && request->running()) {
    request->Stop();
  }
  if (discoverer) {
    discoverer->Stop();
  }
  {
    // A transfer may have been stored while the discovery was stopping.
    QNLockGuard lock(mutex_);
    request = get_file_;
  }
  if (request && request->running()) {
    request->Stop();
  }
  thread.Join();
  {
    QNLockGuard lock(mutex_);
    stop_done_ = true;
  }
  stop_signal_.SignalAll();
}

void QNDownloadOperation::Abandon() {
  QNMutexLock lock(mutex_);
  abandoned_ = true;
  lock.Unlock();
  Stop();
  lock.Lock();
  stop_signal_.Wait(lock, [this]() REQUIRES(mutex_) { return stop_done_; });
}
