/*
 * Passes incoming frames to the function stored in handler_.
 */
#include "net/qn_tcp_request_connection.h"

QNTCPRequestConnection::QNTCPRequestConnection(std::shared_ptr<QNSSLSocket> socket, FrameHandler handler,
                                               std::uint64_t maxFrameSize)
    : QNTCPConnection(std::move(socket), maxFrameSize), handler_(std::move(handler)) {}

// The read thread calls handler_, so it must end before that member is destroyed.
QNTCPRequestConnection::~QNTCPRequestConnection() { ShutdownSocket(); }

bool QNTCPRequestConnection::HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  // Without a handler a frame counts as incomplete and nothing is consumed.
  return handler_ ? handler_(frame, size, consumed) : false;
}
