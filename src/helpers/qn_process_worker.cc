#include "helpers/qn_process_worker.h"

#include <utility>

#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_service_registry.h"
#include "helpers/qn_abstract_helper.h"
#include "helpers/qn_process_socket_server.h"

QNProcessWorker::QNProcessWorker(std::shared_ptr<QNProcessHelperSocket> connection,
                                 std::shared_ptr<QNAbstractHelper> helper, int id)
    : connection_(std::move(connection)), helper_(std::move(helper)), id_(id) {}

QNProcessWorker::~QNProcessWorker() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last holder was the worker's own thread: it is about to end and
    // cannot join itself.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void QNProcessWorker::Start(std::function<void()> onThreadEnd) {
  // The thread holds the worker only inside RunLoop; afterwards the worker
  // may be gone, so onThreadEnd travels with the thread, not the worker.
  thread_ = std::thread([self = shared_from_this(), end = std::move(onThreadEnd)]() mutable {
    QNProcessWorker* worker = self.get();
    self.reset();
    worker->RunLoop();
    if (end) end();
  });
}

void QNProcessWorker::Stop() {
  stop_ = true;
  connection_->Shutdown();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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
