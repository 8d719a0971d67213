// Fuzz target: any bytes as the stream a helper's serving socket reads from,
// each received frame then read as a JSON request (the helper's road).
//
// The bytes are written into one end of a socket pair, that end is closed,
// and the other end receives frames until it fails. Checks: a frame never
// exceeds the request cap, a failure always leaves the socket closed, and
// reading stops (an orderly close or a cap ends it).

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/json_parser.h"
#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Socket pair buffers take a few hundred KiB; larger inputs would block the
// single-threaded writer and add nothing the cap does not already cover.
constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;
  if (size > kMaxInput) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::send(pair[1], data + written, size - written, MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(pair[1]);

  QNProcessHelperSocket socket("fuzz");
  socket.set_m_sock(pair[0]);
  socket.set_max_frame_length(QNProcessHelperSocket::kQNMaxRequestFrameLength);
  socket.set_transfer_timeout(std::chrono::milliseconds::zero());
  for (;;) {
    std::shared_ptr<unsigned char> frame;
    const int length = socket.Receive(frame);
    Check(length <= static_cast<int>(QNProcessHelperSocket::kQNMaxRequestFrameLength));
    if (length < 0) {
      Check(!socket.IsValid() && !frame);
      break;
    }
    if (length > 0) {
      Check(frame != nullptr);
      JSON::JSONParser parser;
      const int result = parser.parse(reinterpret_cast<const char*>(frame.get()), static_cast<unsigned>(length));
      Check(result == JSON::JSONParser::kParseOk || result == JSON::JSONParser::kParseInvalidJson);
    }
    if (!socket.IsValid()) break;  // closed inside a payload
  }
  return 0;
}
