#pragma once
// The library write side under test: the library fixture of the protocol
// tests with its folder scanned as a root folder by the real scanner and
// kept current by the real folder watcher (inotify), so that what a client
// creates or uploads reaches the library as it does in the daemon. Plus the
// client side of uploads: the signed request and the plain frames that
// follow an accepted one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/qn_notification_service.h"
#include "library/qn_scanning_service.h"
#include "library/scan_test_support.h"
#include "library_protocol_fixture.h"
#include "support/wait_for.h"

namespace qn_proto_test {

namespace fs = std::filesystem;

// An upload request: 0xC6, or 0xD3 when a key is given (the key then salts
// the signature).
struct Upload {
  std::uint64_t folder = 0;
  std::uint64_t size = 0;
  std::string name;
  std::optional<Key> key;
  std::string text = std::string(36, 'T');
};

inline Bytes SetFileRequest(const Upload& upload, Signer signer = {}) {
  Bytes payload(upload.text.begin(), upload.text.end());
  AppendBE64(payload, upload.size);
  AppendBE64(payload, upload.folder);
  std::vector<std::string> fields = {upload.text, std::to_string(static_cast<std::int64_t>(upload.size)),
                                     std::to_string(static_cast<std::int64_t>(upload.folder))};
  if (upload.key) {
    payload.insert(payload.end(), upload.key->begin(), upload.key->end());
    fields.push_back(KeyText(*upload.key));
    signer.salt = KeyText(*upload.key);
  }
  payload.insert(payload.end(), upload.name.begin(), upload.name.end());
  fields.push_back(upload.name);
  return SignedRequest(upload.key ? 0xD3 : 0xC6, payload, fields, signer);
}

// A plain frame (prefix off): type, length, payload.
inline Bytes PlainFrame(std::uint8_t type, const Bytes& payload = {}) {
  Bytes out{type};
  qn_test::AppendBE32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline Bytes Chunk(const Bytes& data, std::size_t from, std::size_t count) {
  return PlainFrame(0xC8, Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                                data.begin() + static_cast<std::ptrdiff_t>(from + count)));
}
// 0xC9; every client type but 2 puts a signature message behind it, which
// the server takes and does not examine.
inline Bytes Complete(std::uint8_t clientType = kAndroid) {
  Bytes out = PlainFrame(0xC9);
  if (clientType != kAndroid) {
    const Bytes signature = qn_test::SignatureMessage(clientType, Bytes(20, 0x5A));
    out.insert(out.end(), signature.begin(), signature.end());
  }
  return out;
}
inline Bytes Cancel() { return PlainFrame(0xCB); }

inline Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes data(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return data;
}

inline mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}
inline ino_t InodeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The entries of a folder tree, to show that a refused request changed
// nothing.
inline std::set<std::string> TreeOf(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.insert(entry.path().string());
  return entries;
}

class WatchedLibraryTest : public LibraryProtocolTest {
 protected:
  void SetUp() override {
    LibraryProtocolTest::SetUp();
    if (HasFatalFailure()) return;
    library_ = fs::canonical(library_);
    mime_ = std::make_shared<qn_scan_test::MimeTablesService>();
    QNServiceRegistry::RegisterService(QNScanningService::kMimeTablesServiceName, mime_);
    QNNotificationService::Settings settings;
    settings.watch_limit_file = (dir_.path() / "max_user_watches").string();
    settings.settle_delay = std::chrono::milliseconds(0);
    settings.select_period = std::chrono::milliseconds(200);
    watcher_ = std::make_shared<QNNotificationService>(database_, settings);
    ASSERT_TRUE(watcher_->InitNotificationSystem());
    QNServiceRegistry::RegisterService(QNNotificationService::kName, watcher_);
    scanner_ = std::make_shared<QNScanningService>(QNScanningService::Settings{std::chrono::milliseconds(0)});
    ASSERT_TRUE(scanner_->Initialize());
    QNServiceRegistry::RegisterService(QNScanningService::kName, scanner_);
    ASSERT_TRUE(scanner_->SetRootFolders({library_.string()}));
    ASSERT_TRUE(watcher_->Start());
    root_id_ = IdOf(library_);
  }

  void TearDown() override {
    if (scanner_) scanner_->Stop();
    if (watcher_) watcher_->Stop();
    QNServiceRegistry::RemoveService(QNScanningService::kName);
    QNServiceRegistry::RemoveService(QNNotificationService::kName);
    QNServiceRegistry::RemoveService(QNScanningService::kMimeTablesServiceName);
    LibraryProtocolTest::TearDown();
  }

  static std::uint64_t IdOf(const fs::path& path) { return static_cast<std::uint64_t>(qn_scan_test::IdOfPath(path)); }

  std::optional<qn_scan_test::ResourceRow> RowOf(const fs::path& path) const {
    const auto rows = qn_scan_test::ReadResources(database_, "WHERE path = '" + Escaped(path.string()) + "'");
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  // Waits until the watcher has recorded the path under the id.
  bool WaitForRow(const fs::path& path, std::uint64_t id) const {
    return qn_test::WaitFor([&] {
      const auto row = RowOf(path);
      return row && static_cast<std::uint64_t>(row->id) == id;
    });
  }

  // Id and path of every resource of a full listing.
  std::set<std::pair<std::int64_t, std::string>> Listed() {
    std::set<std::pair<std::int64_t, std::string>> listed;
    const Listing listing = List(R"({"mid":0,"ipp":1000})");
    EXPECT_FALSE(listing.error);
    for (const auto& packet : listing.packets) {
      const auto document = Parsed(packet.Text());
      for (const auto& resource : (*document)["res"].GetArray()) {
        listed.emplace(resource["id"].GetInt64(), resource["path"].GetString());
      }
    }
    return listed;
  }

  std::shared_ptr<qn_scan_test::MimeTablesService> mime_;
  std::shared_ptr<QNNotificationService> watcher_;
  std::shared_ptr<QNScanningService> scanner_;
  std::uint64_t root_id_ = 0;
};

}  // namespace qn_proto_test
