// Get file over real TLS: offsets, chunking, the path looked up again after
// every chunk (rename, deletion), the daemon's status, shared keys through
// the cloud stand-in and the shared log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/qn_logger.h"
#include "daemon/qn_secretkey_manager.h"
#include "library_protocol_fixture.h"
#include "share_log_capture.h"
#include "support/log_capture.h"

namespace qn_proto_test {
namespace {

constexpr std::uint64_t kChunk = 131072;

class GetFileTest : public LibraryProtocolTest {
 protected:
  using Download = Transfer;

  static constexpr std::int64_t kFileId = 4242;

  // The shared log is swapped, like the log, only while no server thread runs.
  void SetUp() override {
    shareLog_ = std::make_unique<ShareLogCapture>();
    LibraryProtocolTest::SetUp();
    file_ = library_ / "clip.bin";
    // Two full chunks and a tail, 262244 bytes, so that a download from offset 0 shows both full
    // frames and a short last one.
    content_.resize(2 * kChunk + 100);
    // The fixed seed gives the same bytes on every run, and random content makes a repeated or
    // shifted chunk show up when the data is compared.
    std::mt19937 random(7);
    for (auto& byte : content_) byte = static_cast<std::uint8_t>(random());
    qn_test::WriteFile(file_, std::string(content_.begin(), content_.end()));
    // The library records the same size as the file has on disk, so these tests do not tell which
    // of the two the details frame reports.
    AddResource(kFileId, 1, file_.string(), "f", 4, static_cast<std::int64_t>(content_.size()));
  }

  static Download Read(qn_test::TlsTestClient& client) { return ReadTransfer(client, 0xC4, 0xC5); }

  // Each call opens its own connection. The check is an EXPECT because gtest's ASSERT macros need
  // a function that returns void.
  Download Get(const Bytes& request) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(request));
    return Read(*client);
  }

  // Two big-endian 64-bit numbers make 16 bytes, the length that the signature checks pass to
  // ServerSignature.
  static Bytes DetailsPayload(std::uint64_t id, std::uint64_t size) {
    Bytes payload;
    AppendBE64(payload, id);
    AppendBE64(payload, size);
    return payload;
  }

  // Reverse order of SetUp: the base fixture is torn down first, so the capture outlives whatever
  // could still write to it.
  void TearDown() override {
    LibraryProtocolTest::TearDown();
    shareLog_.reset();
  }

  std::unique_ptr<ShareLogCapture> shareLog_;
  std::filesystem::path file_;
  Bytes content_;
};

TEST_F(GetFileTest, FromAnyOffsetInChunks) {
  const std::uint64_t size = content_.size();
  struct Case {
    std::uint64_t offset;
    std::vector<std::size_t> chunks;
  };
  // Offset 5 leaves 262239 bytes: two chunks of 131072 and one of 95. An offset equal to the size
  // is still valid and gives one empty chunk, not zero chunks; one byte further is refused with
  // 200.
  const std::vector<Case> cases = {
      {0, {kChunk, kChunk, 100}}, {5, {kChunk, kChunk, 95}}, {kChunk, {kChunk, 100}}, {size - 1, {1}}, {size, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const Download download = Get(GetFileRequest(kFileId, c.offset));
    ASSERT_TRUE(download.details);
    EXPECT_EQ(download.details->payload, DetailsPayload(kFileId, size));
    // The signature is computed over the decimal text of id and size, not over the binary payload,
    // and with the default salt because the request carries no key.
    EXPECT_EQ(download.details_signature,
              ServerSignature(0xC4, 16, {std::to_string(kFileId), std::to_string(size)}, kDefaultSalt));
    EXPECT_EQ(download.chunks, c.chunks);
    EXPECT_EQ(download.data, Bytes(content_.begin() + static_cast<std::ptrdiff_t>(c.offset), content_.end()));
    EXPECT_FALSE(download.error);
    EXPECT_TRUE(download.closed);
  }
}

TEST_F(GetFileTest, RefusedRequests) {
  std::filesystem::create_directories(library_ / "folder");
  AddResource(4300, 1, (library_ / "folder").string(), "d");
  // The row exists but no file is created for it, so the request gets the same 101 as an unknown
  // id or a folder.
  AddResource(4301, 1, (library_ / "vanished.bin").string(), "f");
  Signer oldVersion;
  oldVersion.db_version = "0.9";
  Signer wrongSalt;
  wrongSalt.salt = ":";
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t error;
  };
  const std::vector<Case> cases = {
      {"offset past the end", GetFileRequest(kFileId, content_.size() + 1), 200},
      {"unknown id", GetFileRequest(999, 0), 101},
      {"folder", GetFileRequest(4300, 0), 101},
      {"file missing on disk", GetFileRequest(4301, 0), 101},
      {"wrong signature", GetFileRequest(kFileId, 0, std::nullopt, wrongSalt), 109},
      {"other library version", GetFileRequest(kFileId, 0, std::nullopt, oldVersion), 107},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Download download = Get(c.request);
    // A refusal comes before the details frame, so a client never sees a size for a download that
    // will not start.
    EXPECT_FALSE(download.details);
    EXPECT_TRUE(download.chunks.empty());
    EXPECT_EQ(download.error, c.error);
    EXPECT_TRUE(download.closed);
  }
}

// A file large enough that the server is still sending when the test acts:
// the client reads nothing until then, so the connection's buffers fill.
class GetFileDuringTransferTest : public GetFileTest {
 protected:
  static constexpr std::int64_t kBigId = 4343;
  // 64 MiB is exactly 512 chunks. A complete download would therefore have no partial chunk, and
  // the size tests below can tell an early end from a full one.
  static constexpr std::uint64_t kBigSize = 64ull << 20;

  void SetUp() override {
    GetFileTest::SetUp();
    big_ = library_ / "big.bin";
    const int fd = ::open(big_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBigSize)), 0);  // sparse: zeros
    ::close(fd);
    AddResource(kBigId, 1, big_.string(), "f", 4, static_cast<std::int64_t>(kBigSize));
  }

  // Starts a download, reads its details and first chunk, runs `change`,
  // then reads the rest.
  template <typename Change>
  Download Interrupted(Change change, const std::optional<Key>& key = std::nullopt) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(GetFileRequest(kBigId, 0, key)));
    auto details = ReadFrame(*client);
    EXPECT_TRUE(details && details->type == 0xC4);
    // The signature follows the details in the stream and has to be taken out before ReadFrame can
    // find the header of the first chunk.
    EXPECT_TRUE(ReadSignature(*client));
    auto first = ReadFrame(*client);
    EXPECT_TRUE(first && first->type == 0xC5 && first->payload.size() == kChunk);
    change();
    // The details were consumed above, so the result has none, and its chunk list starts with the
    // second chunk. Only the data is made whole again.
    Download rest = Read(*client);
    rest.data.insert(rest.data.begin(), first->payload.begin(), first->payload.end());
    return rest;
  }

  std::filesystem::path big_;
};

TEST_F(GetFileDuringTransferTest, RenamedFileEndsTheDownloadWith106) {
  const auto renamed = library_ / "renamed.bin";
  const Download download = Interrupted([&] {
    std::filesystem::rename(big_, renamed);
    // The row now names another path than the one the download began with. The file is intact
    // under its new name, yet the transfer ends instead of following it.
    Sql("UPDATE t_resources SET path = '" + renamed.string() + "' WHERE id = " + std::to_string(kBigId));
  });
  EXPECT_EQ(download.error, 106);
  EXPECT_LT(download.data.size(), kBigSize);
  // The error arrives between chunks: what was received before it is a whole number of them.
  EXPECT_EQ(download.data.size() % kChunk, 0u);
  EXPECT_TRUE(download.closed);
}

TEST_F(GetFileDuringTransferTest, DeletedResourceEndsTheDownloadWith106) {
  // Only the row goes; the file stays on disk, so 106 here comes from the library lookup and not
  // from a failed read.
  const Download download = Interrupted([&] { Sql("DELETE FROM t_resources WHERE id = " + std::to_string(kBigId)); });
  EXPECT_EQ(download.error, 106);
  EXPECT_LT(download.data.size(), kBigSize);
  EXPECT_TRUE(download.closed);
}

TEST_F(GetFileDuringTransferTest, DaemonGoingOfflineEndsTheDownloadWith255) {
  const Download download = Interrupted([] { DaemonOnlineFlag() = false; });
  EXPECT_EQ(download.error, 255);
  EXPECT_LT(download.data.size(), kBigSize);
  EXPECT_TRUE(download.closed);
}

TEST_F(GetFileDuringTransferTest, ShrunkFileSendsOnlyBytesItHasAndEndsWith106) {
  const Download download = Interrupted([&] { std::filesystem::resize_file(big_, 3 * kChunk + 10); });
  // The server was past the new end already: the read it makes next comes
  // back short, and nothing it did not read is sent.
  EXPECT_EQ(download.error, 106);
  // No exact count can be expected, since how far the server had got depends on how much the
  // connection's buffers took.
  EXPECT_LT(download.data.size(), kBigSize);
  EXPECT_TRUE(download.closed);
}

// Offline from the start differs from going offline midway: the details still go out, then the
// connection closes with neither a chunk nor the 255 of the interrupted case.
TEST_F(GetFileTest, OfflineDaemonSendsDetailsButNoChunk) {
  DaemonOnlineFlag() = false;
  const Download download = Get(GetFileRequest(kFileId, 0));
  EXPECT_TRUE(download.details);
  EXPECT_TRUE(download.chunks.empty());
  EXPECT_FALSE(download.error);
  EXPECT_TRUE(download.closed);
}

TEST_F(GetFileTest, SharedKeyDownloadIsCheckedSignedWithTheKeyAndLoggedOnce) {
  ShareLogCapture& shareLog = *shareLog_;
  const Key key = MakeKey('k');
  // Two recipients share the key, but the log line checked below names the first one directly
  // before the file.
  ASSERT_TRUE(cloud_->AddShare(KeyHex(key), "friend@example.org,second@example.org"));

  const Download download = Get(GetFileRequest(kFileId, 0, key));
  ASSERT_TRUE(download.details);
  // With a key in the request, the key's text takes the place of the default salt.
  EXPECT_EQ(download.details_signature,
            ServerSignature(0xC4, 16, {std::to_string(kFileId), std::to_string(content_.size())}, KeyText(key)));
  EXPECT_EQ(download.data, content_);
  const auto lines = shareLog.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("SHARE_LOG:[", 0), 0u);
  EXPECT_NE(lines[0].find("] Action: DOWNLOAD, Recipient: friend@example.org, File: " + file_.string()),
            std::string::npos)
      << lines[0];

  // Unkeyed downloads never write to the shared log.
  (void)Get(GetFileRequest(kFileId, 0));
  EXPECT_EQ(shareLog.Lines().size(), 1u);
}

TEST_F(GetFileTest, SharedKeyCacheAsksTheCloudOnceAndKeepsTheRecipient) {
  auto cache = std::make_shared<QNSecretKeyManager>(std::chrono::minutes(1));
  // The registry outlives this block, so the cache is taken out again at the end of the test.
  QNServiceRegistry::RegisterService(QNSecretKeyManager::kName, cache);
  ShareLogCapture& shareLog = *shareLog_;
  const Key key = MakeKey('c');
  ASSERT_TRUE(cloud_->AddShare(KeyHex(key), "friend@example.org"));
  for (int i = 0; i < 2; ++i) {
    // Starting at 2 * kChunk leaves the 100-byte tail, which keeps both downloads short while each
    // still completes and is logged.
    EXPECT_EQ(Get(GetFileRequest(kFileId, 2 * kChunk, key)).chunks, std::vector<std::size_t>{100});
  }
  int checks = 0;
  for (const auto& request : cloud_->Requests()) checks += request.endpoint == "/share/check";
  EXPECT_EQ(checks, 1);
  const auto lines = shareLog.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The second download was answered from the cache, so the recipient must have been stored along
  // with the key.
  EXPECT_NE(lines[1].find("Recipient: friend@example.org, File: "), std::string::npos);
  QNServiceRegistry::RemoveService(QNSecretKeyManager::kName);
}

TEST_F(GetFileTest, SharedKeyRefusals) {
  ShareLogCapture& shareLog = *shareLog_;
  const auto checks = [this] {
    int count = 0;
    for (const auto& request : cloud_->Requests()) count += request.endpoint == "/share/check";
    return count;
  };
  // A key the cloud does not know: asked, refused.
  Download refused = Get(GetFileRequest(kFileId, 0, MakeKey('x')));
  EXPECT_EQ(refused.error, 104);
  EXPECT_FALSE(refused.details);
  EXPECT_EQ(checks(), 1);
  // An unknown resource is refused before any key check.
  Download unknown = Get(GetFileRequest(999, 0, MakeKey('x')));
  EXPECT_EQ(unknown.error, 101);
  // Still one: the count would be 2 if the key had been checked before the resource was looked up.
  EXPECT_EQ(checks(), 1);
  EXPECT_TRUE(shareLog.Lines().empty());
}

TEST_F(GetFileDuringTransferTest, AbortedKeyedDownloadWritesNoSharedLogLine) {
  ShareLogCapture& shareLog = *shareLog_;
  const Key key = MakeKey('k');
  ASSERT_TRUE(cloud_->AddShare(KeyHex(key), "friend@example.org"));
  // The key is accepted and a chunk has already arrived when the row is deleted, so the empty log
  // shows that a line is written for a completed download and not at its start.
  const Download download =
      Interrupted([&] { Sql("DELETE FROM t_resources WHERE id = " + std::to_string(kBigId)); }, key);
  EXPECT_EQ(download.error, 106);
  EXPECT_TRUE(shareLog.Lines().empty());
}

TEST_F(GetFileTest, RequestInPiecesIsAnsweredOnceComplete) {
  const Bytes request = GetFileRequest(kFileId, 2 * kChunk);
  auto client = Connect();
  ASSERT_TRUE(client->SendSplit(request, {10, 30, 31, 40}));
  const Download download = Read(*client);
  // One 100-byte chunk is the entire answer from this offset.
  EXPECT_EQ(download.chunks, std::vector<std::size_t>{100});
}

}  // namespace
}  // namespace qn_proto_test
