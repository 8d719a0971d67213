// Fuzz target: any bytes as the stream a client sends on a client-protocol
// connection, cut into reads of a size the first byte chooses (its low seven
// bits); the frames go through the connection's receive framing to its
// dispatcher and handlers.
//
// No peer and no read thread: the target plays the read thread's part,
// copying each piece into the buffer the connection armed and calling its
// data callback, as the socket does. Replies are taken by the connection's
// send, which drops them, so an upload goes on after its accepted reply;
// with the first byte's top bit set every send fails instead, as to a
// client that has gone. The settings, the account and the test tokens are
// installed once, so valid signatures of the seed corpus reach the
// handlers' whole road; so is a library whose folders lie in the
// target's own temporary folder (10 "lib", 11 "lib/sub", the file 12
// "lib/file.txt" and the virtual library 4), made anew for every input with
// a few files an upload meets: ".resume.bin" (10 bytes, resumed),
// ".big.bin" (100 bytes, larger than an upload of "big.bin" announces) and
// "taken.jpg". A download manager is registered and stopped, so a transfer
// request is read whole and refused without starting a copy.
//
// Checks: the buffer never grows far beyond the frame cap, a closed
// connection is never fed again, the end of the stream is reported once, no
// read is armed past the buffer, and every reply is sent as one whole frame
// or signature message.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../protocol/qn_test_services.h"
#include "common/qn_encoding.h"
#include "common/qn_logger.h"
#include "fuzz_feed.h"
#include "fuzz_library.h"
#include "net/qn_tcp_client_connection.h"
#include "protocol/qn_download_manager.h"

namespace {

constexpr std::uint64_t kFrameCap = 64 * 1024;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::filesystem::path& Root() {
  static std::filesystem::path root;
  return root;
}

std::filesystem::path LibraryFolder() { return Root() / "lib"; }

// The tokens, uuid and account of the seed corpus (tests/protocol's values).
bool InstallServices() {
  char pattern[] = "/tmp/qn-protocol-fuzz-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (folder == nullptr) return false;
  Root() = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Root(), ignored);
  });
  qn_test::InstallProtocolServices(Root());
  // Only the presence of a connection manager counts: it puts the uuid into
  // signature bases.
  QNServiceRegistry::RegisterService(kQNConnectionManagerServiceName, std::make_shared<QNService>());
  auto downloads = std::make_shared<QNDownloadManager>();
  downloads->Stop();
  QNServiceRegistry::RegisterService(kQNDownloadManagerServiceName, downloads);
  const std::string lib = LibraryFolder().string();
  return qn_fuzz::InstallLibrary(Root(),
                                 "INSERT INTO t_resources (id, parentId, path, type, libType) VALUES "
                                 "(4, 1, 'Music', 'l', 8), (10, 1, '" +
                                     lib + "', 'd', 15), (11, 10, '" + lib + "/sub', 'd', 15), (12, 10, '" + lib +
                                     "/file.txt', 'f', 1);");
}

void ResetLibraryFolder() {
  const std::filesystem::path lib = LibraryFolder();
  std::error_code ignored;
  std::filesystem::remove_all(lib, ignored);
  std::filesystem::create_directories(lib / "sub", ignored);
  std::ofstream(lib / "file.txt") << "a file";
  std::ofstream(lib / ".resume.bin") << std::string(10, 'r');
  std::ofstream(lib / ".big.bin") << std::string(100, 'b');
  std::ofstream(lib / "taken.jpg") << "taken";
}

class FuzzConnection : public QNTCPClientConnection {
 public:
  using QNTCPClientConnection::QNTCPClientConnection;
  bool CloseConnection() override {
    closed = true;
    return QNTCPClientConnection::CloseConnection();
  }
  // Every reply leaves in one piece: one frame, its length counting its
  // payload, or one signature message.
  bool SendData(const void* data, unsigned len) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Check(len >= 5 && 5 + std::uint64_t{intFromByteArray(bytes + 1)} == len);
    return sends_succeed;
  }
  bool closed = false;
  bool sends_succeed = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;
  static const bool installed = InstallServices();
  if (!installed || size == 0) return 0;
  ResetLibraryFolder();

  QNTransportSettings settings;
  settings.max_frame_size = kFrameCap;
  auto socket = std::make_shared<QNSSLSocket>(settings);
  auto connection = std::make_shared<FuzzConnection>(socket, kFrameCap);
  int ends = 0;
  connection->set_on_terminate_callback([&ends](std::shared_ptr<QNTCPConnection>) { ++ends; });

  // Low seven bits: 0, everything in reads as large as the buffer allows;
  // else pieces of 1 to 127 bytes. Top bit: every reply fails to send, as
  // to a client that has gone.
  const std::size_t piece = (data[0] & 0x7F) == 0 ? SIZE_MAX : (data[0] & 0x7F);
  connection->sends_succeed = (data[0] & 0x80) == 0;
  qn_fuzz::FeedConnection(
      *socket, *connection, data + 1, size - 1, piece, [&] { return connection->closed; },
      [&] { Check(connection->buffer_capacity() <= 4 * kFrameCap); });
  connection->OnDataRead(socket.get(), nullptr, 0);
  connection->OnDataRead(socket.get(), nullptr, 0);
  Check(ends == 1);
  return 0;
}
