// Mark favourite over real TLS against a real library file: the flag is
// stored, shows in the next listing, and the request's failures.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library_protocol_fixture.h"

namespace qn_proto_test {
namespace {

// Sends signed 0xCC requests over TLS and judges each by its reply, by the isFavorite column read
// through SQL and by the flag in a fresh listing. SetUp adds resources 31 and 32, whose flags
// start as 0, so a refused request can be recognised by 31 still being 0. Each Mark call opens a
// connection of its own and expects the server to close it, whatever the outcome.
class MarkFavoriteTest : public LibraryProtocolTest {
 protected:
  void SetUp() override {
    LibraryProtocolTest::SetUp();
    AddResource(31, 1, "/lib/a.jpg", "f", 2);
    AddResource(32, 1, "/lib/b.jpg", "f", 2);
  }

  // The signed reply's text, or the binary error, or nothing.
  struct Answer {
    std::optional<std::string> text;
    // With both text and error empty, the server closed without a reply, which some refused
    // requests expect.
    std::optional<std::uint8_t> error;
    bool signature_ok = false;
  };
  Answer Mark(const std::string& json, const Signer& signer = {}) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(JsonRequest(0xCC, json, signer)));
    Answer answer;
    if (auto reply = client->ReadReply()) {
      if (reply->IsBinaryError()) {
        answer.error = reply->payload[0];
      } else {
        EXPECT_EQ(reply->type, 0xCC);
        answer.text = reply->Text();
        // The expected signature is recomputed from the reply's own type, length and text with the
        // default salt, even when the request was signed with another one.
        answer.signature_ok =
            reply->signature ==
            ServerSignature(0xCC, static_cast<std::uint32_t>(reply->payload.size()), {reply->Text()}, kDefaultSalt);
      }
    }
    // Checked after the reply has been read, and also when there was none: a silent end must still
    // be a close and not a hang.
    EXPECT_TRUE(client->ServerClosed());
    return answer;
  }

  std::string Favorite(std::int64_t id) {
    return Query("SELECT isFavorite FROM t_resources WHERE id = " + std::to_string(id));
  }

  bool ListedAsFavorite(std::int64_t id) {
    const Listing listing = List(R"({"mid":0,"ipp":-1})");
    // A listing may span packets, so the id is searched for in each of them.
    for (const auto& packet : listing.packets) {
      const auto doc = Parsed(packet.Text());
      for (const auto& resource : (*doc)["res"].GetArray()) {
        if (resource["id"].GetInt64() == id) return resource["isFavorite"].GetBool();
      }
    }
    // A missing resource fails the test here; the false returned below would otherwise pass for a
    // cleared flag.
    ADD_FAILURE() << "resource " << id << " not listed";
    return false;
  }
};

TEST_F(MarkFavoriteTest, SetAndClearShowInTheListing) {
  const Answer set = Mark(R"({"res":[{"id":31,"isFavorite":true},{"id":32,"isFavorite":true}]})");
  EXPECT_EQ(set.text, R"({"stat":"ok"})");
  EXPECT_TRUE(set.signature_ok);
  EXPECT_EQ(Favorite(31), "1");
  EXPECT_EQ(Favorite(32), "0");  // only the first object counts
  EXPECT_TRUE(ListedAsFavorite(31));
  EXPECT_FALSE(ListedAsFavorite(32));

  EXPECT_EQ(Mark(R"({"res":[{"id":31,"isFavorite":false}]})").text, R"({"stat":"ok"})");
  EXPECT_FALSE(ListedAsFavorite(31));
}

// An ok reply is therefore no proof that a row was changed.
TEST_F(MarkFavoriteTest, UnknownIdIsStillOk) {
  EXPECT_EQ(Mark(R"({"res":[{"id":999,"isFavorite":true}]})").text, R"({"stat":"ok"})");
}

TEST_F(MarkFavoriteTest, FailuresAndSilentEnds) {
  Signer oldVersion;
  oldVersion.db_version = "0.9";
  Signer wrongSaltAndVersion;
  wrongSaltAndVersion.db_version = "0.9";
  wrongSaltAndVersion.salt = ":";
  struct Case {
    const char* what;
    std::string json;
    Signer signer;
    std::optional<std::uint8_t> error;
  };
  // The second case spoils both version and salt: the version alone gives 107, so 109 shows that
  // the signature is judged before the version. Properly signed requests with unusable JSON get no
  // reply at all.
  const std::vector<Case> cases = {
      {"other library version", R"({"res":[{"id":31,"isFavorite":true}]})", oldVersion, 107},
      {"signature is checked first", R"({"res":[{"id":31,"isFavorite":true}]})", wrongSaltAndVersion, 109},
      {"flag as a number", R"({"res":[{"id":31,"isFavorite":1}]})", {}, std::nullopt},
      {"empty list", R"({"res":[]})", {}, std::nullopt},
      {"no id", R"({"res":[{"isFavorite":true}]})", {}, std::nullopt},
      {"not JSON", R"({"res":[)", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = Mark(c.json, c.signer);
    EXPECT_FALSE(answer.text);
    EXPECT_EQ(answer.error, c.error);
  }
  // The cases share one row, so a single look at the end covers them all.
  EXPECT_EQ(Favorite(31), "0");
}

TEST_F(MarkFavoriteTest, NoDatabaseAnswersFailed) {
  // Removed after SetUp, which needs the database to add its rows. The failure then comes as
  // signed JSON, not as a binary error.
  QNServiceRegistry::RemoveService(QNDatabaseService::kName);
  const Answer answer = Mark(R"({"res":[{"id":31,"isFavorite":true}]})");
  EXPECT_EQ(answer.text, R"({"stat":"failed"})");
  EXPECT_TRUE(answer.signature_ok);
}

}  // namespace
}  // namespace qn_proto_test
