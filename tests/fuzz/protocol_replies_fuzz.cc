// Fuzz target (label "protocol": the outgoing side of the client protocol):
// any bytes as the replies another server sends to one of this server's
// requests, a ping (QNRequestPing) or a file download (QNRequestGetFile),
// cut into reads and fed through a real request connection's receive
// framing (prefix off, as the requests switch it) to the request's frame
// handler: ping replies, file details, file chunks, error frames and types
// nobody knows. The connection's end of stream then ends the exchange.
//
// Byte 0 chooses the request (bit 0: ping or download), the download's
// file name from a table (bits 1-3), and what is in the download folder
// before (bit 4: a file of that name, bit 5: a folder of that name); byte 1
// the size of the reads (0: all at once). The rest is the stream. A
// signature message (0xD2, length 22) behind a ping reply or a details
// reply whose HMAC is all zero bytes gets the HMAC the peer would have made
// for client type 1, so mutated sizes and texts still reach the handling
// behind the signature check; any other HMAC is taken as it is.
//
// No peer and no read thread: the request is never started (its closes
// reach no connection), the target plays the read thread's part on an
// unconnected socket, as the protocol target does. The download folder is
// made anew for every input.
//
// Checks: the request-finished callback runs exactly once; a ping succeeds
// exactly when the first reply is a complete ping reply whose signature
// message is the one a peer of this account makes; a download that
// succeeds stored, under the name asked for, exactly the chunk payloads
// that followed its details reply up to the announced size; and once the
// request is gone, the folder holds what it held before plus, after a
// success, the stored file: nothing partial is ever left.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../protocol/qn_test_client.h"
#include "../protocol/qn_test_services.h"
#include "common/qn_logger.h"
#include "fuzz_feed.h"
#include "net/qn_tcp_request_connection.h"
#include "protocol/qn_plain_name.h"
#include "protocol/qn_request_get_file.h"
#include "protocol/qn_request_ping.h"

namespace {

namespace fs = std::filesystem;
using qn_test::Bytes;

constexpr std::uint64_t kFrameCap = 64 * 1024;
constexpr std::uint8_t kPingReply = 0xC0;
constexpr std::uint8_t kDetails = 0xC4;
constexpr std::uint8_t kChunk = 0xC5;
constexpr std::uint8_t kError = 0xFF;
constexpr std::size_t kSignatureSize = 27;

void Check(bool condition) {
  if (!condition) std::abort();
}

const fs::path& Root() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/qn-replies-fuzz-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (folder == nullptr) std::abort();
    return fs::path(folder);
  }();
  return root;
}

bool InstallServices() {
  const fs::path root = Root();
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(Root(), ignored);
  });
  qn_test::InstallProtocolServices(root);
  return true;
}

std::uint64_t ReadBE64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

// The signature message a server of the account puts behind a reply.
Bytes PeerSignature(std::uint8_t type, std::uint32_t length, const std::vector<std::string>& fields,
                    const std::string& salt) {
  const std::string base = qn_test::SignatureBase(1, qn_test::kServerUuid, "", type, length, fields);
  return qn_test::SignatureMessage(1, qn_test::HmacSha1(base, qn_test::kTokenTolvane + salt));
}

// What the stream holds, walked frame by frame as the request's framing
// does, with the all-zero HMACs filled in on the way.
struct Model {
  bool ping_verified = false;  // the first frame: a complete ping reply, its signature the peer's
  bool details_verified = false;
  std::uint64_t announced = 0;
  bool complete = false;  // chunks reached the announced size after verified details
  Bytes content;          // their payloads
};

// Whether a signature message is behind the frame ending at end; fills an
// all-zero HMAC with the expected one. Returns whether it equals expected.
bool Signature(Bytes& stream, std::size_t end, const Bytes& expected) {
  if (stream.size() < end + kSignatureSize) return false;
  const std::uint8_t head[] = {0xD2, 0, 0, 0, 22};
  if (std::memcmp(stream.data() + end, head, sizeof(head)) != 0) return false;
  std::uint8_t* hmac = stream.data() + end + 7;
  if (std::all_of(hmac, hmac + 20, [](std::uint8_t b) { return b == 0; })) {
    std::copy(expected.begin() + 7, expected.end(), hmac);
  }
  return std::equal(expected.begin(), expected.end(), stream.begin() + static_cast<std::ptrdiff_t>(end));
}

Model Walk(Bytes& stream) {
  Model model;
  bool first = true;
  bool failed = false;
  for (std::size_t at = 0; at + 5 <= stream.size(); first = false) {
    const std::uint8_t type = stream[at];
    const std::uint32_t length = qn_test::ReadBE32(stream.data() + at + 1);
    if (type == kError) {
      failed = true;
      at += 6;
      continue;
    }
    if (5 + std::uint64_t{length} > kFrameCap || at + 5 + length > stream.size()) break;
    const std::size_t end = at + 5 + length;
    if (type == kPingReply) {
      const std::string text(stream.begin() + static_cast<std::ptrdiff_t>(at + 5),
                             stream.begin() + static_cast<std::ptrdiff_t>(end));
      const bool verified = Signature(stream, end, PeerSignature(kPingReply, length, {text}, ""));
      if (first) model.ping_verified = verified;
      at = end + kSignatureSize;
    } else if (type == kDetails) {
      if (length != 16) break;  // the request then takes every byte held
      const auto id = static_cast<std::int64_t>(ReadBE64(stream.data() + at + 5));
      const auto size = static_cast<std::int64_t>(ReadBE64(stream.data() + at + 13));
      const Bytes expected =
          PeerSignature(kDetails, 16, {std::to_string(id), std::to_string(size)}, qn_test::kDefaultSalt);
      const bool verified = Signature(stream, end, expected);
      if (first && verified) {
        model.details_verified = true;
        model.announced = static_cast<std::uint64_t>(size);
      } else {
        failed = true;
      }
      at = end + kSignatureSize;
    } else if (type == kChunk) {
      if (model.details_verified && !failed && !model.complete) {
        model.content.insert(model.content.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + 5),
                             stream.begin() + static_cast<std::ptrdiff_t>(end));
        model.complete = model.content.size() >= model.announced;
      }
      at = end;
    } else {
      break;
    }
  }
  return model;
}

class FuzzConnection : public QNTCPRequestConnection {
 public:
  using QNTCPRequestConnection::QNTCPRequestConnection;
  bool CloseConnection() override {
    closed = true;
    return QNTCPRequestConnection::CloseConnection();
  }
  bool closed = false;
};

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  return names;
}

Bytes FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names a transfer request may give the copy.
const std::string& NameFor(std::uint8_t choice) {
  static const std::string kNames[] = {
      "copy.bin", "..", ".", "a/b", "", std::string(255, 'n'), std::string(256, 'n'), "two words.txt"};
  return kNames[choice % 8];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;
  static const bool installed = InstallServices();
  if (!installed || size < 2) return 0;
  const bool download = (data[0] & 1) != 0;
  const std::string& name = NameFor(static_cast<std::uint8_t>(data[0] >> 1));
  const std::size_t piece = data[1] == 0 ? SIZE_MAX : data[1];
  Bytes stream(data + 2, data + size);
  const Model model = Walk(stream);

  const fs::path folder = Root() / "downloads";
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directory(folder);
  const bool plain = QNPlainName::Valid(name);
  if (plain && (data[0] & 0x10) != 0) std::ofstream(folder / name) << "there before";
  if (plain && (data[0] & 0x20) != 0) fs::create_directory(folder / name, error);
  const std::set<std::string> before = Entries(folder);

  std::unique_ptr<QNRequestBase> request;
  if (download) {
    auto getFile = std::make_unique<QNRequestGetFile>("127.0.0.1", 1, qn_test::kServerUuid);
    getFile->set_client_db_version(qn_test::kDbVersion);
    getFile->set_source_resource_id(7);
    getFile->set_file_name(name);
    getFile->set_folder_path(folder.string());
    request = std::move(getFile);
  } else {
    auto ping = std::make_unique<QNRequestPing>("127.0.0.1", 1, qn_test::kServerUuid);
    ping->set_client_db_version(qn_test::kDbVersion);
    request = std::move(ping);
  }
  int finished = 0;
  request->set_request_finished_callback([&finished] { ++finished; });

  QNTransportSettings settings;
  settings.max_frame_size = kFrameCap;
  auto socket = std::make_shared<QNSSLSocket>(settings);
  QNRequestBase* handler = request.get();
  auto connection = std::make_shared<FuzzConnection>(
      socket,
      [handler](QNMsgServerBase* frame, unsigned bytes, unsigned& consumed) {
        return handler->HandleReadData(frame, bytes, consumed);
      },
      kFrameCap);
  (void)connection->UseDbVersion(false);
  connection->set_on_terminate_callback(
      [handler](std::shared_ptr<QNTCPConnection> ended) { handler->on_connection_close(std::move(ended)); });

  qn_fuzz::FeedConnection(
      *socket, *connection, stream.data(), stream.size(), piece, [&] { return connection->closed; }, [] {});
  connection->OnDataRead(socket.get(), nullptr, 0);
  Check(finished == 1);

  const bool success = request->success();
  if (!download) {
    Check(success == model.ping_verified);
  } else if (success) {
    const auto* getFile = static_cast<QNRequestGetFile*>(request.get());
    Check(model.complete);
    Check(getFile->stored_path() == (folder / name).string());
    Check(FileBytes(folder / name) == model.content);
  }
  connection.reset();
  request.reset();
  std::set<std::string> expected = before;
  if (download && success) expected.insert(name);
  Check(Entries(folder) == expected);
  return 0;
}
