#include "protocol/qn_ping_requester.h"

#include <cerrno>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "protocol/qn_request_ping.h"

QNPingRequester::QNPingRequester(unsigned workerId, std::string host, int port, std::string remoteUuid,
                                 std::string clientDbVersion, QNTransportSettings transport, ResultCallback result,
                                 FinishedCallback finished)
    : worker_id_(workerId),
      host_(std::move(host)),
      port_(port),
      remote_uuid_(std::move(remoteUuid)),
      client_db_version_(std::move(clientDbVersion)),
      transport_(std::move(transport)),
      result_(std::move(result)),
      finished_(std::move(finished)) {}

QNPingRequester::~QNPingRequester() {
  QNThread thread;
  {
    QNLockGuard lock(mutex_);
    thread = std::move(thread_);
  }
  // The thread holds the worker: the last reference can go on it.
  thread.Join();
}

bool QNPingRequester::Start() {
  QNLockGuard lock(mutex_);
  if (thread_.Joinable()) {
    return true;
  }
  if (!thread_.Start([self = shared_from_this()] { self->PingRequesterThreadProc(); })) {
    QN_LOG_ERROR("PingRequester: cannot start the worker thread: " << ErrnoText(errno));
    return false;
  }
  return true;
}

void QNPingRequester::PingRequesterThreadProc() {
  auto ping = std::make_shared<QNRequestPing>(host_, port_, remote_uuid_, transport_);
  ping->set_client_db_version(client_db_version_);
  std::weak_ptr<QNPingRequester> weak = weak_from_this();
  ping->set_request_finished_callback([weak] {
    if (auto self = weak.lock()) {
      self->PingResultHandler();
    }
  });
  {
    QNLockGuard lock(mutex_);
    if (stopped_) {
      return;
    }
    ping_ = ping;
  }
  const int started = ping->Start();
  if (started == QNRequestBase::kInvalidEndpoint || started == QNRequestBase::kNoConnection) {
    // No connection: no finished callback will come.
    PingResultHandler();
  }
}

void QNPingRequester::PingResultHandler() {
  bool answered = false;
  {
    QNLockGuard lock(mutex_);
    if (reported_) {
      return;
    }
    reported_ = true;
    answered = ping_ && ping_->success();
  }
  // The owner may stop this worker from inside the report; with a failed
  // send the worker thread is then waiting for this very thread.
  reporting_thread_ = std::this_thread::get_id();
  if (answered) {
    result_(host_, port_);
  } else {
    finished_(worker_id_);
  }
  reporting_thread_ = std::thread::id();
}

void QNPingRequester::Stop() {
  QNThread thread;
  std::shared_ptr<QNRequestPing> ping;
  {
    QNLockGuard lock(mutex_);
    stopped_ = true;
    ping = ping_;
    const auto self = std::this_thread::get_id();
    if (!thread_.IsCurrent() && reporting_thread_.load() != self) {
      thread = std::move(thread_);
    }
  }
  // Closed before the join: the close wakes a connect or handshake the
  // worker thread is waiting in, so the stop does not wait for its time-out.
  if (ping) {
    ping->Stop();
  }
  thread.Join();
  {
    QNLockGuard lock(mutex_);
    ping = ping_;
  }
  // Again after the join: the connection may have been made meanwhile.
  if (ping) {
    ping->Stop();
  }
}
