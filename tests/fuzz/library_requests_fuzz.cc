// Fuzz target (label "library": the library read side of the client
// protocol): any bytes as the payload of one of the library requests (get
// resources, get file, mark favourite, get thumbnail), framed with the right
// library version and signed with a valid signature of the test tokens, so
// the bytes reach each handler's whole road: JSON reading, key checks,
// library look-ups and listings over a real library file. Byte 0 picks the
// request, byte 1 how it is cut into the handler's buffer; the rest is the
// payload. Replies are counted, not sent anywhere.
//
// Checks: a handler never reports a complete request with 0 bytes or more
// bytes than it was given, answers a complete request exactly once (with
// replies or a close), and never asks for more bytes than the request holds.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../protocol/qn_test_client.h"
#include "../protocol/qn_test_services.h"
#include "common/qn_logger.h"
#include "fuzz_library.h"
#include "protocol/qn_handle_get_file.h"
#include "protocol/qn_handle_get_resources.h"
#include "protocol/qn_handle_get_thumbnail.h"
#include "protocol/qn_handle_mark_favorite.h"
#include "protocol/qn_protocol_settings.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Settings with an unreachable loopback cloud (a key check fails at once),
// the account, and a library with a few rows.
bool InstallServices() {
  char pattern[] = "/tmp/qn-library-fuzz-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (folder == nullptr) return false;
  static const std::filesystem::path root = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  qn_test::InstallProtocolServices(root, "CwsURL=http://127.0.0.1:1\nCwsConnectTimeoutMs=200\n");
  QNHandleGetFile::set_daemon_online_function(+[] { return true; });
  return qn_fuzz::InstallLibrary(
      root,
      "INSERT INTO t_resources (id, parentId, path, type, libType) VALUES (1, 0, '/', 'd', 15), "
      "(2, 1, '/tmp', 'd', 15), (3, 2, '/tmp/x_%.jpg', 'f', 2), (4, 1, 'Music', 'l', 8);");
}

std::unique_ptr<QNHandleAbstract> MakeHandler(std::uint8_t type) {
  switch (type) {
    case 0xC1:
      return QNHandleGetResources::QNHandleGetResourcesCreator().new_inst();
    case 0xC3:
      return QNHandleGetFile::QNHandleGetFileCreator().new_inst();
    case 0xCC:
      return QNHandleMarkFavorite::QNHandleMarkFavoriteCreator().new_inst();
    default:
      return QNHandleGetThumbnail::QNHandleGetThumbnailCreator().new_inst();
  }
}

// The signature base fields of a request with this payload, as a client
// builds them (JSON: the text; fixed requests: their decimal fields).
std::vector<std::string> Fields(std::uint8_t type, const qn_test::Bytes& payload) {
  const auto be = [&](std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value << 8 | payload[at + i];
    return value;
  };
  if (type == 0xC1 || type == 0xCC) return {std::string(payload.begin(), payload.end())};
  std::vector<std::string> fields;
  if (type == 0xC3 && payload.size() >= 16) {
    fields = {std::to_string(static_cast<std::int64_t>(be(0, 8))), std::to_string(static_cast<std::int64_t>(be(8, 8)))};
    if (payload.size() > 16)
      fields.emplace_back(payload.begin() + 16, payload.begin() + std::min<std::size_t>(48, payload.size()));
  }
  if (type == 0xCD && payload.size() >= 17) {
    fields = {std::to_string(static_cast<std::int64_t>(be(0, 8))), std::to_string(be(8, 4)), std::to_string(be(12, 4)),
              std::to_string(payload[16])};
    if (payload.size() > 17)
      fields.emplace_back(payload.begin() + 17, payload.begin() + std::min<std::size_t>(49, payload.size()));
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;
  static const bool installed = InstallServices();
  if (!installed || size < 2) return 0;
  static const std::uint8_t kTypes[] = {0xC1, 0xC3, 0xCC, 0xCD};
  const std::uint8_t type = kTypes[data[0] % 4];
  const qn_test::Bytes payload(data + 2, data + size);

  // A keyed request is salted with its key; everything else with the account's.
  std::string salt = qn_test::kDefaultSalt;
  if (type == 0xC3 && payload.size() >= 48) salt.assign(payload.begin() + 16, payload.begin() + 48);
  if (type == 0xCD && payload.size() >= 49) salt.assign(payload.begin() + 17, payload.begin() + 49);
  qn_test::Bytes frame(15, 0);
  std::copy(qn_test::kDbVersion.begin(), qn_test::kDbVersion.end(), frame.begin());
  frame[10] = type;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[11 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  frame.insert(frame.end(), payload.begin(), payload.end());
  const std::string base = qn_test::SignatureBase(2, "", qn_test::kDbVersion, type, length, Fields(type, payload));
  const qn_test::Bytes signature = qn_test::SignatureMessage(2, qn_test::HmacSha1(base, qn_test::kTokenAndroid + salt));
  frame.insert(frame.end(), signature.begin(), signature.end());

  std::unique_ptr<QNHandleAbstract> handler = MakeHandler(type);
  // A failed download must not pause every input.
  QNProtocolSettings settings;
  settings.get_file_abort_pause = std::chrono::milliseconds(0);
  handler->UseSettings(settings);
  int closes = 0;
  handler->Wire([](const void*, unsigned) { return true; },
                [&closes] {
                  ++closes;
                  return true;
                },
                [](bool) { return true; });
  // Offer the bytes growing by the chosen step until the handler takes them.
  const std::size_t step = data[1] == 0 ? frame.size() : data[1];
  for (std::size_t offered = std::min(step, frame.size());; offered = std::min(offered + step, frame.size())) {
    // Exactly the offered bytes, so a read past them is a read past the
    // allocation.
    qn_test::Bytes piece(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(offered));
    unsigned consumed = 0;
    const bool complete = handler->ProcessRequest(reinterpret_cast<QNMsgServerBase*>(piece.data()),
                                                  static_cast<unsigned>(offered), consumed);
    if (complete) {
      Check(consumed > 0 && consumed <= offered);
      Check(closes == 1);
      break;
    }
    Check(closes == 0);
    if (offered == frame.size()) {
      // Only a fixed request whose declared length promises a key it does
      // not carry may still wait for bytes.
      Check(type == 0xC3 || type == 0xCD);
      break;
    }
  }
  return 0;
}
