#pragma once
// Serves one accepted connection of a helper program on a thread of its own:
// reads a request frame, hands it to the helper, which writes the reply, and
// only then reads the next frame, so replies come in request order.
//
// Owns its thread and shares the connection and the helper. The accept loop
// creates and starts it; it ends when the peer closes the connection, a
// receive fails, or Stop is called (from the main thread during the stop).
// A worker that ends by itself removes itself from the server's worker map
// and may then be destroyed on its own thread: its thread object is detached
// in that case, never joined from itself. The thread calls `onThreadEnd` as
// its very last step, after the worker may already be gone, so the server can
// wait for every worker thread, detached ones included.

#include <atomic>
#include <functional>
#include <memory>

#include "common/qn_thread.h"

class QNAbstractHelper;
class QNProcessHelperSocket;

class QNProcessWorker : public std::enable_shared_from_this<QNProcessWorker> {
 public:
  QNProcessWorker(std::shared_ptr<QNProcessHelperSocket> connection, std::shared_ptr<QNAbstractHelper> helper, int id);
  QNProcessWorker(const QNProcessWorker&) = delete;
  QNProcessWorker& operator=(const QNProcessWorker&) = delete;
  // The thread member joins a thread that still runs, or detaches it when
  // the worker is destroyed on it.
  ~QNProcessWorker() = default;

  // Starts the thread on RunLoop. onThreadEnd (may be empty) runs on that
  // thread once it has left RunLoop and let go of the worker. False (with an
  // ERROR line, onThreadEnd never run) when the system refuses the thread.
  [[nodiscard]] bool Start(std::function<void()> onThreadEnd = {});
  // Sets the stop flag, shuts the connection down so that a blocked receive
  // returns, joins the thread (unless called on it) and closes the connection.
  void Stop();

  int id() const { return id_; }

 private:
  void RunLoop();

  std::shared_ptr<QNProcessHelperSocket> connection_;
  std::shared_ptr<QNAbstractHelper> helper_;
  std::atomic<bool> stop_{false};
  int id_;
  QNThread thread_;
};
