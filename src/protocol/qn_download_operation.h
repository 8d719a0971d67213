#pragma once
// QNDownloadOperation: one copy of a file of another server of the account.
// Its thread asks the cloud for the source server's endpoints, has the local
// one pinged at once, the external one a ping spacing later and the relayed
// one another spacing later (QNTNDiscoverer); the first endpoint whose signed
// ping reply checks out gets the transfer (QNRequestGetFile) into the
// download folder. However it ends, the operation reports once to its
// manager (unless the manager abandoned it) and is then dropped.
//
// Threads: its own thread (cloud call, pings issued), the discovery's
// worker threads and ping read threads (pingResult), the transfer's read
// thread (downloadFinished), and whoever stops it. The mutex guards the
// phase, the manager and the shared pointers; it is never held while a
// thread is joined, something is stopped, or a callback or the manager is
// called. No thread joins itself.
//
// Guarantees: once a stop has begun, no ping and no transfer is started;
// when the stop that began it (or Abandon) has returned, every thread of the
// operation has ended (connections ended on their own
// read thread may still be letting go of their memory), and an operation the
// manager abandoned never calls the manager.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_thread.h"
#include "protocol/qn_download_settings.h"

class QNDownloadManager;
class QNTNDiscoverer;
class QNRequestGetFile;
struct QNServerInfo;

class QNDownloadOperation : public std::enable_shared_from_this<QNDownloadOperation> {
 public:
  QNDownloadOperation(std::weak_ptr<QNDownloadManager> manager, std::string sourceUuid, std::string fileName,
                      std::uint64_t resourceId, std::string dbVersion, QNDownloadSettings settings);
  QNDownloadOperation(const QNDownloadOperation&) = delete;
  QNDownloadOperation& operator=(const QNDownloadOperation&) = delete;
  ~QNDownloadOperation();

  // Starts the operation thread. Once (a second call does nothing and is
  // true). False (logged) when the system refuses the thread: the operation
  // never runs and is dropped.
  [[nodiscard]] bool Start();
  // Ends discovery and transfer and waits for the operation thread. A Stop
  // while another is under way returns at once: the operation's own threads
  // stop it too, and must not wait for a stop that waits for them.
  void Stop();
  // The manager's stop: the operation reports to nobody from now on, is
  // stopped, and the call returns once the stop (whoever began it) is done.
  // Never called on one of the operation's own threads.
  void Abandon();

  // The discoverer's result: an endpoint that answered, or ("", 0) when
  // every ping so far failed.
  void pingResult(const std::string& host, int port);
  // The completion report (also the transfer's finished callback).
  void downloadFinished();

 private:
  // The life of a copy. It only moves forward, on the events below, and
  // Next() holds every legal move. The order counts: from kReported on the
  // copy's own work is over, from kStopping on a stop has begun, from
  // kStopped on it has ended.
  enum class Phase {
    kCreated,           // Start not called yet
    kDiscovering,       // the thread asks the cloud and issues the pings
    kPingsIssued,       // every ping issued: a discovery that fails ends the copy
    kStartingTransfer,  // a ping answered; the transfer's Start runs on its read thread
    kFinishDeferred,    // the completion came while that Start ran: made once it returns
    kTransferring,      // the transfer runs; its end is the completion
    kReported,          // completion reported; the stop it makes has not begun
    kStopping,          // stop under way; no completion reported
    kFinishing,         // stop under way; completion reported
    kStopped,           // stop done; no completion reported
    kFinished,          // stop done; completion reported
  };
  enum class Event {
    kStart,
    kPingsIssued,      // the thread issued its last ping
    kEndpointFound,    // a ping answered: the transfer may start
    kTransferStarted,  // the transfer's Start returned
    kCompletion,       // downloadFinished
    kStop,             // a stop begins
    kStopDone,         // the stop that began has ended every thread
  };
  // The phase the event leads to; nothing when the event has no move in
  // that phase (it then changes nothing).
  static std::optional<Phase> Next(Phase phase, Event event);
  // Makes the event's move; false when it has none now.
  bool Move(Event event) REQUIRES(mutex_);
  bool StopBegun() const REQUIRES(mutex_) { return phase_ >= Phase::kStopping; }

  void OperationThreadProc();
  // Pings the endpoint unless stopped; false when stopped.
  bool Ping(const char* which, const std::string& host, int port);
  // Sleeps one ping spacing; false when stopped meanwhile.
  bool PauseUnlessStopped();
  void StartTransfer(const std::string& host, int port);
  bool stopped() const;

  const std::string source_uuid_;
  const std::string file_name_;
  const std::uint64_t resource_id_;
  const std::string db_version_;
  const QNDownloadSettings settings_;

  mutable QNMutex mutex_;
  QNCondVar stop_signal_;
  Phase phase_ GUARDED_BY(mutex_) = Phase::kCreated;
  // Emptied by Abandon: from then on the manager is called no more.
  std::weak_ptr<QNDownloadManager> manager_ GUARDED_BY(mutex_);
  std::shared_ptr<QNServerInfo> server_info_ GUARDED_BY(mutex_);
  std::shared_ptr<QNTNDiscoverer> discoverer_ GUARDED_BY(mutex_);
  std::shared_ptr<QNRequestGetFile> get_file_ GUARDED_BY(mutex_);
  // Stored under the mutex (Start), joined by Stop only.
  QNThread thread_ GUARDED_BY(mutex_);
};
