#pragma once
// QNStackThread: one thread with a stack of a chosen size, for the threads
// the daemon starts per connection. std::thread gives every thread the
// process default (often 8 MiB of address space), so a few hundred idle
// connections exhaust a 32-bit NAS; and it reports a failed start with an
// exception. Here a start that the system refuses is a false result.
//
// Threads: the owner calls everything, one call at a time. Movable, so an
// owner can take the thread out from under its lock before joining it. A
// thread still joinable when the object goes is joined (detached when the
// object goes on that very thread).

#include <pthread.h>

#include <cstddef>
#include <functional>

// Stack of each thread the daemon starts per connection, unless set (address
// space, not memory): lets a 32-bit NAS hold every connection the caps allow.
inline constexpr std::size_t kQNConnectionThreadStackSize = 256 * 1024;

class QNStackThread {
 public:
  QNStackThread() = default;
  QNStackThread(QNStackThread&& other) noexcept;
  QNStackThread& operator=(QNStackThread&& other) noexcept;
  ~QNStackThread();

  // Runs body on a new thread with a stack of stackSize bytes (raised to the
  // system's minimum; 0 keeps the process default). False, with errno set
  // and body never run, when the system refuses the thread.
  [[nodiscard]] bool Start(std::function<void()> body, std::size_t stackSize);
  void Join();
  void Detach();
  bool Joinable() const { return started_; }

 private:
  static void* Run(void* body);
  void Release();

  pthread_t thread_{};
  bool started_ = false;
};
