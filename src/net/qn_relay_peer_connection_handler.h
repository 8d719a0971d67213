#pragma once
// QNRelayPeerConnectionHandler: one client announced by a relay server. It
// opens a second TLS connection to that relay server, sends the
// identification message (type 5 followed by the bytes the announcement
// carried), and from then on the connection serves the client protocol like
// a directly accepted client (QNTCPRelayClientConnection), while the relay
// server carries the bytes between the client and it.
//
// The client holds its admission ticket (QNClientAdmission) from the
// announcement on: relayed clients count against the caps of accepted ones.
// A client that cannot be set up (a refused thread, no memory) fails its
// start; nothing escapes.
//
// Owned by the relay server connection's client list. The destructor does
// not close the connection: stop does, and waits for its read thread, whose
// end of stream then calls the on-terminate callback (unless stop runs on
// that thread).
// Threads: start and stop on the relay server connection's run thread;
// client_connection from any thread (the clients' read threads compare it).

#include <memory>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "net/qn_client_admission.h"
#include "net/qn_tcp_connection.h"
#include "net/qn_transport_settings.h"

class QNTCPRelayClientConnection;

class QNRelayPeerConnectionHandler {
 public:
  static constexpr unsigned char kIdentificationType = 5;

  // The ticket goes to the connection at start; without one the client is
  // not counted.
  QNRelayPeerConnectionHandler(std::string relayHost, int relayPort, const char* token, unsigned tokenLength,
                               QNTransportSettings settings,
                               std::shared_ptr<QNClientAdmission::Ticket> admission = nullptr);
  QNRelayPeerConnectionHandler(const QNRelayPeerConnectionHandler&) = delete;
  QNRelayPeerConnectionHandler& operator=(const QNRelayPeerConnectionHandler&) = delete;
  virtual ~QNRelayPeerConnectionHandler();

  // Set before start; handed to the connection.
  void set_on_terminate_callback(QNTCPConnection::TerminateCallback callback);
  // Connects to the relay server and sends the identification message; true
  // when it was written. Once a connection exists a further call opens
  // nothing and is true.
  [[nodiscard]] bool start();
  // Closes the connection and waits for its read thread.
  void stop();

  std::shared_ptr<QNTCPRelayClientConnection> client_connection() const EXCLUDES(mutex_);

 private:
  const std::string relay_host_;
  const int relay_port_;
  const QNTransportSettings settings_;
  const std::vector<unsigned char> identification_;
  QNTCPConnection::TerminateCallback on_terminate_;
  std::shared_ptr<QNClientAdmission::Ticket> admission_;

  mutable QNMutex mutex_;
  std::shared_ptr<QNTCPRelayClientConnection> connection_ GUARDED_BY(mutex_);
};
