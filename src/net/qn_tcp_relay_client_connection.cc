/*
 * Adds one step to the client connection it derives from: start passes the caller's bytes to
 * SendData.
 */
#include "net/qn_tcp_relay_client_connection.h"

QNTCPRelayClientConnection::QNTCPRelayClientConnection(std::shared_ptr<QNSSLSocket> socket, std::uint64_t maxFrameSize)
    : QNTCPClientConnection(std::move(socket), maxFrameSize) {}

bool QNTCPRelayClientConnection::start(const void* data, unsigned length) { return SendData(data, length); }
