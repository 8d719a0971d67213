/*
 * Connects a client's socket to its message dispatcher, with the input limits for clients switched
 * on.
 */
#include "net/qn_tcp_client_connection.h"

QNTCPClientConnection::QNTCPClientConnection(std::shared_ptr<QNSSLSocket> socket, std::uint64_t maxFrameSize,
                                             const QNProtocolSettings& protocol)
    : QNTCPConnection(std::move(socket), maxFrameSize), dispatcher_(this, protocol) {
  GuardClientInput();
}

// Closes the socket here because dispatcher_ is destroyed before the base destructor runs.
QNTCPClientConnection::~QNTCPClientConnection() { ShutdownSocket(); }

bool QNTCPClientConnection::HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return dispatcher_.ProcessMsg(frame, size, consumed);
}
