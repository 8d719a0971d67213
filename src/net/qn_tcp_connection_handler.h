#pragma once
// QNTCPConnectionHandler: a TLS client connection without a read thread of
// its own, for the dialogues with the relay services. Its owner connects it,
// writes to it and reads one message at a time on a thread of its own. The
// base frames messages as the relay agent does (a 4-byte big-endian length,
// then that many bytes, capped by the settings); a subclass speaking another
// format overrides messageLength. Bytes that arrive behind a complete
// message stay buffered for the next receiveData, so messages that share a
// TLS record are each handled.
//
// TLS is the transport's outgoing socket (QNSSLClient) used without its read
// thread: TLS_method with the minimum-version setting, the daemon's
// certificate and key, the peer verified when a CA file is configured, and
// one lock per connection around every TLS call, so one thread may write
// while another waits in a read. Connect, handshake and every send are
// bounded by the transport's io_timeout, every read by its caller's
// deadline; TCP keep-alive finds a peer that vanished without a word.
//
// Threads: start, receiveData and handleReceivedData run on the owner's
// thread; sendData may be called from any thread; close from any thread: it
// wakes a receiveData that is waiting and ends a connect or a handshake in
// progress at once, so an owner that stops never waits for a silent peer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "net/qn_transport_settings.h"

class QNSSLClient;

struct QNTCPConnectionHandlerSettings {
  // Certificate, key, minimum version, CA file; io_timeout bounds connect,
  // handshake and sends.
  QNTransportSettings transport;
  // TCP keep-alive: first probe after this much silence, then every
  // interval, given up after count unanswered probes.
  std::chrono::seconds keepalive_idle{10};
  std::chrono::seconds keepalive_interval{5};
  int keepalive_count = 3;
  // Largest message body the length-prefixed format accepts; a longer
  // announced length is refused before anything is allocated for it.
  std::uint32_t max_message_size = 64 * 1024;
};

class QNTCPConnectionHandler {
 public:
  enum class ReceiveResult {
    kMessage,   // one message was handed to handleReceivedData
    kClosed,    // the peer ended the connection, a read failed, or close was called
    kTimedOut,  // the deadline passed before a message was complete
    kMalformed  // the bytes cannot be a message of this format (logged)
  };
  using Clock = std::chrono::steady_clock;
  // A deadline that never passes.
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  QNTCPConnectionHandler(std::string host, int port, QNTCPConnectionHandlerSettings settings);
  QNTCPConnectionHandler(const QNTCPConnectionHandler&) = delete;
  QNTCPConnectionHandler& operator=(const QNTCPConnectionHandler&) = delete;
  // Closes the connection.
  virtual ~QNTCPConnectionHandler();

  // Resolves, connects, does the TLS handshake and sets keep-alive. False
  // after the failing step's log line; a handler is started once.
  [[nodiscard]] virtual bool start();
  // Sends the close notification and releases the connection; any thread,
  // any number of times. A closed handler does not start again.
  virtual void close();
  // Writes the whole range; false when the connection is gone or the write
  // failed (logged by the transport).
  [[nodiscard]] virtual bool sendData(const char* data, unsigned int length);
  // Reads until one message is complete, hands it to handleReceivedData and
  // keeps what followed it for the next call.
  [[nodiscard]] virtual ReceiveResult receiveData(Clock::time_point deadline);
  // One complete message as messageLength framed it (for the base: the
  // length prefix included). The bytes are valid only during the call.
  virtual void handleReceivedData(const char* data, unsigned int length);

  const std::string& host() const { return host_; }
  int port() const { return port_; }

 protected:
  static constexpr std::size_t kIncomplete = 0;
  static constexpr std::size_t kUnframeable = static_cast<std::size_t>(-1);

  // The length of the message at the start of the buffered bytes:
  // kIncomplete while more bytes are needed, kUnframeable (after a log line)
  // when they cannot start a message.
  virtual std::size_t messageLength(const std::string& buffered) const;

  const QNTCPConnectionHandlerSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<QNSSLClient> CurrentSocket() const EXCLUDES(mutex_);
  void SetKeepAlive(int fd) const;

  const std::string host_;
  const int port_;
  const QNTCPConnectionHandlerSettings settings_;

  mutable QNMutex mutex_;
  // Set once the handshake is done; none before start and after close.
  std::shared_ptr<QNSSLClient> socket_ GUARDED_BY(mutex_);
  // The socket start is connecting, until its handshake is done or failed.
  std::shared_ptr<QNSSLClient> connecting_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;

  // Bytes received and not yet handed on: the reading thread's alone.
  std::string buffer_;
};
