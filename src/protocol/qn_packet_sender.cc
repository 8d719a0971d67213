#include "protocol/qn_packet_sender.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"

QNPacketSender::QNPacketSender(SendFunction send, std::size_t stackSize)
    : send_(std::move(send)), stack_size_(stackSize) {}

QNPacketSender::~QNPacketSender() { (void)Finish(); }

bool QNPacketSender::StartThread() {
  started_ = true;
  threaded_ = thread_.Start([this] { Run(); }, stack_size_);
  if (!threaded_) {
    QN_LOG_WARN("Unable to start a sender thread (" << ErrnoText(errno) << "); sending without overlap.");
  }
  return threaded_;
}

bool QNPacketSender::SendOne(const std::string& packet) noexcept {
  try {
    return send_(packet);
  } catch (const std::exception& error) {
    // Out of memory for the frame or its signature: the reply ends as after
    // a failed write, and nothing escapes the sender's thread.
    try {
      QN_LOG_ERROR("A reply packet could not be sent: " << error.what());
    } catch (const std::exception&) {
    }
    return false;
  }
}

bool QNPacketSender::SendHere(const std::string& packet) {
  {
    QNLockGuard lock(mutex_);
    if (failed_) {
      return false;
    }
  }
  const bool sent = SendOne(packet);
  QNLockGuard lock(mutex_);
  failed_ = !sent;
  return sent;
}

bool QNPacketSender::Post(std::string packet) {
  if (!started_) {
    (void)StartThread();
  }
  if (!threaded_) {
    return SendHere(packet);
  }
  QNMutexLock lock(mutex_);
  changed_.Wait(lock, [this]() REQUIRES(mutex_) { return failed_ || !waiting_; });
  if (failed_) {
    return false;
  }
  waiting_ = std::move(packet);
  changed_.SignalAll();
  return true;
}

bool QNPacketSender::Finish() {
  if (threaded_) {
    {
      QNMutexLock lock(mutex_);
      changed_.Wait(lock, [this]() REQUIRES(mutex_) { return failed_ || (!waiting_ && !sending_); });
      finishing_ = true;
      changed_.SignalAll();
    }
    thread_.Join();
    // A packet posted from now on goes out on the caller's thread.
    threaded_ = false;
  }
  QNLockGuard lock(mutex_);
  return !failed_;
}

void QNPacketSender::Run() {
  QNMutexLock lock(mutex_);
  for (;;) {
    changed_.Wait(lock, [this]() REQUIRES(mutex_) { return finishing_ || waiting_.has_value(); });
    if (!waiting_) {
      return;
    }
    std::string packet = std::move(*waiting_);
    waiting_.reset();
    sending_ = true;
    // The caller may post the next packet while this one goes out.
    changed_.SignalAll();
    lock.Unlock();
    const bool sent = SendOne(packet);
    lock.Lock();
    sending_ = false;
    failed_ = !sent;
    changed_.SignalAll();
    if (failed_) {
      // Nothing more goes out; the caller learns it at its next call.
      return;
    }
  }
}
