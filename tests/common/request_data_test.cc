// Message bodies written as JSON text and as URL form, and the UTF-8 repair
// of the daemon's JSON.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "common/json_parser.h"
#include "common/qn_json_type_array.h"
#include "common/qn_json_type_bool.h"
#include "common/qn_json_type_int.h"
#include "common/qn_json_type_object.h"
#include "common/qn_json_type_string.h"
#include "common/qn_request_data.h"
#include "common/qn_request_data_serializer.h"
#include "common/qn_utf8_utils.h"

namespace {

// These helpers return the base pointer, so one case table can mix value types.
std::shared_ptr<QNJsonTypeBase> Str(const std::string& v) { return std::make_shared<QNJsonTypeString>(v); }
std::shared_ptr<QNJsonTypeBase> Int(long long v) { return std::make_shared<QNJsonTypeInt>(v); }
std::shared_ptr<QNJsonTypeBase> Bool(bool v) { return std::make_shared<QNJsonTypeBool>(v); }

// Parses with RapidJSON's DOM (a reader independent of ours); fails the test
// when the text is not one JSON object.
rapidjson::Document ParseDocument(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one. The document is returned even after a failure.
  EXPECT_FALSE(doc.HasParseError()) << text;
  EXPECT_TRUE(doc.IsObject()) << text;
  return doc;
}

// RapidJSON keeps members in the order it read them, so this shows the order in which the fields
// were written. An empty key adds nothing but its separator: "", "list" and "on" give ",list,on".
std::string KeysInOrder(const rapidjson::Value& object) {
  std::string keys;
  const char* separator = "";
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    keys += separator;
    keys += it->name.GetString();
    separator = ",";
  }
  return keys;
}

// Restores the process-wide repair switch whatever a test did with it.
class RequestDataTest : public testing::Test {
 protected:
  ~RequestDataTest() override { QNRequestDataSerializer::SetUtf8Repair(true); }
};

TEST_F(RequestDataTest, FieldsComeOutInByteOrderOfTheirKeysInBothForms) {
  struct Case {
    const char* label;
    // A vector of pairs rather than a map, so that the insertion order and repeated keys reach
    // AddField as listed.
    std::vector<std::pair<std::string, long long>> added;
    std::string url;
    std::string keys;
  };
  const Case cases[] = {
      {"insertion order does not count", {{"uid", 1}, {"email", 2}}, "email=2&uid=1", "email,uid"},
      {"upper case before lower case", {{"a", 1}, {"Z", 2}, {"_", 3}}, "Z=2&_=3&a=1", "Z,_,a"},
      {"prefix first", {{"ab", 1}, {"a", 2}}, "a=2&ab=1", "a,ab"},
      // Bytes compare unsigned: a UTF-8 key sorts after every ASCII key.
      {"high bytes last", {{"\xc3\xa9", 1}, {"z", 2}}, "z=2&\xc3\xa9=1", "z,\xc3\xa9"},
      {"first value of a key stays", {{"uid", 1}, {"uid", 2}}, "uid=1", "uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QNRequestData body;
    // In the last case the second "uid" is added with 2, yet both forms must still show the key
    // once, and the URL form its first value 1.
    for (const auto& [key, value] : c.added) body.AddField(key, Int(value));
    EXPECT_EQ(body.ToUrlString(), c.url);
    EXPECT_EQ(KeysInOrder(ParseDocument(body.ToJsonString())), c.keys);
  }
}

TEST_F(RequestDataTest, UrlFormEncodesEachValueOnce) {
  // The inner object's own form is a=1&b=x%26y. As a value it is encoded once more, so "=" becomes
  // %3D, "&" becomes %26 and the "%" of %26 becomes %25, giving a%3D1%26b%3Dx%2526y.
  auto inner = std::make_shared<QNJsonTypeObject>();
  inner->AddField("b", Str("x&y"));
  inner->AddField("a", Int(1));
  // The URL form does not carry an array's elements: the 1 added here appears nowhere in the
  // expected text.
  auto list = std::make_shared<QNJsonTypeArray>();
  list->AddValue(Int(1));

  struct Case {
    const char* label;
    std::shared_ptr<QNJsonTypeBase> value;
    std::string url;
  };
  const Case cases[] = {
      {"text with a blank", Str("x y"), "k=x%20y"},
      {"reserved characters", Str("a b&c=d/~-_."), "k=a%20b%26c%3Dd%2F~-_."},
      {"byte above 0x7f", Str("\xe9"), "k=%E9"},
      {"negative integer", Int(-42), "k=-42"},
      {"true", Bool(true), "k=true"},
      {"false", Bool(false), "k=false"},
      {"nested object as its own form, encoded again", inner, "k=a%3D1%26b%3Dx%2526y"},
      {"array as the class name", list, "k=QNJsonTypeArray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new body for each case, since a second "k" in the same body would be ignored.
    QNRequestData body;
    body.AddField("k", c.value);
    EXPECT_EQ(body.ToUrlString(), c.url);
  }
}

TEST_F(RequestDataTest, LoginFormOfThePart) {
  QNRequestData body;
  body.AddField("uid", Int(7));
  body.AddField("pass", Str("x y"));
  // "uid" was added first, but "pass" sorts before it.
  EXPECT_EQ(body.ToUrlString(), "pass=x%20y&uid=7");
}

TEST_F(RequestDataTest, EmptyBody) {
  QNRequestData body;
  // No fields give an empty string as a form, but an object without members as JSON.
  EXPECT_EQ(body.ToUrlString(), "");
  rapidjson::Document doc = ParseDocument(body.ToJsonString());
  EXPECT_EQ(doc.MemberCount(), 0U);
}

TEST_F(RequestDataTest, JsonTextKeepsTypesNestingAndEscapes) {
  auto element = std::make_shared<QNJsonTypeObject>();
  // The quote, the backslash, the newline and the control byte 0x01 may not stand bare in a JSON
  // string, so this value passes only if each one is escaped.
  element->AddField("name", Str("a \"quoted\"\\ line\nend\x01"));
  // The smallest 64-bit integer. It is written as a subtraction because 9223372036854775808 does
  // not fit a long long before the minus sign is applied.
  element->AddField("id", Int(-9223372036854775807LL - 1));
  auto list = std::make_shared<QNJsonTypeArray>();
  list->AddValue(element);
  list->AddValue(Str("second"));
  list->AddValue(Bool(false));
  QNRequestData body;
  body.AddField("list", list);
  body.AddField("on", Bool(true));
  // The empty key is a valid key and sorts before the others, although it is added last.
  body.AddField("", Str("empty key"));

  const std::string text = body.ToJsonString();
  rapidjson::Document doc = ParseDocument(text);
  EXPECT_EQ(KeysInOrder(doc), ",list,on");
  EXPECT_STREQ(doc[""].GetString(), "empty key");
  EXPECT_TRUE(doc["on"].IsTrue());
  const auto& array = doc["list"];
  // Fatal checks, because the indexing below needs an array of three elements.
  ASSERT_TRUE(array.IsArray());
  ASSERT_EQ(array.Size(), 3U);
  EXPECT_EQ(KeysInOrder(array[0]), "id,name");
  EXPECT_EQ(array[0]["id"].GetInt64(), -9223372036854775807LL - 1);
  // Built with the explicit length, so the whole value is compared and not just the part before a
  // possible NUL.
  EXPECT_EQ(std::string(array[0]["name"].GetString(), array[0]["name"].GetStringLength()),
            "a \"quoted\"\\ line\nend\x01");
  EXPECT_STREQ(array[1].GetString(), "second");
  EXPECT_TRUE(array[2].IsFalse());
  // Pretty-printed: one field a line.
  EXPECT_NE(text.find('\n'), std::string::npos);
}

TEST_F(RequestDataTest, ThumbnailRequestReadsBackThroughTheFlatMap) {
  QNRequestData request;
  request.AddField("_path", Str("/media/pictures/p 1.jpg"));
  request.AddField("_width", Int(190));
  request.AddField("_height", Int(190));
  request.AddField("_full_screen", Bool(false));
  // Larger than 2147483647, the limit of a signed 32-bit integer, so it reads back unchanged only
  // if the writer and the parser both keep 64 bits.
  request.AddField("_resource_id", Int(3528632601LL));
  request.AddField("_thumbnail_folder", Str("/cache/thumbs"));
  request.AddField("_default_thumbnail_folder", Str("./res"));
  request.AddField("_cache_only", Bool(true));

  const std::string text = request.ToJsonString();
  JSON::JSONParser parser;
  // The parser reports success as 0; the node lookups below depend on it.
  ASSERT_EQ(parser.parse(text.data(), static_cast<unsigned>(text.size())), 0);
  EXPECT_EQ(parser.node("_path")->stringValue, "/media/pictures/p 1.jpg");
  EXPECT_EQ(parser.node("_width")->intValue, 190);
  EXPECT_EQ(parser.node("_resource_id")->intValue, 3528632601LL);
  // The type is checked as well as the value, so that a false is known to have been read as a
  // boolean.
  EXPECT_EQ(parser.node("_full_screen")->type, JSON::JSONNodeTypeBool);
  EXPECT_FALSE(parser.node("_full_screen")->boolValue);
  EXPECT_TRUE(parser.node("_cache_only")->boolValue);
  EXPECT_EQ(parser.node("_default_thumbnail_folder")->stringValue, "./res");
  // Eight fields went in, so none was lost and no extra node was made.
  EXPECT_EQ(parser.nodes().size(), 8U);
}

TEST_F(RequestDataTest, DaemonRepairsInvalidUtf8AndHelpersPassItOn) {
  QNRequestData request;
  // 0xE9 opens a three-byte sequence in UTF-8, but a "." follows instead of a continuation byte,
  // so the byte is invalid on its own.
  request.AddField("filePath", Str("/music/caf\xe9.mp3"));

  rapidjson::Document repaired = ParseDocument(request.ToJsonString());
  // The bytes EF BF BD are U+FFFD, the replacement character; the text around the bad byte stays
  // as it was.
  EXPECT_STREQ(repaired["filePath"].GetString(), "/music/caf\xef\xbf\xbd.mp3");

  // The same request is written again without being rebuilt, so the repair happens while writing
  // and leaves the stored value alone. The fixture's destructor turns the switch back on.
  QNRequestDataSerializer::SetUtf8Repair(false);
  const std::string asSent = request.ToJsonString();
  EXPECT_NE(asSent.find("caf\xe9.mp3"), std::string::npos);
}

TEST_F(RequestDataTest, NullValuesAreNotStored) {
  QNRequestData body;
  body.AddField("k", nullptr);
  auto list = std::make_shared<QNJsonTypeArray>();
  // The null is dropped but the list itself is still stored, so "l" appears with no elements while
  // "k" does not appear at all.
  list->AddValue(nullptr);
  body.AddField("l", list);
  EXPECT_EQ(body.ToUrlString(), "l=QNJsonTypeArray");
  rapidjson::Document doc = ParseDocument(body.ToJsonString());
  EXPECT_EQ(KeysInOrder(doc), "l");
  EXPECT_EQ(doc["l"].Size(), 0U);
}

// The texts are std::string because one case holds a NUL byte, at which a C string would end.
struct Utf8Case {
  const char* label;
  std::string in;
  std::string out;
};

// GoogleTest prints a failing parameter through this operator, so a message shows the label
// instead of the raw bytes.
std::ostream& operator<<(std::ostream& os, const Utf8Case& c) { return os << c.label; }

class Utf8RepairTest : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8RepairTest, ReplacesEachInvalidSequenceOnce) { EXPECT_EQ(convert_to_utf8(GetParam().in), GetParam().out); }

// Must stay above kUtf8Cases: the variables of one file are initialised from top to bottom, and
// the table is built from this string.
const std::string kFFFD = "\xef\xbf\xbd";

// A broken sequence gives one replacement however many bytes it has: the surrogate ED A0 80
// becomes one U+FFFD, and so does the cut-off E2 82. FF and FE cannot begin a sequence, so each is
// replaced separately and the pair gives two.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", ""},
    {"ascii", "plain /path.txt", "plain /path.txt"},
    {"valid_two_three_four_bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"},
    {"latin1_byte", "caf\xe9!", "caf" + kFFFD + "!"},
    {"lone_continuation", "a\x80z", "a" + kFFFD + "z"},
    {"truncated_at_end", "ok\xe2\x82", "ok" + kFFFD},
    {"truncated_before_ascii", "\xe2\x82z", kFFFD + "z"},
    {"overlong_slash", "\xc0\xaf", kFFFD},
    {"utf16_surrogate", "\xed\xa0\x80", kFFFD},
    {"beyond_unicode", "\xf4\x90\x80\x80", kFFFD},
    {"ff_and_fe", "\xff\xfe", kFFFD + kFFFD},
    {"nul_is_valid", std::string("a\0b", 3), std::string("a\0b", 3)},
    // Long ASCII runs are skipped in blocks: faults right after one, and
    // sequences cut short by an ASCII byte, must still be found.
    {"latin1_after_long_ascii", "abcdefghijklmnop\xe9", "abcdefghijklmnop" + kFFFD},
    {"sequence_cut_by_ascii",
     "0123456789\xe2\x82"
     "abcdefghij",
     "0123456789" + kFFFD + "abcdefghij"},
    {"valid_after_long_ascii", "0123456789abcdef\xc3\xa9xyz", "0123456789abcdef\xc3\xa9xyz"},
    {"fault_after_valid_run", "\xc3\xa9\xe2\x82\xac\xff", "\xc3\xa9\xe2\x82\xac" + kFFFD},
};

// The labels become test names, which may hold only letters, digits and underscores; hence their
// spelling, unlike the free text in the tables above.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8RepairTest, testing::ValuesIn(kUtf8Cases),
                         [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.label); });

}  // namespace
