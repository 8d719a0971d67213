#include "helpers/qn_process_worker.h"

#include <cerrno>
#include <utility>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_service_registry.h"
#include "helpers/qn_abstract_helper.h"
#include "helpers/qn_process_socket_server.h"

QNProcessWorker::QNProcessWorker(std::shared_ptr<QNProcessHelperSocket> connection,
                                 std::shared_ptr<QNAbstractHelper> helper, int id)
    : connection_(std::move(connection)), helper_(std::move(helper)), id_(id) {}

bool QNProcessWorker::Start(std::function<void()> onThreadEnd) {
  // The thread holds the worker only inside RunLoop; afterwards the worker
  // may be gone, so onThreadEnd travels with the thread, not the worker.
  const bool started = thread_.Start([self = shared_from_this(), end = std::move(onThreadEnd)]() mutable {
    QNProcessWorker* worker = self.get();
    self.reset();
    worker->RunLoop();
    if (end) end();
  });
  if (!started) {
    const int error = errno;
    QN_LOG_ERROR("Cannot start worker thread " << id_ << ": " << ErrnoText(error));
  }
  return started;
}

void QNProcessWorker::Stop() {
  stop_ = true;
  connection_->Shutdown();
  // On its own thread (a stop from within a command) the thread is left to
  // the destructor, which joins it from another thread or detaches it.
  if (!thread_.IsCurrent()) thread_.Join();
  connection_->Close();
}

void QNProcessWorker::RunLoop() {
  // Whoever started the thread still holds the worker here: the server's
  // worker map, or the stop that took it out of the map and joins this thread.
  std::shared_ptr<unsigned char> data;
  while (connection_->IsValid() && !stop_) {
    data.reset();
    const int length = connection_->Receive(data);
    if (length < 0) continue;
    helper_->ProcessCommand(data, static_cast<unsigned>(length), connection_);
  }
  data.reset();

  // Keep the worker alive until this function returns; it is destroyed here,
  // on its own thread, when the map held the last pointer to it.
  std::shared_ptr<QNProcessWorker> self;
  if (auto server = QNServiceRegistry::RetriveService<QNProcessHelperSocketServerService>(
          QNProcessHelperSocketServerService::kName)) {
    self = server->RemoveWorker(id_);
  }
}
