#pragma once
// QNTransportSettings: what the TLS transport and the message connections
// read from the settings, gathered in one value so that each socket, server
// and connection gets a copy (tests give temporary files, loopback and
// milliseconds; the daemon builds it from QNPreferences). Plain data; copies
// are independent.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::uint64_t kQNDefaultMaxFrameSize = 64ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kQNDefaultNetworkTimeout{30000};
inline constexpr std::chrono::milliseconds kQNDefaultTlsHandshakeTimeout{30000};
// Stack of each thread the daemon starts per connection, unless set (address
// space, not memory): lets a 32-bit NAS hold every connection the caps allow.
inline constexpr std::size_t kQNConnectionThreadStackSize = 256 * 1024;

struct QNTransportSettings {
  // PEM file with the certificate chain and the pass-phrase-protected private
  // key ("quarnel.pem" in the certificate folder).
  std::string certificate_path;
  // Pass phrase of that key: a secret, never logged.
  std::string certificate_password;
  // Lowest protocol version either role accepts (TLS1_2_VERSION, TLS1_3_VERSION...).
  int min_tls_version = TLS1_2_VERSION;
  // Outgoing connections verify the peer's chain against this file when set.
  std::string ca_file;
  // Address the listening server binds; empty for every interface.
  std::string bind_address;
  // Bound of the TLS handshake of an accepted connection.
  std::chrono::milliseconds handshake_timeout = kQNDefaultTlsHandshakeTimeout;
  // Outgoing connections: bound of connect and handshake, and of every wait
  // for data. Every send, in either role, gives up after this long without
  // progress.
  std::chrono::milliseconds io_timeout = kQNDefaultNetworkTimeout;
  // Largest client-protocol frame (header and payload) a connection buffers.
  std::uint64_t max_frame_size = kQNDefaultMaxFrameSize;

  // --- The client port against peers that have not yet signed anything ---
  // Largest frame a client may send before an upload of it was accepted:
  // every request (fixed-size or JSON) is a few KiB; only the chunks of an
  // accepted upload may reach max_frame_size.
  std::uint64_t max_request_size = 64 * 1024;
  // Bytes that the receive buffers of all client connections of the process
  // may hold beyond their first 2112 bytes: requests and accepted upload
  // chunks alike (an upload chunk larger than this is never received). One
  // frame of the largest size fits: the apps' 64 KiB to 1 MiB chunks leave
  // room for dozens of uploads at once, and a client whose chunks reach the
  // frame cap is still served.
  std::uint64_t request_buffer_budget = kQNDefaultMaxFrameSize;
  // From accept (handshake included) to the first complete request.
  std::chrono::milliseconds first_request_timeout{30000};
  // From the first byte of a request frame to its last.
  std::chrono::milliseconds frame_timeout{30000};
  // The longest silence while an accepted upload is under way (between and
  // within its frames).
  std::chrono::milliseconds upload_idle_timeout{60000};
  // An accepted upload must deliver at least this many bytes a second,
  // measured over each window of upload_rate_window; one that delivers less
  // is closed as idle, however steadily it trickles.
  std::uint64_t upload_min_rate = 1024;
  std::chrono::milliseconds upload_rate_window{60000};
  // Open client connections of the process, accepted and relayed, in all
  // and per peer address; further peers are turned away (see
  // QNClientAdmission).
  unsigned max_client_connections = 256;
  unsigned max_connections_per_address = 32;
  // Of those, connections that have not yet sent a request whose signature
  // verified: their own cap, below the total, and the count from which
  // further ones from a source that already holds one are dropped early.
  unsigned max_unsigned_connections = 128;
  unsigned unsigned_drop_start = 64;
  // Stack of each connection's read thread.
  std::size_t thread_stack_size = kQNConnectionThreadStackSize;
};

// TLS1_VERSION ... TLS1_3_VERSION for "1.0" ... "1.3"; 0 for another text.
int QNTlsVersionFromText(const std::string& text);
// The other way round; empty for a version without a text.
std::string QNTlsVersionText(int version);
