#pragma once
// QNTCPClientConnection: the server side of one client connection (accepted
// or relayed). It owns the client's QNMessageDispatcher, which owns the
// connection's request handlers; destroying the connection destroys them
// after the read thread has ended. Its peer has signed nothing yet, so the
// client-port limits of the socket's settings apply (see QNTCPConnection).
// Threads as in QNTCPConnection.

#include <memory>

#include "net/qn_tcp_connection.h"
#include "protocol/qn_msg_dispatcher.h"

class QNTCPClientConnection : public QNTCPConnection {
 public:
  explicit QNTCPClientConnection(std::shared_ptr<QNSSLSocket> socket,
                                 std::uint64_t maxFrameSize = kQNDefaultMaxFrameSize,
                                 const QNProtocolSettings& protocol = QNProtocolSettings());
  ~QNTCPClientConnection() override;

  // Passes the buffered bytes to the dispatcher.
  bool HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

 private:
  QNMessageDispatcher dispatcher_;
};
