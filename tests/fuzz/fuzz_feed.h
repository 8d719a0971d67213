#pragma once
// The read thread's part for fuzz targets that drive a message connection
// built on an unconnected socket: the bytes are copied, in reads of at most
// piece bytes, into the buffer the connection armed, and its data callback
// is called, as the socket's read thread does. Header-only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/qn_tcp_connection.h"

namespace qn_fuzz {

// Feeds until the bytes are used up or closed() is true (a closed
// connection is fed no more); after each read, afterRead() runs the
// caller's checks. A read is never armed past the connection's buffer.
template <typename Closed, typename AfterRead>
void FeedConnection(QNSSLSocket& socket, QNTCPConnection& connection, const std::uint8_t* data, std::size_t size,
                    std::size_t piece, Closed closed, AfterRead afterRead) {
  for (std::size_t at = 0; at < size && !closed();) {
    void* buffer = socket.read_buffer();
    const unsigned room = socket.read_length();
    if (buffer == nullptr || room == 0) std::abort();
    const std::size_t n = std::min({piece, static_cast<std::size_t>(room), size - at});
    std::memcpy(buffer, data + at, n);
    socket.AsyncReadTo(nullptr, 0);  // the read thread clears it before the callback
    connection.OnDataRead(&socket, buffer, static_cast<unsigned>(n));
    at += n;
    afterRead();
  }
}

}  // namespace qn_fuzz
