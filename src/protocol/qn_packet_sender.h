#pragma once
// QNPacketSender: sends the packets of one long reply in the order given, on
// a thread of its own, so that the handler builds the next packet while the
// one before is signed, encrypted and written. A 100,000-row listing spends
// about a third of its time in that sending; overlapped, it no longer adds
// to the listing's time.
//
// At most one packet waits: Post blocks while one is already waiting, which
// bounds the memory to the packet being sent, the one waiting and the one
// being built. Once a packet fails to go out, nothing more is sent and
// Post and Finish say so. When the system refuses the thread, each packet is
// sent on the caller's thread, as a reply without overlap would be.
//
// Threads: one caller (the connection's read thread) calls Post and Finish;
// the send function runs on the sender's thread, one packet at a time. The
// destructor finishes: every posted packet has been sent, or has failed,
// before it returns.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_thread.h"

class QNPacketSender {
 public:
  // Sends one packet: false when it did not go out. An exception counts as
  // a failure.
  using SendFunction = std::function<bool(const std::string& packet)>;

  QNPacketSender(SendFunction send, std::size_t stackSize);
  QNPacketSender(const QNPacketSender&) = delete;
  QNPacketSender& operator=(const QNPacketSender&) = delete;
  ~QNPacketSender();

  // Queues the packet after those posted before; false (and the packet
  // dropped) once an earlier one failed, or this one when sent here.
  bool Post(std::string packet);
  // Waits until every posted packet has been sent and ends the thread:
  // false when one failed. Packets posted after it go out on the caller's
  // thread.
  bool Finish();

 private:
  bool StartThread();
  bool SendOne(const std::string& packet) noexcept;
  bool SendHere(const std::string& packet);
  void Run();

  const SendFunction send_;
  const std::size_t stack_size_;
  QNMutex mutex_;
  QNCondVar changed_;
  std::optional<std::string> waiting_ GUARDED_BY(mutex_);
  bool sending_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  bool finishing_ GUARDED_BY(mutex_) = false;
  // Set by the caller's thread alone: the thread is started at the first
  // Post (a one-packet reply is common) and ended by Finish.
  bool started_ = false;
  bool threaded_ = false;
  // Declared last: joined before the members its thread uses go.
  QNThread thread_;
};
