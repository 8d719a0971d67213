#pragma once
// QNTCPRelayClientConnection: the server side of one client that reaches the
// server through a relay server. It is a QNTCPClientConnection (same
// dispatcher, same handlers, same framing as a directly accepted client) on
// an outgoing TLS socket to the relay server; the only difference is that
// the server speaks first, with the identification message that tells the
// relay server which waiting client this connection is for.
// Threads as in QNTCPConnection; start runs on the caller's thread while the
// socket's read thread already waits for the client's first request.

#include <memory>

#include "net/qn_tcp_client_connection.h"

class QNTCPRelayClientConnection : public QNTCPClientConnection {
 public:
  explicit QNTCPRelayClientConnection(std::shared_ptr<QNSSLSocket> socket,
                                      std::uint64_t maxFrameSize = kQNDefaultMaxFrameSize);

  // Sends the identification message; true when it was written.
  [[nodiscard]] bool start(const void* data, unsigned length);
};
