// Get resources over real TLS against a real library file: paging by
// modification id with "mcount", the media-app view, shared folders through
// the cloud stand-in, and the request's error answers.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "library/qn_notification_service.h"
#include "library/qn_scanning_service.h"
#include "library/scan_test_support.h"
#include "library_protocol_fixture.h"
#include "support/log_capture.h"

namespace qn_proto_test {
namespace {

class GetResourcesTest : public LibraryProtocolTest {
 protected:
  // Ids of the "res" objects of a packet, in order.
  static std::vector<std::int64_t> Ids(const rapidjson::Document& packet) {
    std::vector<std::int64_t> ids;
    for (const auto& resource : packet["res"].GetArray()) ids.push_back(resource["id"].GetInt64());
    return ids;
  }
  // Merges the packets of a listing, so the result does not depend on paging. Being a set, it also
  // hides order and duplicates; tests that care about those use Ids.
  static std::set<std::int64_t> IdSet(const Listing& listing) {
    std::set<std::int64_t> ids;
    for (const auto& packet : listing.packets) {
      // Ids returns its vector by value, so the loop stays valid after the temporary parsed
      // document is gone.
      for (auto id : Ids(*Parsed(packet.Text()))) ids.insert(id);
    }
    return ids;
  }

  // One transaction for all inserts, with consecutive ids from firstId. The paths count from 0 in
  // every call, so a second call in the same test would repeat them under other ids.
  void AddFiles(int count, std::int64_t firstId) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < count; ++i) {
      sql += "INSERT INTO t_resources (id, parentId, path, type, libType, size) VALUES (" +
             std::to_string(firstId + i) + ", 1, '/lib/f" + std::to_string(i) + "', 'f', 2, 10);";
    }
    Sql(sql + "COMMIT;");
  }

  int ShareChecks() const {
    int checks = 0;
    for (const auto& request : cloud_->Requests()) checks += request.endpoint == "/share/check";
    return checks;
  }

  // The key is pasted between quotes without escaping, so it must not hold quotes or backslashes.
  std::string ShareRequest(std::int64_t folder, const std::string& key) {
    return "{\"mid\":0,\"ipp\":100,\"folderID\":" + std::to_string(folder) + ",\"secretKey\":\"" + key + "\"}";
  }
};

TEST_F(GetResourcesTest, PagesOfARevisionLogAndTheirContinuation) {
  AddFiles(250, 1000);
  const Listing listing = List(R"({"mid":0,"ipp":100})");
  ASSERT_FALSE(listing.error);
  ASSERT_EQ(listing.packets.size(), 3u);

  const std::vector<std::size_t> rows = {100, 100, 50};
  std::int64_t previousMid = 0;
  for (std::size_t i = 0; i < listing.packets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& packet = listing.packets[i];
    EXPECT_EQ(packet.type, 0xC2);
    // The signature covers the packet's own type, length and text, so each packet can be verified
    // alone.
    EXPECT_EQ(packet.signature,
              ServerSignature(0xC2, static_cast<std::uint32_t>(packet.payload.size()), {packet.Text()}, kDefaultSalt));
    const auto doc = Parsed(packet.Text());
    EXPECT_STREQ((*doc)["stat"].GetString(), "ok");
    EXPECT_EQ((*doc)["recents"].GetInt(), 50);
    ASSERT_EQ((*doc)["res"].Size(), rows[i]);
    // Ascending modification ids, all after the previous packet, and the
    // packet's "mid" is its highest.
    std::int64_t highest = previousMid;
    for (const auto& resource : (*doc)["res"].GetArray()) {
      EXPECT_GT(resource["mid"].GetInt64(), highest);
      highest = resource["mid"].GetInt64();
    }
    EXPECT_EQ((*doc)["mid"].GetInt64(), highest);
    EXPECT_EQ((*doc)["lmid"].GetInt64(), 250);
    // With 250 changes the three packets end at ids 100, 200 and 250 and therefore announce 150,
    // 50 and 0 rows still to come.
    EXPECT_EQ((*doc)["mcount"].GetInt64(), 250 - highest);
    // Only the last packet may say 0, the sign that nothing follows.
    EXPECT_EQ((*doc)["mcount"].GetInt64() > 0, i < 2);
    previousMid = highest;
  }

  // A client that is up to date gets one empty packet.
  const Listing again = List(R"({"mid":250,"ipp":100})");
  ASSERT_EQ(again.packets.size(), 1u);
  const auto doc = Parsed(again.packets[0].Text());
  EXPECT_EQ((*doc)["res"].Size(), 0u);
  EXPECT_EQ((*doc)["lmid"].GetInt64(), 250);
  // With no row to take it from, "mid" equals the id the client sent.
  EXPECT_EQ((*doc)["mid"].GetInt64(), 250);
  EXPECT_EQ((*doc)["mcount"].GetInt64(), 0);

  // A later change comes alone, after the id the client knows.
  AddResource(5000, 1, "/lib/new", "f");
  const Listing later = List(R"({"mid":250,"ipp":100})");
  ASSERT_EQ(later.packets.size(), 1u);
  EXPECT_EQ(Ids(*Parsed(later.packets[0].Text())), std::vector<std::int64_t>{5000});
}

TEST_F(GetResourcesTest, ItemsPerPacketZeroAndNegative) {
  AddFiles(30, 1000);
  const Listing none = List(R"({"mid":0,"ipp":0})");
  ASSERT_EQ(none.packets.size(), 1u);
  // Zero items per packet ends after one empty packet, even though 30 rows are waiting.
  EXPECT_EQ((*Parsed(none.packets[0].Text()))["res"].Size(), 0u);

  const Listing all = List(R"({"mid":0,"ipp":-1})");
  ASSERT_EQ(all.packets.size(), 1u);
  // A negative value means no limit: all 30 rows fit in one packet.
  EXPECT_EQ((*Parsed(all.packets[0].Text()))["res"].Size(), 30u);
}

TEST_F(GetResourcesTest, MediaAppSeesMusicAndFoldersAndNoDeletions) {
  AddResource(10, 1, "/lib/music", "d", 8);
  AddResource(11, 10, "/lib/music/song.mp3", "f", 8);
  // The picture lies in the music folder but has type 2, so it is the row's own type and not its
  // parent that keeps it out of the music view.
  AddResource(12, 10, "/lib/music/cover.jpg", "f", 2);
  AddResource(13, 10, "/lib/music/gone.mp3", "f", 8);
  Sql("DELETE FROM t_resources WHERE id = 13");

  Signer music;
  music.client_type = kAndroidMusic;
  // The library's last id lies beyond the music rows, so an empty packet
  // ends the listing.
  const Listing media = List(R"({"mid":0,"ipp":100})", music);
  ASSERT_EQ(media.packets.size(), 2u);
  // The deleted song is missing as well, although it had the music type.
  EXPECT_EQ(Ids(*Parsed(media.packets[0].Text())), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ((*Parsed(media.packets[1].Text()))["res"].Size(), 0u);

  const Listing full = List(R"({"mid":0,"ipp":100})");
  const auto doc = Parsed(full.packets.at(0).Text());
  // Resource 13 was added and then deleted but appears once, in its deleted form. That is also the
  // newest change, so it comes last and can be picked by index below.
  EXPECT_EQ(Ids(*doc), (std::vector<std::int64_t>{10, 11, 12, 13}));
  const auto& deleted = (*doc)["res"][3];
  EXPECT_STREQ(deleted["path"].GetString(), "INVALID-NAME_U-N-");
  EXPECT_STREQ(deleted["type"].GetString(), "");
  EXPECT_STREQ(deleted["mtype"].GetString(), "delete");
}

TEST_F(GetResourcesTest, StaleSequenceGivesTheRowsItHasAndTheScannerCorrectsIt) {
  // The scanner as a run of the daemon makes it (it adds the four virtual
  // libraries: revisions 1 to 4).
  auto mime = std::make_shared<qn_scan_test::MimeTablesService>();
  QNServiceRegistry::RegisterService(QNScanningService::kMimeTablesServiceName, mime);
  QNNotificationService::Settings settings;
  // Points into the test's own directory, so the result does not depend on the machine's watch
  // limit.
  settings.watch_limit_file = (dir_.path() / "max_user_watches").string();
  auto watcher = std::make_shared<QNNotificationService>(database_, settings);
  ASSERT_TRUE(watcher->InitNotificationSystem());
  QNServiceRegistry::RegisterService(QNNotificationService::kName, watcher);
  auto scanner = std::make_shared<QNScanningService>(QNScanningService::Settings{std::chrono::milliseconds(0)});
  ASSERT_TRUE(scanner->Initialize());
  // Registered last, after the two services set up above and after its own Initialize has
  // succeeded.
  QNServiceRegistry::RegisterService(QNScanningService::kName, scanner);

  AddFiles(5, 1000);
  // Four virtual libraries and five files have used revisions 1 to 9; the stored counter is now
  // put back behind them.
  Sql("UPDATE t_sequences SET value = 3 WHERE name = 't_resources_version'");
  const Listing listing = List(R"({"mid":0,"ipp":100})");
  ASSERT_EQ(listing.packets.size(), 1u);
  const auto doc = Parsed(listing.packets[0].Text());
  EXPECT_EQ((*doc)["res"].Size(), 9u);
  // The highest revision among the rows, not the 3 that the counter holds when the request
  // arrives.
  EXPECT_EQ((*doc)["lmid"].GetInt64(), 9);
  EXPECT_EQ((*doc)["mcount"].GetInt64(), 0);
  // The listing itself led to the repair: the counter now lies beyond revision 9, so the next
  // change cannot reuse an id.
  EXPECT_EQ(Query("SELECT value FROM t_sequences WHERE name = 't_resources_version'"), "10");

  // The scanner is stopped before the services are removed, and they go in the reverse order of
  // registration.
  scanner->Stop();
  QNServiceRegistry::RemoveService(QNScanningService::kName);
  QNServiceRegistry::RemoveService(QNNotificationService::kName);
  QNServiceRegistry::RemoveService(QNScanningService::kMimeTablesServiceName);
}

TEST_F(GetResourcesTest, SharedFolderListsItsSubtreeOnlyWithWildcardBytesTakenLiterally) {
  // The key travels as JSON text, so it is printable here.
  const std::string key = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  Key keyBytes{};
  std::copy(key.begin(), key.end(), keyBytes.begin());
  ASSERT_TRUE(cloud_->AddShare(KeyHex(keyBytes), "friend@example.org"));
  // "sh_a%" as a LIKE pattern would also match the siblings below.
  AddResource(20, 1, "/lib/sh_a%", "d");
  AddResource(21, 20, "/lib/sh_a%/one.jpg", "f", 2);
  AddResource(22, 20, "/lib/sh_a%/sub", "d");
  AddResource(23, 22, "/lib/sh_a%/sub/two.jpg", "f", 2);
  AddResource(24, 1, "/lib/shXaY", "d");
  AddResource(25, 24, "/lib/shXaY/other.jpg", "f", 2);
  // Begins with the shared folder's whole name, so a comparison by prefix without the following
  // slash would let it in.
  AddResource(26, 1, "/lib/sh_a%b", "d");
  AddResource(27, 26, "/lib/sh_a%b/next.jpg", "f", 2);
  // "0" is the character right after "/" in ASCII, so this path sits just past the end of a range
  // that covers everything below the folder.
  AddResource(28, 1, "/lib/sh_a%0", "f", 2);

  Signer shared;
  shared.salt = key;
  const Listing listing = List(ShareRequest(20, key), shared);
  ASSERT_FALSE(listing.error);
  ASSERT_EQ(listing.packets.size(), 1u);
  // The folder itself belongs to its listing, along with the file two levels down.
  EXPECT_EQ(IdSet(listing), (std::set<std::int64_t>{20, 21, 22, 23}));
  const auto& packet = listing.packets[0];
  // Signed with the key as salt.
  EXPECT_EQ(packet.signature,
            ServerSignature(0xC2, static_cast<std::uint32_t>(packet.payload.size()), {packet.Text()}, key));
  const auto doc = Parsed(packet.Text());
  for (const auto& resource : (*doc)["res"].GetArray()) {
    if (resource["id"].GetInt64() == 20) {
      // The parent, id 1, lies outside the share, so the folder appears as a root.
      EXPECT_EQ(resource["pid"].GetInt64(), 0);
    }
  }
  EXPECT_EQ((*doc)["mcount"].GetInt64(), 0);

  // One row per packet still reaches the end.
  const Listing paged = List("{\"mid\":0,\"ipp\":1,\"folderID\":20,\"secretKey\":\"" + key + "\"}", shared);
  // Four rows make exactly four packets. No empty one closes the listing, unlike the music view
  // above, where the last id lies beyond the visible rows.
  EXPECT_EQ(paged.packets.size(), 4u);
  EXPECT_EQ(IdSet(paged), (std::set<std::int64_t>{20, 21, 22, 23}));
}

TEST_F(GetResourcesTest, ShareErrors) {
  AddResource(20, 1, "/lib/shared", "d");
  const std::string accepted(32, 'K');
  const std::string refused(32, 'R');
  Key acceptedKey{};
  std::copy(accepted.begin(), accepted.end(), acceptedKey.begin());
  ASSERT_TRUE(cloud_->AddShare(KeyHex(acceptedKey), "friend@example.org"));

  struct Case {
    const char* what;
    std::string json;
    std::string salt;
    std::uint8_t error;
    int cloudChecks;  // "/share/check" calls the request causes
  };
  // A folder and a key are valid only together; either one alone gives 100. Keys of 31 or 33
  // characters are refused without asking the cloud. For an unknown folder the key is checked
  // first, hence one call before the 101.
  const std::vector<Case> cases = {
      {"folder without key", R"({"mid":0,"ipp":10,"folderID":20})", kDefaultSalt, 100, 0},
      {"key without folder", "{\"mid\":0,\"ipp\":10,\"secretKey\":\"" + accepted + "\"}", accepted, 100, 0},
      {"refused key", ShareRequest(20, refused), refused, 104, 1},
      {"short key", ShareRequest(20, std::string(31, 'K')), std::string(31, 'K'), 104, 0},
      {"long key", ShareRequest(20, accepted + "K"), accepted + "K", 104, 0},
      {"unknown folder", ShareRequest(999, accepted), accepted, 101, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = ShareChecks();
    Signer signer;
    // Each case signs with the key it sends, so that the expected code and not a signature error
    // of 109 comes back.
    signer.salt = c.salt;
    const Listing listing = List(c.json, signer);
    EXPECT_TRUE(listing.packets.empty());
    EXPECT_EQ(listing.error, c.error);
    EXPECT_EQ(ShareChecks() - before, c.cloudChecks);
  }
}

TEST_F(GetResourcesTest, RequestErrors) {
  AddFiles(3, 1000);
  struct Case {
    const char* what;
    std::string json;
    Signer signer;
    std::optional<std::uint8_t> error;  // none: closed without a reply
  };
  Signer oldVersion;
  oldVersion.db_version = "0.9";
  Signer wrongSalt;
  wrongSalt.salt = "someone@example.org:xyz";
  Signer noToken;
  noToken.client_type = 3;  // no token configured for it
  // Broken JSON is answered with 200, but a well-formed request with a missing or mistyped field
  // is closed without any code.
  const std::vector<Case> cases = {
      {"other library version", R"({"mid":0,"ipp":10})", oldVersion, 107},
      {"not JSON", R"({"mid":0,"ipp")", {}, 200},
      {"wrong salt", R"({"mid":0,"ipp":10})", wrongSalt, 109},
      {"client type without token", R"({"mid":0,"ipp":10})", noToken, 109},
      {"no ipp", R"({"mid":0})", {}, std::nullopt},
      {"mid as text", R"({"mid":"0","ipp":10})", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Listing listing = List(c.json, c.signer);
    EXPECT_TRUE(listing.packets.empty());
    // Compares two optionals, so a case without a code fails if the server sends one.
    EXPECT_EQ(listing.error, c.error);
  }
}

TEST_F(GetResourcesTest, RequestAndSignatureInPiecesAreAnsweredOnce) {
  AddFiles(2, 1000);
  const Bytes request = JsonRequest(0xC1, R"({"mid":0,"ipp":10})");
  auto client = Connect();
  // The last two values count back from the end, so they stay near the signature when the JSON
  // changes length.
  ASSERT_TRUE(client->SendSplit(request, {3, 15, request.size() - 27, request.size() - 20}));
  const Listing listing = ReadListing(*client);
  // One packet with both rows: the pieces were put together and handled as a single request.
  ASSERT_EQ(listing.packets.size(), 1u);
  EXPECT_EQ((*Parsed(listing.packets[0].Text()))["res"].Size(), 2u);
}

TEST_F(GetResourcesTest, NoDatabaseServiceAnswers231) {
  // Removed before the client connects. The connection is still accepted, and the request gets an
  // error code instead of a silent close.
  QNServiceRegistry::RemoveService(QNDatabaseService::kName);
  const Listing listing = List(R"({"mid":0,"ipp":10})");
  EXPECT_TRUE(listing.packets.empty());
  EXPECT_EQ(listing.error, 231);
  EXPECT_TRUE(log_->Contains("Database service unavailable."));
}

}  // namespace
}  // namespace qn_proto_test
