#pragma once
// QNRelayServerConnectionObserver: what a relay server connection reports to
// its owner (the connection manager). Every call comes from the connection's
// run thread. After the owner starts a connection, exactly one of
// relay_port_received, relay_port_failed, relay_server_connection_failed or
// relay_server_connection_dropped answers the allocate request, within the
// connection's bounds (connect and handshake, then the port wait); a
// connection that had an answer may still report that it dropped later.
// A callback must not wait for a thread that may be stopping the connection
// (stop joins the run thread), and must not stop or destroy the connection
// itself.

class QNRelayServerConnectionObserver {
 public:
  // The relay server granted this port (the first grant of the connection).
  virtual void relay_port_received(int port) = 0;
  // The relay server refused the port (messages 16 and 18).
  virtual void relay_port_failed() = 0;
  // The connection ended after it was made: the relay server closed it, a
  // read failed, or the allocate request went unanswered for the port wait.
  // Before a grant it means: no port.
  virtual void relay_server_connection_dropped() = 0;
  // Connecting to the relay server (TCP or TLS) failed.
  virtual void relay_server_connection_failed() = 0;

 protected:
  // Never deleted through this interface.
  ~QNRelayServerConnectionObserver() = default;
};
