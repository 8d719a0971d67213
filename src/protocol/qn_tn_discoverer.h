#pragma once
// QNTNDiscoverer: finds an endpoint of another server of the account that
// answers. Its owner adds candidate endpoints one after another; each is
// pinged by a QNPingRequester worker at once, in parallel with the others,
// and the first endpoint whose signed ping reply checks out is reported to
// the owner, exactly once. Whenever every worker started so far has failed,
// the owner is told so with the empty host and port 0 (more candidates may
// follow; the owner decides when a failure is final). After Stop, or after
// the success, nothing more is reported.
//
// Threads: the owner's thread adds and stops; reports come on a worker's
// thread or a ping connection's read thread. The mutex guards the map, the
// next id and the flags; it is never held while a callback is called, a
// thread joined or a worker stopped, so the owner may call Stop from inside
// its result callback.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "net/qn_transport_settings.h"

class QNPingRequester;

class QNTNDiscoverer : public std::enable_shared_from_this<QNTNDiscoverer> {
 public:
  using ResultCallback = std::function<void(const std::string& host, int port)>;

  QNTNDiscoverer(ResultCallback callback, QNTransportSettings transport);
  QNTNDiscoverer(const QNTNDiscoverer&) = delete;
  QNTNDiscoverer& operator=(const QNTNDiscoverer&) = delete;
  ~QNTNDiscoverer();

  // Starts one worker for that endpoint and returns at once; nothing once
  // stopped. Host not empty, port above 0.
  void AddPingRequest(const std::string& host, int port, const std::string& remoteUuid,
                      const std::string& clientDbVersion);
  // Returns once every worker's thread and ping has ended; no report after.
  void Stop();
  // True while undecided with no worker running: every worker added so far
  // failed, or none was added.
  bool AllFailed() const;

  // The workers' callbacks.
  void pingCallbackResult(const std::string& host, int port);
  void pingerFinished(unsigned workerId);

 private:
  // Takes the worker out of the map; the caller keeps it alive.
  std::shared_ptr<QNPingRequester> removePingger(unsigned workerId) REQUIRES(mutex_);

  const ResultCallback callback_;
  const QNTransportSettings transport_;
  mutable QNMutex mutex_;
  bool decided_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  unsigned next_id_ GUARDED_BY(mutex_) = 0;
  std::map<unsigned, std::shared_ptr<QNPingRequester>> workers_ GUARDED_BY(mutex_);
  // Every worker ever started, for Stop: a failed worker leaves the map but
  // its thread and connection may still be ending.
  std::map<unsigned, std::shared_ptr<QNPingRequester>> started_ GUARDED_BY(mutex_);
};
