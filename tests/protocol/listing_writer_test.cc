// The listing writer against the document builder: a library with odd
// names (bytes that are not UTF-8, quotes, backslashes, control characters,
// non-ASCII text), deleted resources, every media field and values of other
// storage classes, listed page by page through the real listing statements.
// Every packet's text must be the builder's, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/qn_request_data_serializer.h"
#include "library/library_test_support.h"
#include "library/qn_library_lock.h"
#include "library/qn_result_set.h"
#include "library/qn_sql_statement.h"
#include "protocol/qn_get_resources_data.h"
#include "protocol/qn_handle_get_resources.h"
#include "protocol/qn_listing_writer.h"

namespace {

using qn_library_test::LibraryFixture;

// Restores the serializer's UTF-8 repair switch.
class ScopedUtf8Repair {
 public:
  explicit ScopedUtf8Repair(bool on) : previous_(QNRequestDataSerializer::Utf8Repair()) {
    QNRequestDataSerializer::SetUtf8Repair(on);
  }
  ~ScopedUtf8Repair() { QNRequestDataSerializer::SetUtf8Repair(previous_); }

 private:
  bool previous_;
};

// id, parentId, path, type, libType, size, lastModified, isFavorite,
// rootFolder, goodMetadata, mdTaken, then the ten media columns.
const char* const kRows[] = {
    "1, 0, '/lib', 'd', 4, 4096, 1700000000, 0, 1, 0, -1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
    "2, 1, '/lib/a \"quoted\" \\ back.mp3', 'f', 8, 1234, 1700000001, 1, 0, 1, 1500000000, 'Title \"x\"', 2001, "
    "'Rock', 59.9, 'Artist', 'Album', 'Band', 3, 'Notes\nwith\tcontrol' || char(1) || char(31), '5'",
    // Metadata flag 0: the media values stay out.
    "3, 1, '/lib/no flag.mp3', 'f', 8, 10, 1, 0, 0, 0, 7, 'Hidden', 1999, 'Pop', 12.5, 'A', 'B', 'C', 4, 'D', 'E'",
    // Invalid UTF-8: a lone continuation byte, a cut sequence, an overlong
    // form, and a cut sequence at the very end.
    "4, 1, CAST(X'2F6C69622FC3A92D80FF2DE697' AS TEXT), 'f', 2, 20, 2, 0, 0, 1, 8, "
    "CAST(X'C0AF7469746C65' AS TEXT), 0, '', 0.0, CAST(X'E697E6' AS TEXT), '', '', 0, '', ''",
    "5, 1, '/lib/日本語/фото 😀.jpg', 'f', 2, 30, 3, 0, 0, 1, 9, '日本', -5, 'ジャンル', -1.5, 'Ä', 'Ö', 'Ü', -2, "
    "'ß', '★'",
    // Values of another storage class are not converted.
    "6, 1, X'2F6C69622F626C6F62', 'f', 'two', 'big', 4, 0, 0, 1, 'taken', 'text year', 2020, X'00', 'long', 1, 2, 3, "
    "'four', 5, 6",
    "7, 1, '', 'l', 1, 0, 5, 0, 3, 0, -1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
    "8, 1, '/', 'd', 0, 0, 6, 0, 0, 0, -1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
    "9, 1, '/lib/ends/', 'x', 2, 9, 7, 1, 0, 1, 0, 'Big', 9999999999, 'G', 1e12, 'A', 'B', 'C', 9999999999, '', ''",
    "10, 1, 'no slash', 'f', 2, 9, 8, 0, 0, 1, 0, NULL, NULL, NULL, 1e12, NULL, NULL, NULL, NULL, NULL, NULL",
    "11, 1, '/lib/dir', 'd', 2, 4096, 9, 0, 0, 0, -1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
    "12, 11, '/lib/dir/a.mp3', 'f', 8, 99, 10, 0, 0, 1, 11, 'T', 2000, 'G', 100.0, 'A', 'L', 'AA', 1, 'D', 'R'",
    "13, 11, '/lib/dir/gone.txt', 'f', 16, 1, 11, 0, 0, 0, 12, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL",
    "9007199254740991, 11, '/lib/dir/' || char(127) || 'del.mp3', 'f', 8, 1, 12, 0, 0, 1, 13, 'Last', 1, '', 0.0, "
    "'', '', '', 0, '', 'r'",
};

class ListingWriterTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    StartService();
    std::string sql = "BEGIN;";
    for (const char* row : kRows) {
      sql +=
          "INSERT INTO t_resources (id, parentId, path, type, libType, size, lastModified, isFavorite, rootFolder, "
          "goodMetadata, mdTaken, mdTitle, mdYear, mdGenre, mdDuration, mdArtist, mdAlbum, mdAlbumArtist, mdTrack, "
          "mdDescription, mdRating) VALUES (" +
          std::string(row) + ");";
    }
    // Deletions leave revisions whose resource row is gone; a revision of
    // an unknown kind stores its type as something other than text.
    sql +=
        "DELETE FROM t_resources WHERE id IN (3, 13);"
        "UPDATE t_resources SET isFavorite = 1 WHERE id = 2;"
        "INSERT INTO t_revisions (resourceId, modificationTypeId) VALUES (404, X'01');"
        "INSERT INTO t_revisions (resourceId, modificationTypeId) VALUES (12, 7);"
        "COMMIT;";
    QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
    ASSERT_TRUE(service_->Execute(sql));
  }

  struct Packet {
    std::string built;    // QNGetResourcesData's text
    std::string written;  // QNListingWriter's text
    std::int64_t highest = 0;
    int rows = 0;
  };

  // One packet of the statement after `after`, made both ways from the same
  // rows: the builder gets a fresh record per row, the writer one record
  // reused for every row, as the handler does.
  Packet ListPacket(const char* sql, std::int64_t after, std::int64_t itemsPerPacket, std::int64_t sharedFolderId) {
    QNSqlStatement statement(service_);
    EXPECT_TRUE(statement.Prepare(sql));
    if (sharedFolderId != 0) {
      const auto range = QNHandleGetResources::SubtreeRange("/lib/dir");
      statement.BindInt64(1, sharedFolderId);
      statement.BindText(2, range.first);
      statement.BindText(3, range.second);
      statement.BindInt64(4, after);
      statement.BindInt64(5, itemsPerPacket);
    } else {
      statement.BindInt64(1, after);
      statement.BindInt64(2, itemsPerPacket);
    }
    bool error = true;
    auto rows = statement.ExecuteQuery(&error);
    EXPECT_FALSE(error);
    QNGetResourcesData builder;
    QNListingWriter writer;
    QNGetResourcesData::QNResource reused;
    Packet packet;
    packet.highest = after;
    for (; rows->HasData(); rows->NextData()) {
      const auto fresh = QNGetResourcesData::ResourceFromRow(*rows, sharedFolderId);
      builder.AddResouce(fresh);
      QNGetResourcesData::ReadRow(*rows, sharedFolderId, reused);
      writer.AddResource(reused);
      packet.highest = std::max(packet.highest, fresh.mid);
      ++packet.rows;
    }
    const std::int64_t lmid = 1000;
    builder.set_lmid(lmid);
    builder.set_mid(packet.highest);
    builder.set_mcount(lmid - packet.highest);
    builder.set_recents(50);
    builder.set_stat("ok");
    packet.built = builder.ToJsonString();
    packet.written = writer.Finish(lmid, packet.highest, lmid - packet.highest, 50, "ok");
    return packet;
  }

  // Every packet of a listing, until one comes back empty.
  std::vector<Packet> ListAll(const char* sql, std::int64_t itemsPerPacket, std::int64_t sharedFolderId = 0) {
    std::vector<Packet> packets;
    std::int64_t after = 0;
    for (;;) {
      packets.push_back(ListPacket(sql, after, itemsPerPacket, sharedFolderId));
      if (packets.back().rows == 0 || packets.size() > 100) break;
      after = packets.back().highest;
    }
    return packets;
  }
};

struct ListingCase {
  const char* name;
  const char* sql;
  std::int64_t sharedFolderId;
};

TEST_F(ListingWriterTest, EveryPacketIsTheBuildersTextByteForByte) {
  const ListingCase listings[] = {{"library", QNHandleGetResources::kListingSql, 0},
                                  {"media app", QNHandleGetResources::kMediaAppListingSql, 0},
                                  {"share", QNHandleGetResources::kShareListingSql, 11}};
  for (const bool repair : {true, false}) {
    ScopedUtf8Repair scoped(repair);
    for (const ListingCase& listing : listings) {
      for (const std::int64_t itemsPerPacket : {1, 3, 1000}) {
        int rows = 0;
        for (const Packet& packet : ListAll(listing.sql, itemsPerPacket, listing.sharedFolderId)) {
          ASSERT_EQ(packet.written, packet.built)
              << listing.name << ", " << itemsPerPacket << " a packet, repair " << repair << ", after row " << rows;
          rows += packet.rows;
        }
        EXPECT_GT(rows, 0) << listing.name;
      }
    }
  }
}

// The fixture reaches what it is meant to: without these the comparison
// above would prove less than it says.
TEST_F(ListingWriterTest, FixtureHoldsTheOddCases) {
  ScopedUtf8Repair scoped(true);
  const std::string text = ListPacket(QNHandleGetResources::kListingSql, 0, 1000, 0).written;
  for (const char* part : {"\xEF\xBF\xBD", "\\\"quoted\\\" \\\\ back", "\\u0001\\u001F", "\\n", "\\t",
                           "INVALID-NAME_U-N-", "INVALID-NAME_U-N0", "\"delete\"", "\"aartist\": \"Band\"",
                           "\"genre\": [\n", "\"rating\": [\n", "\"duration\": 2147483647", "\"duration\": -1,",
                           "\"type\": \"l\"", "\"rootFolder\": 3", "日本", "\"mediaInfo\": {\n", "\"res\": [\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
  }
}

TEST(ListingWriter, AnEmptyPacketIsTheBuildersText) {
  QNGetResourcesData builder;
  builder.set_lmid(42);
  builder.set_mid(42);
  builder.set_mcount(0);
  builder.set_recents(50);
  builder.set_stat("ok");
  QNListingWriter writer;
  EXPECT_EQ(writer.Finish(42, 42, 0, 50, "ok"), builder.ToJsonString());
}

}  // namespace
