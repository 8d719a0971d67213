// The listing document: rows of a real SQLite statement (the 23 listing
// columns given as literals, with the storage classes the library can hold)
// turned into "res" objects, and the document's top level.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "library/library_test_support.h"
#include "library/qn_result_set.h"
#include "library/qn_sql_statement.h"
#include "protocol/qn_get_resources_data.h"

namespace {

using qn_library_test::LibraryFixture;

// Turns rows of hand-written SELECT statements into the JSON listing and checks the parsed result.
// List carries the whole path: it runs the statement, passes each row through ResourceFromRow into
// the document, sets the status, writes the text and parses it back. Row supplies the SELECT text,
// with the columns under test pasted in as SQL. The statements need the library service, which
// SetUp starts after the base fixture. The two tests at the end use no database and call the
// document class directly.
class GetResourcesDataTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    StartService();
  }

  // The document of the rows of `select` (23 columns), written and parsed.
  rapidjson::Document List(const std::string& select, std::int64_t sharedFolderId = 0) {
    QNSqlStatement statement(service_);
    EXPECT_TRUE(statement.Prepare(select)) << select;
    bool error = true;
    auto rows = statement.ExecuteQuery(&error);
    EXPECT_FALSE(error);
    QNGetResourcesData document;
    // The result already stands on its first row after the query, so the loop tests for data
    // before it moves on; an empty result gives an empty "res".
    for (; rows->HasData(); rows->NextData()) {
      document.AddResouce(QNGetResourcesData::ResourceFromRow(*rows, sharedFolderId));
    }
    document.set_stat("ok");
    text_ = document.ToJsonString();
    rapidjson::Document parsed;
    // This form of Parse copies strings into the document, so the returned value stays valid when
    // the next call to List overwrites text_.
    parsed.Parse(text_.c_str(), text_.size());
    EXPECT_FALSE(parsed.HasParseError()) << text_;
    return parsed;
  }

  // RapidJSON keeps members in the order they were parsed, which lets the tests compare the order
  // the writer used and not just the set of names.
  static std::vector<std::string> Keys(const rapidjson::Value& object) {
    std::vector<std::string> keys;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
    return keys;
  }

  std::string text_;
};

// A listing row: id, pid, fav, lastModified, path, type, size, libType, the
// ten media columns, mid, goodMetadata, mtype, rootFolder, taken.
std::string Row(const std::string& path, const std::string& type, const std::string& libType, const std::string& good,
                const std::string& media, const std::string& tail = "'update', 0, 42") {
  // The arguments are SQL and not plain values: text has to bring its own quotes, and in return a
  // test can pass NULL, a blob or an expression.
  return "SELECT 77, 5, 1, 1700000000, " + path + ", " + type + ", 1234, " + libType + ", " + media + ", 9, " + good +
         ", " + tail;
}
const std::string kMedia = "'Title', 2001, 'Rock', 59.9, 'Artist', 'Album', 'Band', 3, 'Notes', '5'";
// Same storage classes as kMedia but empty or zero, so that leaving a field out is tested on real
// values and not only on NULL.
const std::string kNoMedia = "'', 0, '', 0.0, '', '', '', 0, '', ''";

TEST_F(GetResourcesDataTest, FileRowWithMetadataKeepsTheWriterOrderAndTheMediaRules) {
  const auto doc = List(Row("'/music/a.mp3'", "'f'", "8", "1", kMedia));
  const auto& file = doc["res"][0];
  // The names come out in alphabetical order, whatever the column order of the row. A file has
  // "mediaInfo" where a folder has "rootFolder".
  EXPECT_EQ(Keys(file), (std::vector<std::string>{"id", "isFavorite", "lastAccess", "libflags", "libtype", "mediaInfo",
                                                  "mid", "mtype", "name", "path", "pid", "size", "type"}));
  EXPECT_EQ(file["id"].GetInt64(), 77);
  EXPECT_EQ(file["pid"].GetInt64(), 5);
  EXPECT_TRUE(file["isFavorite"].GetBool());
  EXPECT_EQ(file["lastAccess"].GetInt64(), 1700000000);
  EXPECT_EQ(file["libtype"].GetInt(), 8);
  // Not derived from the row's libType of 8: the folder cases below expect the same 15 with other
  // types.
  EXPECT_EQ(file["libflags"].GetInt(), 15);
  EXPECT_EQ(file["mid"].GetInt64(), 9);
  EXPECT_STREQ(file["mtype"].GetString(), "update");
  EXPECT_STREQ(file["name"].GetString(), "a.mp3");
  EXPECT_EQ(file["size"].GetInt64(), 1234);
  EXPECT_STREQ(file["type"].GetString(), "f");

  const auto& info = file["mediaInfo"];
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"aartist", "album", "artist", "description", "duration", "genre",
                                                  "rating", "taken", "title", "track", "year"}));
  EXPECT_EQ(info["duration"].GetInt(), 59);  // truncated, not rounded
  // Genre, artist and rating become arrays even with a single value, while the album stays a plain
  // string.
  ASSERT_TRUE(info["genre"].IsArray());
  EXPECT_STREQ(info["genre"][0].GetString(), "Rock");
  ASSERT_TRUE(info["artist"].IsArray());
  ASSERT_TRUE(info["rating"].IsArray());
  EXPECT_TRUE(info["album"].IsString());
  EXPECT_EQ(info["taken"].GetInt64(), 42);
}

TEST_F(GetResourcesDataTest, MediaFieldsNeedTheMetadataFlagAndLeaveOutEmptyValues) {
  const auto unflagged = List(Row("'/a.mp3'", "'f'", "8", "0", kMedia));
  // The row holds full media values, but its flag is 0. "taken" comes from the last column and
  // does not depend on the flag.
  EXPECT_EQ(Keys(unflagged["res"][0]["mediaInfo"]), std::vector<std::string>{"taken"});

  const auto empty = List(Row("'/a.mp3'", "'f'", "8", "1", kNoMedia));
  EXPECT_EQ(Keys(empty["res"][0]["mediaInfo"]), std::vector<std::string>{"taken"});

  const auto negative =
      List(Row("'/a.mp3'", "'f'", "8", "1", "NULL, NULL, NULL, -1.5, NULL, NULL, NULL, NULL, NULL, NULL"));
  // Truncation goes towards zero, so -1.5 becomes -1, and a negative duration does not count as
  // empty.
  EXPECT_EQ(negative["res"][0]["mediaInfo"]["duration"].GetInt(), -1);
}

TEST_F(GetResourcesDataTest, FoldersLibrariesAndDeletionsAreFolderObjects) {
  struct Case {
    const char* what;
    std::string select;
    const char* type;
    int libtype;
    const char* path;
    const char* name;
  };
  // A "d" row reports libtype 15 whatever it stores (4 and 1 here), an "l" row keeps its own 8,
  // and a deleted row has 0. Two placeholders stand in for a missing path: the one ending in "0"
  // for empty text, the other for NULL or a blob.
  const std::vector<Case> cases = {
      {"folder", Row("'/photos/trip'", "'d'", "4", "0", kMedia), "d", 15, "/photos/trip", "trip"},
      {"virtual library", Row("'Music'", "'l'", "8", "0", kNoMedia), "l", 8, "Music", "Music"},
      {"deleted resource",
       "SELECT 77, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
       "NULL, 9, NULL, 'delete', NULL, NULL",
       "", 0, "INVALID-NAME_U-N-", "INVALID-NAME_U-N-"},
      {"empty path", Row("''", "'d'", "1", "0", kNoMedia), "d", 15, "INVALID-NAME_U-N0", "INVALID-NAME_U-N0"},
      {"path of another class", Row("x'2f61'", "'d'", "1", "0", kNoMedia), "d", 15, "INVALID-NAME_U-N-",
       "INVALID-NAME_U-N-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto doc = List(c.select);
    const auto& folder = doc["res"][0];
    EXPECT_EQ(Keys(folder), (std::vector<std::string>{"id", "isFavorite", "lastAccess", "libflags", "libtype", "mid",
                                                      "mtype", "name", "path", "pid", "rootFolder", "size", "type"}));
    EXPECT_STREQ(folder["type"].GetString(), c.type);
    EXPECT_EQ(folder["libtype"].GetInt(), c.libtype);
    EXPECT_EQ(folder["libflags"].GetInt(), 15);
    // Folder objects report size 0 although Row puts 1234 in that column.
    EXPECT_EQ(folder["size"].GetInt64(), 0);
    EXPECT_STREQ(folder["path"].GetString(), c.path);
    EXPECT_STREQ(folder["name"].GetString(), c.name);
    EXPECT_EQ(folder["mid"].GetInt64(), 9);
  }
  // Picks the deletion by its position in the table, so a case inserted before it has to move this
  // index too.
  const auto deleted = List(cases[2].select);
  EXPECT_FALSE(deleted["res"][0]["isFavorite"].GetBool());
  EXPECT_STREQ(deleted["res"][0]["mtype"].GetString(), "delete");
}

TEST_F(GetResourcesDataTest, ValuesOfAnotherStorageClassAreNotConverted) {
  // An integer modification type, a text size and a real libType: none of
  // them is the class its field reads.
  const auto doc = List("SELECT 77, '5', 1, 1700000000, '/a', 'f', '1234', 8.0, " + kNoMedia + ", 9, 0, 3, 0, 42");
  const auto& file = doc["res"][0];
  // A converting read would give 5, 1234, 8 and "3" for these four fields; each falls back to zero
  // or empty text instead.
  EXPECT_EQ(file["pid"].GetInt64(), 0);
  EXPECT_EQ(file["size"].GetInt64(), 0);
  EXPECT_EQ(file["libtype"].GetInt(), 0);
  EXPECT_STREQ(file["mtype"].GetString(), "");
}

TEST_F(GetResourcesDataTest, SharedFolderRowHasNoParent) {
  // The row has id 77 and parent 5. Only when the shared folder is that same id is the parent
  // hidden; with 78 it stays 5.
  const auto doc = List(Row("'/share'", "'d'", "15", "0", kNoMedia), 77);
  EXPECT_EQ(doc["res"][0]["pid"].GetInt64(), 0);
  const auto other = List(Row("'/share'", "'d'", "15", "0", kNoMedia), 78);
  EXPECT_EQ(other["res"][0]["pid"].GetInt64(), 5);
}

TEST_F(GetResourcesDataTest, InvalidUtf8InAPathIsReplacedInPathAndName) {
  const auto doc = List(Row("'/x/' || CAST(x'ff' AS TEXT) || 'b'", "'f'", "1", "0", kNoMedia));
  // The byte ff can never occur in valid UTF-8 and is replaced by U+FFFD, three bytes long. The
  // literal is split because "b" is a hex digit and would otherwise be read as part of the last
  // escape.
  EXPECT_EQ(std::string(doc["res"][0]["path"].GetString()),
            "/x/\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(std::string(doc["res"][0]["name"].GetString()),
            "\xEF\xBF\xBD"
            "b");
}

TEST(GetResourcesDocumentTest, TopLevelKeysAndTheFailedForm) {
  QNGetResourcesData empty;
  empty.set_lmid(7);
  empty.set_mid(7);
  empty.set_mcount(0);
  empty.set_recents(50);
  empty.set_stat("ok");
  const std::string text = empty.ToJsonString();
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  std::vector<std::string> keys;
  for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) keys.emplace_back(doc.MemberBegin()[i].name.GetString());
  // Alphabetical again, although the setters ran in another order. "res" is written as an empty
  // array even though no resource was added.
  EXPECT_EQ(keys, (std::vector<std::string>{"lmid", "mcount", "mid", "recents", "res", "stat"}));
  EXPECT_TRUE(doc["res"].IsArray());
  EXPECT_EQ(doc["res"].Size(), 0u);

  QNGetResourcesData failed;
  failed.set_stat("failed");
  rapidjson::Document failedDoc;
  const std::string failedText = failed.ToJsonString();
  failedDoc.Parse(failedText.c_str());
  // Without the numeric setters the document shrinks from six members to two, one of them "stat".
  EXPECT_EQ(failedDoc.MemberCount(), 2u);
  EXPECT_STREQ(failedDoc["stat"].GetString(), "failed");
}

TEST(GetResourcesDocumentTest, NameOfPath) {
  // A trailing slash gives "." and not the last folder's name, the root gives itself, and a path
  // without a slash is returned whole.
  const std::vector<std::pair<std::string, std::string>> cases = {{"/a/b.jpg", "b.jpg"}, {"/a/b/", "."},  {"/", "/"},
                                                                  {"plain", "plain"},    {"/top", "top"}, {"a/", "."}};
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(QNGetResourcesData::NameOfPath(path), name) << path;
  }
}

}  // namespace
