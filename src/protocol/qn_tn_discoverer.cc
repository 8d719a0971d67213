/*
 * Races ping workers against each other and reports the first endpoint that answers. A worker that
 * fails leaves workers_, and an empty workers_ means failure so far, while started_ keeps the
 * workers for Stop to end. Once decided_ is set, later results are dropped. The object must be
 * owned by a shared_ptr, since worker callbacks reach it through weak_from_this.
 */
#include "protocol/qn_tn_discoverer.h"

#include "protocol/qn_ping_requester.h"

QNTNDiscoverer::QNTNDiscoverer(ResultCallback callback, QNTransportSettings transport)
    : callback_(std::move(callback)), transport_(std::move(transport)) {}

QNTNDiscoverer::~QNTNDiscoverer() = default;

void QNTNDiscoverer::AddPingRequest(const std::string& host, int port, const std::string& remoteUuid,
                                    const std::string& clientDbVersion) {
  // The callbacks hold a weak pointer because the discoverer owns the workers through its maps; a
  // shared one would form a cycle and keep both alive.
  std::weak_ptr<QNTNDiscoverer> weak = weak_from_this();
  bool allFailed = false;
  {
    QNLockGuard lock(mutex_);
    if (stopped_) {
      return;
    }
    const unsigned id = next_id_++;
    auto worker = std::make_shared<QNPingRequester>(
        id, host, port, remoteUuid, clientDbVersion, transport_,
        [weak](const std::string& answeredHost, int answeredPort) {
          if (auto self = weak.lock()) {
            self->pingCallbackResult(answeredHost, answeredPort);
          }
        },
        [weak](unsigned workerId) {
          if (auto self = weak.lock()) {
            self->pingerFinished(workerId);
          }
        });
    // Registered before Start and under the lock, so a worker that finishes at once finds its
    // entry when pingerFinished gets the mutex.
    workers_[id] = worker;
    started_[id] = worker;
    // Only starts its thread: nobody waits for it here.
    if (worker->Start()) {
      return;
    }
    // A worker that never ran counts as one that got no answer.
    workers_.erase(id);
    started_.erase(id);
    allFailed = !decided_ && workers_.empty();
  }
  // Reported outside the lock, because pingCallbackResult takes the mutex itself.
  if (allFailed) {
    pingCallbackResult("", 0);
  }
}

void QNTNDiscoverer::Stop() {
  std::map<unsigned, std::shared_ptr<QNPingRequester>> workers;
  {
    QNLockGuard lock(mutex_);
    decided_ = true;
    stopped_ = true;
    // A copy lets the workers be stopped without the mutex, which their callbacks may be waiting
    // for.
    workers = started_;
  }
  for (const auto& [id, worker] : workers) {
    worker->Stop();
  }
}

bool QNTNDiscoverer::AllFailed() const {
  QNLockGuard lock(mutex_);
  return workers_.empty() && !decided_;
}

void QNTNDiscoverer::pingCallbackResult(const std::string& host, int port) {
  {
    QNLockGuard lock(mutex_);
    if (decided_) {
      return;
    }
    // A failure report leaves decided_ unset, so a later candidate can still win.
    if (!host.empty() && port != 0) {
      decided_ = true;
    }
  }
  callback_(host, port);
}

void QNTNDiscoverer::pingerFinished(unsigned workerId) {
  std::shared_ptr<QNPingRequester> removed;
  bool allFailed = false;
  {
    QNLockGuard lock(mutex_);
    if (decided_) {
      return;
    }
    removed = removePingger(workerId);
    allFailed = workers_.empty();
  }
  if (allFailed) {
    pingCallbackResult("", 0);
  }
}

std::shared_ptr<QNPingRequester> QNTNDiscoverer::removePingger(unsigned workerId) {
  std::shared_ptr<QNPingRequester> removed;
  if (auto found = workers_.find(workerId); found != workers_.end()) {
    removed = std::move(found->second);
    workers_.erase(found);
  }
  return removed;
}
