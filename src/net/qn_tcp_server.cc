/*
 * Turns accepted TLS sockets into client connections and lists them until their stream ends or
 * their start fails. For one peer, AdmitPeer leaves a ticket in admitted_ and OnNewSocket moves it
 * into the new connection. The list holds a reference to each connection, and the terminate
 * callback leads back to OnClientClose, which gives that reference up.
 */
#include "net/qn_tcp_server.h"

#include <algorithm>

#include "common/qn_logger.h"
#include "net/qn_tcp_client_connection.h"

QNTCPServer::QNTCPServer(const QNTransportSettings& settings, const QNProtocolSettings& protocol)
    : QNSSLServer(settings), protocol_(protocol) {}

QNTCPServer::~QNTCPServer() {
  // Comes first, so that no new connection is listed after the swap below.
  Stop();
  std::list<std::shared_ptr<QNTCPConnection>> open;
  {
    QNRecursiveLock lock(mutex_);
    // The list is emptied under the lock but closed outside it: a read thread reporting its end
    // needs this mutex in OnClientClose, and waiting for it while holding the mutex would
    // deadlock.
    open.swap(connections_);
  }
  // Each close waits for that connection's read thread, whose end-of-stream
  // report still finds this server whole (and the list empty).
  for (const auto& connection : open) {
    connection->CloseConnection();
  }
}

void QNTCPServer::OnNewSocket(std::shared_ptr<QNSSLSocket> socket) {
  auto connection = std::make_shared<QNTCPClientConnection>(std::move(socket), settings().max_frame_size, protocol_);
  connection->set_admission(std::move(admitted_));
  // The callback holds a plain pointer to the server, which is why the destructor waits for the
  // read threads.
  connection->set_on_terminate_callback(
      [this](std::shared_ptr<QNTCPConnection> ended) { OnClientClose(std::move(ended)); });
  QNRecursiveLock lock(mutex_);
  connections_.push_back(std::move(connection));
}

void QNTCPServer::OnClientClose(std::shared_ptr<QNTCPConnection> connection) {
  std::shared_ptr<QNTCPConnection> removed;
  {
    QNRecursiveLock lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (*it == connection) {
        removed = std::move(*it);
        connections_.erase(it);
        break;
      }
    }
  }
}

bool QNTCPServer::AdmitPeer(const in_addr& peer) {
  // Replaces the ticket of a connection that never reached OnNewSocket.
  admitted_ = QNClientAdmission::Process().AdmitAccepted(peer, QNClientAdmission::Caps::From(settings()));
  // Without a ticket the peer is refused.
  return admitted_ != nullptr;
}

void QNTCPServer::OnSocketNotStarted(const std::shared_ptr<QNSSLSocket>& socket) {
  admitted_.reset();
  // Declared before the lock and so destroyed after it: if this was the last reference, the
  // connection's destructor runs with the mutex released.
  std::shared_ptr<QNTCPConnection> removed;
  QNRecursiveLock lock(mutex_);
  const auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [&socket](const auto& connection) { return connection->socket() == socket; });
  if (found != connections_.end()) {
    removed = std::move(*found);
    connections_.erase(found);
  }
}

std::size_t QNTCPServer::connection_count() const {
  QNRecursiveLock lock(mutex_);
  return connections_.size();
}
