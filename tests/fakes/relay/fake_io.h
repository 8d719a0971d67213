#pragma once
// Byte helpers of the in-process stand-ins over the transport's QNSSLSocket.

#include <openssl/rand.h>

#include <cstdint>
#include <optional>
#include <string>

#include "net/tcp_ssl_socket.h"

namespace qn_fake {

// Exactly count bytes, or nothing when the connection ends first.
inline std::optional<std::string> ReadExactly(QNSSLSocket& socket, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const int read = socket.ReadData(bytes.data() + done, static_cast<unsigned>(count - done));
    if (read <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(read);
  }
  return bytes;
}

// Reads and drops everything until the connection ends.
inline void DrainUntilClosed(QNSSLSocket& socket) {
  char sink[4096];
  while (socket.ReadData(sink, sizeof(sink)) > 0) {
  }
}

inline bool WriteAll(QNSSLSocket& socket, const std::string& bytes) {
  return socket.WriteData(bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size());
}

inline std::string BigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

inline std::string RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count));
  return bytes;
}

}  // namespace qn_fake
