/*
 * Opens a TLS client socket, writes to it and cuts the bytes it reads into messages. start keeps
 * the socket in connecting_ while it connects and moves it to socket_ once that succeeded;
 * sendData and receiveData then work on their own reference from CurrentSocket. The mutex guards
 * only the pointers and flags and is not held across a connect, read or write, so close can step
 * in during each of them. receiveData alternates between asking messageLength about buffer_ and
 * reading more into it.
 */
#include "net/qn_tcp_connection_handler.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/qn_encoding.h"
#include "common/qn_logger.h"
#include "net/tcp_ssl_socket.h"

namespace {

// Bytes asked of one TLS read; the relay messages are a few bytes, the
// agent's a few hundred.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kLengthPrefix = 4;

bool SetOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

}  // namespace

QNTCPConnectionHandler::QNTCPConnectionHandler(std::string host, int port, QNTCPConnectionHandlerSettings settings)
    : host_(std::move(host)), port_(port), settings_(std::move(settings)) {}

// An override in a subclass is out of reach by now; the qualified name states that this class's
// close is the one that runs.
QNTCPConnectionHandler::~QNTCPConnectionHandler() { QNTCPConnectionHandler::close(); }

bool QNTCPConnectionHandler::start() {
  auto socket = std::make_shared<QNSSLClient>(settings_.transport);
  {
    QNMutexLock lock(mutex_);
    if (started_) {
      QN_LOG_ERROR("(QNTCPConnectionHandler): a connection handler is started once.");
      return false;
    }
    // Set before the connect, so a start that fails uses up the handler too.
    started_ = true;
    if (closed_) {
      return false;  // closed before it began: nothing to connect
    }
    connecting_ = socket;
  }
  // Runs without the mutex, because close needs it to reach connecting_ and interrupt the call.
  bool opened = socket->Open(host_, port_);
  {
    QNMutexLock lock(mutex_);
    connecting_.reset();
    // close may have run after Open succeeded but before this lock; the socket is then not
    // published and start fails.
    if (opened && !closed_) {
      socket_ = socket;
    } else {
      opened = false;
    }
  }
  if (!opened) {
    socket->Close();
    return false;
  }
  SetKeepAlive(socket->descriptor());
  return true;
}

// Each option is tried on its own, and a failure is logged without failing start. With the default
// settings a silent peer is given up after about 10 + 3 * 5 = 25 seconds.
void QNTCPConnectionHandler::SetKeepAlive(int fd) const {
  if (!SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) {
    QN_LOG_ERROR("(QNTCPConnectionHandler): Could not set setsockopt SO_KEEPALIVE.");
  }
  if (!SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, settings_.keepalive_count)) {
    QN_LOG_ERROR("(QNTCPConnectionHandler): Could not set setsockopt TCP_KEEPCNT.");
  }
  if (!SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings_.keepalive_idle.count()))) {
    QN_LOG_ERROR("(QNTCPConnectionHandler): Could not set setsockopt TCP_KEEPIDLE.");
  }
  if (!SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings_.keepalive_interval.count()))) {
    QN_LOG_ERROR("(QNTCPConnectionHandler): Could not set setsockopt TCP_KEEPINTVL.");
  }
}

void QNTCPConnectionHandler::close() {
  std::shared_ptr<QNSSLClient> socket;
  {
    QNMutexLock lock(mutex_);
    closed_ = true;
    // Moving the pointer out leaves nothing for a second close to shut down.
    socket = std::move(socket_);
    if (connecting_) {
      // Ends the connect or handshake under way at once; start sees closed_
      // once Open has returned, and closes the socket.
      connecting_->Interrupt();
    }
  }
  if (socket) {
    // Wakes a reader waiting on it; the reader's own reference keeps the
    // object until it has left.
    socket->Close();
  }
}

std::shared_ptr<QNSSLClient> QNTCPConnectionHandler::CurrentSocket() const {
  QNMutexLock lock(mutex_);
  return socket_;
}

bool QNTCPConnectionHandler::sendData(const char* data, unsigned int length) {
  const auto socket = CurrentSocket();
  if (!socket) {
    QN_LOG_ERROR("SSL write error: not connected");
    return false;
  }
  // A write that fell short counts as failed, just like an error.
  return socket->WriteData(data, length) == static_cast<int>(length);
}

void QNTCPConnectionHandler::handleReceivedData(const char* /*data*/, unsigned int /*length*/) {}

std::size_t QNTCPConnectionHandler::messageLength(const std::string& buffered) const {
  if (buffered.size() < kLengthPrefix) {
    return kIncomplete;
  }
  const std::uint32_t announced = intFromByteArray(buffered.data());
  if (announced > settings_.max_message_size) {
    QN_LOG_ERROR("(TCPCH): message of " << announced << " bytes exceeds the limit of " << settings_.max_message_size
                                        << " bytes");
    return kUnframeable;
  }
  // An announced length of 5 gives a total of 9: with 7 bytes buffered the message is incomplete,
  // with 12 the result is 9 and 3 bytes stay behind. An empty body gives 4, which cannot be
  // mistaken for kIncomplete.
  const std::size_t total = kLengthPrefix + announced;
  return buffered.size() >= total ? total : kIncomplete;
}

QNTCPConnectionHandler::ReceiveResult QNTCPConnectionHandler::receiveData(Clock::time_point deadline) {
  for (;;) {
    // The buffer is looked at before the socket, so a message that arrived whole is still
    // delivered after the connection has closed.
    const std::size_t length = messageLength(buffer_);
    if (length == kUnframeable) {
      // Without a valid length the next message's start is unknown, so everything buffered is
      // dropped.
      buffer_.clear();
      return ReceiveResult::kMalformed;
    }
    if (length != kIncomplete) {
      handleReceivedData(buffer_.data(), static_cast<unsigned int>(length));
      buffer_.erase(0, length);
      return ReceiveResult::kMessage;
    }
    const auto socket = CurrentSocket();
    if (!socket || !socket->IsActive()) {
      return ReceiveResult::kClosed;
    }
    auto wait = std::chrono::milliseconds(-1);
    if (deadline != kNoDeadline) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast drops fractions, so less than a millisecond left counts as timed out. Returning
      // here also keeps a negative remainder from being taken for the -1 of no deadline.
      if (wait.count() <= 0) {
        return ReceiveResult::kTimedOut;
      }
    }
    const std::size_t held = buffer_.size();
    buffer_.resize(held + kReadChunk);
    const int count = socket->ReadData(buffer_.data() + held, kReadChunk, wait);
    // Trims the buffer to what arrived: 100 bytes held and 50 read leave 150, a failed read leaves
    // the 100. A partial message thus survives a timeout and is completed by a later call.
    buffer_.resize(held + static_cast<std::size_t>(std::max(count, 0)));
    if (count <= 0) {
      // A read that only timed out leaves the socket active.
      return socket->IsActive() ? ReceiveResult::kTimedOut : ReceiveResult::kClosed;
    }
  }
}
