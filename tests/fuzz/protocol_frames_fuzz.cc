// Fuzz target: any bytes as the stream a client sends on a client-protocol
// connection, cut into reads of a size the first byte chooses; the frames go
// through the connection's receive framing to its dispatcher and handlers.
//
// No peer and no read thread: the target plays the read thread's part,
// copying each piece into the buffer the connection armed and calling its
// data callback, as the socket does. Replies go to an unconnected socket and
// fail, as they do for a client that has gone. The settings, the account and
// the test tokens are installed once, so valid signatures of the seed corpus
// reach the handlers' whole road.
//
// Checks: the buffer never grows far beyond the frame cap, a closed
// connection is never fed again, the end of the stream is reported once, and
// no read is armed past the buffer.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "../protocol/qn_test_services.h"
#include "common/qn_logger.h"
#include "net/qn_tcp_client_connection.h"

namespace {

constexpr std::uint64_t kFrameCap = 64 * 1024;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The tokens, uuid and account of the seed corpus (tests/protocol's values).
bool InstallServices() {
  char pattern[] = "/tmp/qn-protocol-fuzz-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (folder == nullptr) return false;
  static const std::filesystem::path root = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  qn_test::InstallProtocolServices(root);
  // Only the presence of a connection manager counts: it puts the uuid into
  // signature bases.
  QNServiceRegistry::RegisterService(kQNConnectionManagerServiceName, std::make_shared<QNService>());
  return true;
}

class FuzzConnection : public QNTCPClientConnection {
 public:
  using QNTCPClientConnection::QNTCPClientConnection;
  bool CloseConnection() override {
    closed = true;
    return QNTCPClientConnection::CloseConnection();
  }
  bool closed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;
  static const bool installed = InstallServices();
  if (!installed || size == 0) return 0;

  QNTransportSettings settings;
  settings.max_frame_size = kFrameCap;
  auto socket = std::make_shared<QNSSLSocket>(settings);
  auto connection = std::make_shared<FuzzConnection>(socket, kFrameCap);
  int ends = 0;
  connection->set_on_terminate_callback([&ends](std::shared_ptr<QNTCPConnection>) { ++ends; });

  // 0: everything in reads as large as the buffer allows; else pieces of 1 to 255 bytes.
  const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  std::size_t at = 1;
  while (at < size && !connection->closed) {
    void* buffer = socket->read_buffer();
    const unsigned room = socket->read_length();
    Check(buffer != nullptr && room > 0);
    const std::size_t n = std::min({piece, static_cast<std::size_t>(room), size - at});
    std::memcpy(buffer, data + at, n);
    socket->AsyncReadTo(nullptr, 0);  // the read thread clears it before the callback
    connection->OnDataRead(socket.get(), buffer, static_cast<unsigned>(n));
    at += n;
    Check(connection->buffer_capacity() <= 4 * kFrameCap);
  }
  connection->OnDataRead(socket.get(), nullptr, 0);
  connection->OnDataRead(socket.get(), nullptr, 0);
  Check(ends == 1);
  return 0;
}
