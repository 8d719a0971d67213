// Names that a peer chooses reach the log and the shared log with their
// control characters escaped: a line feed or a NUL in an uploaded file's
// name, in a created folder's name, in a copied file's name or in a
// recipient the cloud names never starts a line of the peer's choosing and
// never puts a raw NUL into a log. Real TLS, the real handlers, the real
// folder watcher (which logs the new names again), a shared key checked by
// the cloud stand-in, and a real copy from a source server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_fixture.h"
#include "share_log_capture.h"
#include "write_side_fixture.h"

namespace qn_proto_test {
namespace {

// A whole shared-log line as a peer would like to plant it; no real line
// carries this time stamp.
const std::string kForged = "SHARE_LOG:[1999.01.01 00:00:00.000] Action: DOWNLOAD, Recipient: mallory, File: x";
const std::string kForgedStart = "SHARE_LOG:[1999.";

void ExpectEveryLineOurOwn(const std::vector<std::string>& lines, const char* log) {
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\0'), std::string::npos) << "a raw NUL reached the " << log;
    EXPECT_NE(line.rfind(kForgedStart, 0), 0u) << "forged line in the " << log << ": " << line;
  }
}

class LogEscapeTest : public WatchedLibraryTest {
 protected:
  // Uploads data under the name; the type of the server's last frame (0xCA
  // when the upload was stored), or nothing when the request was refused.
  std::optional<std::uint8_t> UploadNamed(const std::string& name, const std::string& data,
                                          const std::optional<Key>& key = std::nullopt) {
    Upload upload;
    upload.folder = root_id_;
    upload.name = name;
    upload.size = data.size();
    upload.key = key;
    auto client = Connect();
    EXPECT_TRUE(client->Send(SetFileRequest(upload)));
    const auto accepted = ReadFrame(*client);
    if (!accepted || accepted->type != 0xC7) return std::nullopt;
    (void)ReadSignature(*client);
    EXPECT_TRUE(client->Send(Chunk(Bytes(data.begin(), data.end()), 0, data.size())));
    EXPECT_TRUE(client->Send(Complete()));
    const auto completed = ReadFrame(*client);
    if (!completed) return std::nullopt;
    return completed->type;
  }

  // Made before the server's threads start and gone after they ended.
  ShareLogCapture shareLog_;
};

TEST_F(LogEscapeTest, UploadNamesAndRecipientsWithLineFeedsStayInTheirLines) {
  const Key key = MakeKey('e');
  // The cloud stand-in lists recipients separated by commas.
  const std::string forgedRecipient = kForgedStart + "01.01 00:00:00.000] Action: UPLOAD";
  ASSERT_TRUE(cloud_->AddShare(KeyHex(key), "friend@example.org\n" + forgedRecipient));
  const std::string name = "gift\n" + kForged;
  ASSERT_EQ(UploadNamed(name, "shared bytes", key), 0xCA);
  // The watcher logs the stored file too.
  ASSERT_TRUE(WaitForRow(library_ / name, IdOf(library_ / name)));
  // A NUL ends what the file system sees: refused before it is logged.
  EXPECT_FALSE(UploadNamed(std::string("nul\0", 4) + "\n" + kForged, "owner's bytes"));

  ExpectEveryLineOurOwn(log_->Lines(), "log");
  ExpectEveryLineOurOwn(shareLog_.Lines(), "shared log");
  EXPECT_TRUE(log_->Contains("Upload complete for \"gift\\n" + kForged + "\"")) << log_->Text();
  const auto shared = shareLog_.Lines();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_NE(shared[0].find("Recipient: friend@example.org\\n" + forgedRecipient + ", File: " + library_.string() +
                           "/gift\\n" + kForged),
            std::string::npos)
      << shared[0];
}

TEST_F(LogEscapeTest, FolderNamesWithLineFeedsStayInTheirLines) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(
      JsonRequest(0xD4, "{\"name\":\"folder\\n" + kForged + "\",\"parentId\":" + std::to_string(root_id_) + "}")));
  const auto made = client->ReadReply();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->type, 0xD5);
  // The watcher logs the new folder too.
  const fs::path folder = library_ / ("folder\n" + kForged);
  ASSERT_TRUE(WaitForRow(folder, IdOf(folder)));

  ExpectEveryLineOurOwn(log_->Lines(), "log");
  EXPECT_TRUE(log_->Contains("Create event. (\"" + library_.string() + "/folder\\n" + kForged + "\")")) << log_->Text();
}

TEST_F(DownloadTest, CopiedFileNameWithANulAndALineFeedStaysInItsLine) {
  StartManager();
  RegisterSource(Direct());
  EXPECT_EQ(Transfer(TransferRequest(Json("copy\\u0000\\n" + kForged))), "ok");
  ASSERT_TRUE(qn_test::WaitFor([&] { return ManagerIdle() && Log().find("downloading file") != std::string::npos; }))
      << Log();
  ExpectEveryLineOurOwn(log_->Lines(), "log");
  EXPECT_NE(Log().find("downloading file \"copy\\x00\\n" + kForged + "\""), std::string::npos) << Log();
}

}  // namespace
}  // namespace qn_proto_test
