#include "protocol/qn_download_operation.h"

#include <cerrno>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "daemon/qn_request_server_info.h"
#include "protocol/qn_download_manager.h"
#include "protocol/qn_request_get_file.h"
#include "protocol/qn_tn_discoverer.h"

QNDownloadOperation::QNDownloadOperation(std::weak_ptr<QNDownloadManager> manager, std::string sourceUuid,
                                         std::string fileName, std::uint64_t resourceId, std::string dbVersion,
                                         QNDownloadSettings settings)
    : source_uuid_(std::move(sourceUuid)),
      file_name_(std::move(fileName)),
      resource_id_(resourceId),
      db_version_(std::move(dbVersion)),
      settings_(std::move(settings)),
      manager_(std::move(manager)) {}

QNDownloadOperation::~QNDownloadOperation() {
  QNThread thread;
  {
    QNLockGuard lock(mutex_);
    thread = std::move(thread_);
  }
  // The last reference can go on the operation's own thread as it ends.
  thread.Join();
}

std::optional<QNDownloadOperation::Phase> QNDownloadOperation::Next(Phase phase, Event event) {
  switch (event) {
    case Event::kStart:
      if (phase == Phase::kCreated) {
        return Phase::kDiscovering;
      }
      break;
    case Event::kPingsIssued:
      // Once a transfer has started the last pings only go out unheard.
      if (phase == Phase::kDiscovering) {
        return Phase::kPingsIssued;
      }
      break;
    case Event::kEndpointFound:
      if (phase == Phase::kDiscovering || phase == Phase::kPingsIssued) {
        return Phase::kStartingTransfer;
      }
      break;
    case Event::kTransferStarted:
      if (phase == Phase::kStartingTransfer || phase == Phase::kFinishDeferred) {
        return Phase::kTransferring;
      }
      break;
    case Event::kCompletion:
      switch (phase) {
        case Phase::kCreated:
        case Phase::kDiscovering:
        case Phase::kPingsIssued:
        case Phase::kTransferring:
          return Phase::kReported;
        case Phase::kStartingTransfer:
          return Phase::kFinishDeferred;
        case Phase::kStopping:
          return Phase::kFinishing;
        case Phase::kStopped:
          return Phase::kFinished;
        default:
          break;
      }
      break;
    case Event::kStop:
      // During the transfer's Start too: the thread of that Start finds the
      // stop once Start returns (see StartTransfer).
      if (phase < Phase::kReported) {
        return Phase::kStopping;
      }
      if (phase == Phase::kReported) {
        return Phase::kFinishing;
      }
      break;
    case Event::kStopDone:
      if (phase == Phase::kStopping) {
        return Phase::kStopped;
      }
      if (phase == Phase::kFinishing) {
        return Phase::kFinished;
      }
      break;
  }
  return std::nullopt;
}

bool QNDownloadOperation::Move(Event event) {
  const std::optional<Phase> next = Next(phase_, event);
  if (next) {
    phase_ = *next;
  }
  return next.has_value();
}

bool QNDownloadOperation::Start() {
  QNLockGuard lock(mutex_);
  if (!Move(Event::kStart)) {
    return true;
  }
  // The thread keeps the operation alive until it ends.
  if (!thread_.Start([self = shared_from_this()] { self->OperationThreadProc(); })) {
    QN_LOG_ERROR("DownloadOperation: cannot start the operation thread: " << ErrnoText(errno));
    return false;
  }
  return true;
}

bool QNDownloadOperation::stopped() const {
  QNLockGuard lock(mutex_);
  return StopBegun();
}

bool QNDownloadOperation::PauseUnlessStopped() {
  QNMutexLock lock(mutex_);
  return !stop_signal_.WaitFor(lock, settings_.ping_spacing, [this]() REQUIRES(mutex_) { return StopBegun(); });
}

bool QNDownloadOperation::Ping(const char* which, const std::string& host, int port) {
  std::shared_ptr<QNTNDiscoverer> discoverer;
  {
    QNLockGuard lock(mutex_);
    if (StopBegun()) {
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
  std::shared_ptr<QNDownloadManager> manager;
  {
    QNLockGuard lock(mutex_);
    if (discoverer_) {
      QN_LOG_ERROR("DownloadOperation: ping already in progress, did somebody already start this operation?");
      return;
    }
    discoverer_ = discoverer;
    if (!StopBegun()) {
      manager = manager_.lock();
    }
  }
  auto info = manager ? manager->getServerInfo(source_uuid_) : nullptr;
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
    (void)Move(Event::kPingsIssued);
  }
  if (discoverer->AllFailed()) {
    downloadFinished();
  }
}

void QNDownloadOperation::pingResult(const std::string& host, int port) {
  const bool answered = !host.empty() && port > 0;
  {
    QNLockGuard lock(mutex_);
    if (phase_ >= Phase::kReported) {
      return;
    }
    // Before the last ping a later one may still answer; the thread looks
    // again after the last.
    if (!answered && phase_ != Phase::kPingsIssued) {
      return;
    }
  }
  if (!answered) {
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
    if (!Move(Event::kEndpointFound)) {
      return;
    }
    get_file_ = request;
  }
  QN_LOG_DEBUG("DownloadOperation: Start");
  const int started = request->Start();
  bool deferred = false;
  bool stopping = false;
  {
    QNLockGuard lock(mutex_);
    deferred = phase_ == Phase::kFinishDeferred;
    (void)Move(Event::kTransferStarted);
    stopping = StopBegun();
  }
  // 1 and 2: no connection, so no finished callback will come. A callback
  // that came while Start ran was put off until now: with a failed send
  // Start waits for the read thread that made it.
  if (started == QNRequestBase::kInvalidEndpoint || started == QNRequestBase::kNoConnection || deferred) {
    downloadFinished();
    return;
  }
  if (stopping) {
    // A stop that came while the request connected found no connection to
    // close yet. A callback put off before that stop came is made here (a
    // second completion changes nothing).
    request->Stop();
    downloadFinished();
  }
}

void QNDownloadOperation::downloadFinished() {
  {
    QNLockGuard lock(mutex_);
    // While the transfer's Start runs, the completion waits for it to
    // return (see StartTransfer).
    if (!Move(Event::kCompletion) || phase_ == Phase::kFinishDeferred) {
      return;
    }
  }
  Stop();
  std::shared_ptr<QNDownloadManager> manager;
  {
    QNLockGuard lock(mutex_);
    manager = manager_.lock();
  }
  if (manager) {
    manager->downloadOperationFinished(this);
  }
}

void QNDownloadOperation::Stop() {
  QN_METHOD_SCOPE();
  std::shared_ptr<QNTNDiscoverer> discoverer;
  std::shared_ptr<QNRequestGetFile> request;
  QNThread thread;
  {
    QNLockGuard lock(mutex_);
    if (!Move(Event::kStop)) {
      return;
    }
    discoverer = discoverer_;
    request = get_file_;
    if (!thread_.IsCurrent()) {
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
  // No transfer is stored once the stop has begun, but one stored before
  // may have begun running while the discovery was stopping.
  if (request && request->running()) {
    request->Stop();
  }
  thread.Join();
  {
    QNLockGuard lock(mutex_);
    (void)Move(Event::kStopDone);
  }
  stop_signal_.SignalAll();
}

void QNDownloadOperation::Abandon() {
  QNMutexLock lock(mutex_);
  manager_.reset();
  lock.Unlock();
  Stop();
  lock.Lock();
  stop_signal_.Wait(lock, [this]() REQUIRES(mutex_) { return phase_ >= Phase::kStopped; });
}
