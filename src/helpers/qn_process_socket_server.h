#pragma once
// The server side of a helper program: listens on the program's AF_UNIX
// socket, accepts connections on the calling (main) thread and serves each on
// a QNProcessWorker of its own, all sharing the program's one helper object.
//
// Threads: StartServer and StopServer run on the main thread; RequestStop on
// the thread that takes the stop signals; RemoveWorker on worker threads.
// The worker map is guarded by a recursive mutex that is never held while a
// worker is stopped or joined. StopServer returns only after every worker
// thread has ended, including workers that ended by themselves and were
// detached, so nothing runs on after main returns.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_service.h"
#include "common/qn_thread_annotations.h"

class QNAbstractHelper;
class QNProcessWorker;

class QNProcessHelperSocketServerService : public QNService {
 public:
  // Name under which main registers the service and workers look it up.
  static constexpr const char* kName = "QNProcessHelperSocketServerService";
  // Pause after an accept that failed for another reason than a stop, so
  // that running out of descriptors does not spin the processor.
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};
  // How long StopServer waits for worker threads that ended by themselves to
  // finish their last steps.
  static constexpr std::chrono::seconds kWorkerEndWait{10};

  QNProcessHelperSocketServerService(std::string socketPath, std::shared_ptr<QNAbstractHelper> helper);
  ~QNProcessHelperSocketServerService() override;

  // The helper's own set-up.
  [[nodiscard]] bool InitHelper();
  // Opens the listening socket and runs the accept loop until a stop is
  // requested; returns at once when the socket cannot be set up.
  void StartServer();
  // Closes the listening socket, stops every worker and waits for every
  // worker thread to end.
  void StopServer();
  // Records a stop request (the first one wins) and wakes the accept loop.
  // Never blocks; callable from any thread.
  void RequestStop(int signalNumber);
  // The recorded stop signal, 0 while none was requested.
  int stop_signal() const { return stopSignal_.load(); }

  // Takes a worker out of the map; empty when it is not there (any more).
  std::shared_ptr<QNProcessWorker> RemoveWorker(int workerId);

  size_t WorkerCount();

 private:
  bool StopRequested() const { return stop_ || stopSignal_.load() != 0; }

  std::shared_ptr<QNAbstractHelper> helper_;
  std::string socketPath_;
  QNProcessHelperSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> stopSignal_{0};

  QNRecursiveMutex workerMutex_;
  std::map<int, std::shared_ptr<QNProcessWorker>> workers_ GUARDED_BY(workerMutex_);

  // Worker threads that have not yet finished, and the wait for them; also
  // wakes the pause after a failed accept when a stop comes.
  struct ThreadCount {
    QNMutex mutex;
    QNCondVar changed;
    int running GUARDED_BY(mutex) = 0;
  };
  std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();
};
