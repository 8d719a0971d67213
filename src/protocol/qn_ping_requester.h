#pragma once
// QNPingRequester: one worker of the endpoint discovery. Its thread pings
// one endpoint of another server (QNRequestPing: connect, TLS, the signed
// ping) and ends; the reply is handled on the ping connection's read thread.
// A ping whose signed reply checks out is reported through the result
// callback (host, port); any failure through the finished callback (worker
// id). Exactly one of the two is called, once.
//
// Threads: Start on the discoverer's owner's thread; the callbacks on the
// worker thread (no connection) or the ping's read thread; Stop from any
// thread, never waiting for itself nor for a thread that waits for it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/qn_mutex.h"
#include "common/qn_thread.h"
#include "net/qn_transport_settings.h"

class QNRequestPing;

class QNPingRequester : public std::enable_shared_from_this<QNPingRequester> {
 public:
  using ResultCallback = std::function<void(const std::string& host, int port)>;
  using FinishedCallback = std::function<void(unsigned workerId)>;

  QNPingRequester(unsigned workerId, std::string host, int port, std::string remoteUuid, std::string clientDbVersion,
                  QNTransportSettings transport, ResultCallback result, FinishedCallback finished);
  QNPingRequester(const QNPingRequester&) = delete;
  QNPingRequester& operator=(const QNPingRequester&) = delete;
  ~QNPingRequester();

  // Starts the worker thread (true when it already runs). False (logged)
  // when the system refuses the thread: the worker never reports.
  [[nodiscard]] bool Start();
  // Closes the ping's connection (which ends a connect or handshake under
  // way), joins the worker thread (unless called on it), and closes again,
  // waiting for the connection's read thread (unless called on it). A
  // worker stopped before its ping started never starts it.
  void Stop();

  unsigned worker_id() const { return worker_id_; }

 private:
  void PingRequesterThreadProc();
  // The ping's finished callback.
  void PingResultHandler();

  const unsigned worker_id_;
  const std::string host_;
  const int port_;
  const std::string remote_uuid_;
  const std::string client_db_version_;
  const QNTransportSettings transport_;
  const ResultCallback result_;
  const FinishedCallback finished_;

  QNMutex mutex_;
  QNThread thread_ GUARDED_BY(mutex_);
  std::shared_ptr<QNRequestPing> ping_ GUARDED_BY(mutex_);
  bool reported_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  // The thread inside PingResultHandler's report: a Stop from there does not
  // join the worker thread, which may be waiting for it.
  std::atomic<std::thread::id> reporting_thread_{};
};
