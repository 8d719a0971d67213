/*
 * Keeps the threads and weak references to the connections under one mutex. A thread marks itself
 * done as its last step, and the next Spawn or StopAll joins it.
 */
#include "fake_workers.h"

#include "net/tcp_ssl_socket.h"

namespace qn_fake {

bool Workers::Spawn(std::function<void()> work) {
  QNMutexLock lock(mutex_);
  if (stopping_) {
    return false;
  }
  ReapFinished();
  auto done = std::make_shared<bool>(false);
  std::thread thread([this, done, work = std::move(work)] {
    work();
    QNMutexLock finished(mutex_);
    *done = true;
  });
  workers_.push_back(Worker{std::move(thread), done});
  return true;
}

void Workers::ReapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      // Joining with the mutex held cannot deadlock: done was set under this mutex, so the thread
      // has already released it.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  sockets_.remove_if([](const std::weak_ptr<QNSSLSocket>& socket) { return socket.expired(); });
}

void Workers::Track(const std::shared_ptr<QNSSLSocket>& socket) {
  {
    QNMutexLock lock(mutex_);
    if (!stopping_) {
      sockets_.push_back(socket);
      return;
    }
  }
  socket->Close();
}

void Workers::StopAll() {
  std::list<Worker> workers;
  std::list<std::weak_ptr<QNSSLSocket>> sockets;
  {
    QNMutexLock lock(mutex_);
    stopping_ = true;
    // Swapped out so that the joins run without the mutex, which each ending thread needs to set
    // done.
    workers.swap(workers_);
    sockets.swap(sockets_);
  }
  for (const auto& weak : sockets) {
    if (auto socket = weak.lock()) {
      socket->Close();
    }
  }
  for (auto& worker : workers) {
    worker.thread.join();
  }
}

}  // namespace qn_fake
