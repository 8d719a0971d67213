#pragma once
// QNTCPServer: the client-protocol TLS server. Every accepted TLS socket
// becomes one QNTCPClientConnection (with its own dispatcher), kept in the
// connection list until the connection reports the end of its stream.
//
// The client port is bounded by the process's admission ledger
// (QNClientAdmission), which relayed clients share: a peer beyond its caps
// is turned away at accept with one log line, before any TLS or thread is
// spent on it, and each accepted connection holds its ticket.
//
// Threads: OnNewSocket, AdmitPeer and OnSocketNotStarted run on the accept
// thread, OnClientClose on the read thread of the connection that ended; all
// hold the recursive mutex only around the list. Stop leaves open connections running. The destructor
// stops the server, then closes every listed connection and waits for its
// read thread, so no read thread outlives the server it reports to.

#include <list>
#include <memory>

#include "common/qn_mutex.h"
#include "net/qn_client_admission.h"
#include "net/qn_tcp_connection.h"
#include "net/tcp_ssl_socket.h"
#include "protocol/qn_protocol_settings.h"

class QNTCPServer : public QNSSLServer {
 public:
  // Every accepted connection gets the transport's frame cap and a copy of
  // the protocol settings.
  explicit QNTCPServer(const QNTransportSettings& settings, const QNProtocolSettings& protocol = QNProtocolSettings());
  ~QNTCPServer() override;

  void OnNewSocket(std::shared_ptr<QNSSLSocket> socket) override;
  void OnClientClose(std::shared_ptr<QNTCPConnection> connection);

  std::size_t connection_count() const;

 protected:
  bool AdmitPeer(const in_addr& peer) override;
  void OnSocketNotStarted(const std::shared_ptr<QNSSLSocket>& socket) override;

 private:
  const QNProtocolSettings protocol_;
  mutable QNRecursiveMutex mutex_;
  std::list<std::shared_ptr<QNTCPConnection>> connections_ GUARDED_BY(mutex_);
  // The accept thread's own: from AdmitPeer to OnNewSocket of one peer.
  std::shared_ptr<QNClientAdmission::Ticket> admitted_;
};
