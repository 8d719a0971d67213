#pragma once
// Threads and connections of an in-process stand-in: every thread it starts
// and every TLS connection it serves, so that stopping the stand-in closes
// the connections (which wakes their readers) and joins the threads.
// Finished threads are joined whenever a new one starts, so a long benchmark
// does not pile them up. Thread-safe.

#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "common/qn_mutex.h"

class QNSSLSocket;

namespace qn_fake {

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { StopAll(); }

  // Runs work on a thread of its own; refused (false) once StopAll began.
  bool Spawn(std::function<void()> work);
  // Closed by StopAll (at once when it already ran).
  void Track(const std::shared_ptr<QNSSLSocket>& socket);
  // Closes every tracked connection and joins every thread; a work that
  // waits on something else must watch a stop flag of its own.
  void StopAll();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // under mutex_
  };
  void ReapFinished() REQUIRES(mutex_);

  QNMutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::list<Worker> workers_ GUARDED_BY(mutex_);
  std::list<std::weak_ptr<QNSSLSocket>> sockets_ GUARDED_BY(mutex_);
};

}  // namespace qn_fake
