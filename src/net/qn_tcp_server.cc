#include "net/qn_tcp_server.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "net/qn_tcp_client_connection.h"

QNTCPServer::QNTCPServer(const QNTransportSettings& settings, const QNProtocolSettings& protocol)
    : QNSSLServer(settings), protocol_(protocol) {}

QNTCPServer::~QNTCPServer() {
  Stop();
  std::list<std::shared_ptr<QNTCPConnection>> open;
  {
    QNRecursiveLock lock(mutex_);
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
  std::size_t total = 0;
  std::size_t fromPeer = 0;
  {
    QNRecursiveLock lock(mutex_);
    total = connections_.size();
    fromPeer = static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [&peer](const auto& connection) { return connection->socket()->peer_address() == peer.s_addr; }));
  }
  const unsigned totalCap = settings().max_client_connections;
  const unsigned peerCap = settings().max_connections_per_address;
  if (total < totalCap && fromPeer < peerCap) {
    return true;
  }
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &peer, text, sizeof(text));
  if (total >= totalCap) {
    QN_LOG_WARN("Refusing a connection from " << QNLogText(text) << ": " << total
                                              << " client connections are open (limit " << totalCap << ").");
  } else {
    QN_LOG_WARN("Refusing a connection from " << QNLogText(text) << ": " << fromPeer
                                              << " connections from that address are open (limit " << peerCap << ").");
  }
  return false;
}

void QNTCPServer::OnSocketNotStarted(const std::shared_ptr<QNSSLSocket>& socket) {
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
