// The flat map that JSONParser builds from a text, and the compact writer.

#include "common/json_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/log_capture.h"

namespace {

using JSON::JSONNode;
using JSON::JSONParser;

// The whole map on one line, in name order: each node as its type number,
// "|" and its compact text (type-0 nodes, which write nothing, by name).
std::string Describe(const JSONParser& parser) {
  std::string out;
  // The expected strings rely on the map iterating in name order: "stat", "sid", "uid" in the text
  // come out as sid, stat, uid.
  for (const auto& [name, node] : parser.nodes()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(node->type) + "|";
    out += node->type == JSON::JSONNodeTypeNone ? name : node->JSONRepresentation();
  }
  return out;
}

struct ParseCase {
  // The label also becomes the suffix of the test name, where GoogleTest takes only letters,
  // digits and underscores.
  const char* label;
  std::string text;
  int result;
  // The map is checked after failed parses too, because nodes finished before the error stay in
  // it.
  std::string map;
};

// Failure messages show the label through this operator; without it GoogleTest would print the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.label; }

class JsonParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseTest, GivesTheFlatMap) {
  const ParseCase& c = GetParam();
  JSONParser parser;
  // The length goes along with the pointer, so a text with a NUL byte inside or at its end reaches
  // the parser whole.
  EXPECT_EQ(parser.parse(c.text.data(), static_cast<unsigned>(c.text.size())), c.result);
  EXPECT_EQ(parser.error(), c.result);
  EXPECT_EQ(Describe(parser), c.map);
}

// The digit before "|" is the node type: 0 no value, 1 text, 2 integer, 3 float, 4 list of texts,
// 5 list of objects, 6 boolean. Names share one flat map at any depth and the last one read wins,
// so {"id":1,"user":{"id":2}} leaves id 2. Result 2 means the text was not valid JSON, yet
// {"a":1,"b" still leaves a. A list is stored only once it is closed, so {"a":[1,2 leaves nothing.
const ParseCase kParseCases[] = {
    {"scalars", R"({"stat":"ok","sid":"abc","uid":42})", 0, R"(1|"sid":"abc" 1|"stat":"ok" 2|"uid":42)"},
    {"nested_object_is_lifted", R"({"a":{"b":true}})", 0, R"(6|"b":true)"},
    {"later_name_wins_at_any_depth", R"({"id":1,"user":{"id":2}})", 0, R"(2|"id":2)"},
    {"deeper_name_loses_to_later_top", R"({"user":{"id":2},"id":1})", 0, R"(2|"id":1)"},
    {"scalar_array_as_texts", R"({"tags":["x",1,2.5,true,null]})", 0, R"(4|"tags":["x","1","2.5","1"])"},
    {"bool_false_in_list", R"({"t":[false]})", 0, R"(4|"t":["0"])"},
    {"object_array", R"({"recipients":[{"recipient_address":"r1"},{"recipient_address":"r2","n":3}]})", 0,
     R"(5|"recipients":[{"recipient_address":"r1"},{"n":3,"recipient_address":"r2"}])"},
    {"null_dropped", R"({"k":null})", 0, ""},
    {"null_between_fields", R"({"a":1,"k":null,"b":"x"})", 0, R"(2|"a":1 1|"b":"x")"},
    {"truncated_after_second_key", R"({"a":1,"b")", 2, R"(2|"a":1)"},
    {"truncated_in_value", R"({"a":"x","b":tr)", 2, R"(1|"a":"x")"},
    {"truncated_in_array", R"({"a":[1,2)", 2, ""},
    {"value_after_nested_object_in_element_dropped", R"({"arr":[{"x":1,"in":{"y":2},"z":3}]})", 0,
     R"(5|"arr":[{"y":2}])"},
    {"array_in_element_replaces_outer", R"({"a":[{"x":[1,2]}]})", 0, R"(4|"x":["1","2"])"},
    {"array_in_array_ends_outer", R"({"a":[[1,2],[3]]})", 0, R"(4|"a":["1","2"])"},
    {"object_then_scalars_in_array", R"({"m":[1,{"k":2},3]})", 0, R"(5|"m":[{"k":2}])"},
    {"empty_text", "", 0, ""},
    {"blanks_only", " \n\t ", 0, ""},
    {"trailing_nul_byte", std::string(R"({"a":1})") + '\0', 0, R"(2|"a":1)"},
    {"top_level_array", "[1,2,3]", 0, ""},
    {"top_level_scalar", "17", 0, ""},
    {"empty_array_is_type_0", R"({"e":[]})", 0, "0|e"},
    {"empty_object_leaves_nothing", R"({"o":{}})", 0, ""},
    {"integer_too_big_reads_0", R"({"big":99999999999999999999,"l":[18446744073709551615]})", 0,
     R"(2|"big":0 4|"l":["0"])"},
    {"int64_limits", R"({"lo":-9223372036854775808,"hi":9223372036854775807})", 0,
     R"(2|"hi":9223372036854775807 2|"lo":-9223372036854775808)"},
    {"floats", R"({"a":1e2,"b":0.1,"c":-2.5E-1,"d":1.0})", 0, R"(3|"a":100 3|"b":0.1 3|"c":-0.25 3|"d":1)"},
    {"float_beyond_32_bits", R"({"f":1e39})", 0, R"(3|"f":inf)"},
    {"number_too_big_for_double", R"({"a":1,"f":1e400})", 2, R"(2|"a":1)"},
    {"trailing_garbage", R"({"a":1} x)", 2, R"(2|"a":1)"},
    {"two_roots", R"({"a":1}{"b":2})", 2, R"(2|"a":1)"},
    {"not_json", "hello", 2, ""},
    {"single_quotes", "{'a':1}", 2, ""},
    {"bare_control_char_in_string", std::string("{\"a\":\"x\x01y\"}"), 2, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonParseTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.label); });

TEST(JsonParser, StringEscapesAreResolvedAndBytesPassThrough) {
  const std::string text = "{\"s\":\"q\\\"b\\\\s\\/n\\nt\\tu\\u00e9z\\u0000\",\"raw\":\"\xff\xfe\"}";
  JSONParser parser;
  ASSERT_EQ(parser.parse(text.data(), static_cast<unsigned>(text.size())), 0);
  EXPECT_EQ(parser.node("s")->stringValue, std::string("q\"b\\s/n\nt\tu\xc3\xa9z\0", 15));
  // The reader does not judge UTF-8: a peer's bytes reach the caller as sent.
  EXPECT_EQ(parser.node("raw")->stringValue, "\xff\xfe");
}

TEST(JsonParser, NullLogsOneDebugLine) {
  // The capture has to exist before the parse, because the debug line is written while the null is
  // being read.
  qn_test::LogCapture log;
  JSONParser parser;
  const std::string text = R"({"k":null})";
  ASSERT_EQ(parser.parse(text.data(), static_cast<unsigned>(text.size())), 0);
  // A null leaves no node at all, so a caller sees the same nullptr as for a name that was never
  // sent.
  EXPECT_EQ(parser.node("k"), nullptr);
  ASSERT_EQ(log.Lines().size(), 1U);
  EXPECT_TRUE(log.Contains("NULL value"));
}

TEST(JsonParser, ElementFieldsAreReadThroughObjectNode) {
  const std::string text = R"({"recipients":[{"recipient_address":"r1"},{"recipient_address":"r2","n":3}],"id":9})";
  JSONParser parser;
  ASSERT_EQ(parser.parse(text.data(), static_cast<unsigned>(text.size())), 0);
  auto recipients = parser.node("recipients");
  ASSERT_NE(recipients, nullptr);
  // The type is checked before the list is used, since objectsList() gives nullptr on a node that
  // is not a list of objects.
  ASSERT_EQ(recipients->type, JSON::JSONNodeTypeObjectArray);
  ASSERT_NE(recipients->objectsList(), nullptr);
  ASSERT_EQ(recipients->objectsList()->size(), 2U);
  // Elements keep the order of the text, so index 1 is the object with "r2" and "n".
  auto second = recipients->objectsList()->at(1);
  EXPECT_EQ(second->type, JSON::JSONNodeTypeObject);
  EXPECT_EQ(second->ObjectNode("recipient_address")->stringValue, "r2");
  // Fields of an element stay inside that element. They are reached through ObjectNode and do not
  // appear in the parser's own map, unlike the fields of an object nested outside a list.
  EXPECT_EQ(second->ObjectNode("n")->intValue, 3);
  EXPECT_EQ(second->ObjectNode("missing"), nullptr);
  // Lookups on nodes of other types give nothing rather than a wrong field.
  EXPECT_EQ(recipients->ObjectNode("recipient_address"), nullptr);
  EXPECT_EQ(parser.node("id")->objectsList(), nullptr);
}

TEST(JsonParser, NodesOutliveTheParserAndAParseStartsAfresh) {
  std::shared_ptr<JSONNode> kept;
  {
    JSONParser parser;
    // The text stops after the comma, so the parser fails with the list still open and one element
    // already read.
    const std::string first = R"({"a":[1,)";
    EXPECT_EQ(parser.parse(first.data(), static_cast<unsigned>(first.size())), 2);
    // A text that ended inside an array must not leave that array open for
    // the next text: "b" would land in it instead of the map.
    const std::string second = R"({"b":2})";
    ASSERT_EQ(parser.parse(second.data(), static_cast<unsigned>(second.size())), 0);
    EXPECT_EQ(Describe(parser), R"(2|"b":2)");
    // The shared pointer keeps the node alive once the parser is destroyed at the end of this
    // block.
    kept = parser.node("b");
  }
  // The parser is gone here, so the value must belong to the node and not to memory of the parser
  // or of the text.
  EXPECT_EQ(kept->intValue, 2);
}

TEST(JsonParser, DeepNestingNeitherCrashesNorKeepsStructure) {
  // At 100000 levels, code that used a stack frame per level would be likely to run out of stack,
  // in the parse or in the clean-up afterwards.
  constexpr size_t kDepth = 100000;
  struct Deep {
    const char* label;
    std::string text;
    int result;
  };
  const Deep cases[] = {
      {"unclosed arrays", std::string(kDepth, '['), 2},
      {"closed arrays", std::string(kDepth, '[') + std::string(kDepth, ']'), 0},
      {"closed objects",
       [] {
         std::string t;
         // Each round opens one more object under the same name, giving {"a":{"a":...1}}, closed
         // by as many braces as were opened.
         for (size_t i = 0; i < kDepth; ++i) t += "{\"a\":";
         t += "1";
         t += std::string(kDepth, '}');
         return t;
       }(),
       0},
  };
  for (const Deep& c : cases) {
    SCOPED_TRACE(c.label);
    // A new parser per case also runs its destructor each time, so tearing down after a deep text
    // is covered as well.
    JSONParser parser;
    EXPECT_EQ(parser.parse(c.text.data(), static_cast<unsigned>(c.text.size())), c.result);
  }
}

TEST(JsonParser, AddNodeNeedsANamedNodeAndReplacesByName) {
  JSONParser parser;
  EXPECT_FALSE(parser.addNode(nullptr));
  // The name is the key in the map, so a node with an empty one is refused.
  EXPECT_FALSE(parser.addNode(std::make_shared<JSONNode>(std::string(), std::string("v"))));
  EXPECT_TRUE(parser.addNode(std::make_shared<JSONNode>("k", std::string("first"))));
  // Adding under a name already present counts as success and replaces the old node; the first
  // value cannot be reached through the parser afterwards.
  EXPECT_TRUE(parser.addNode(std::make_shared<JSONNode>("k", std::string("second"))));
  EXPECT_EQ(parser.node("k")->stringValue, "second");
}

// --- The compact writer ---

std::shared_ptr<JSONNode> IntNode(const std::string& name, long long value) {
  // The node starts with a name only; setValue gives it both its value and its integer type.
  // Taking long long here lets callers pass plain numbers such as 101 or -3.
  auto node = std::make_shared<JSONNode>(name);
  node->setValue(value);
  return node;
}

TEST(JsonWriter, WritesNodesInNameOrderWithEscapes) {
  JSONParser parser;
  ASSERT_TRUE(parser.addNode(std::make_shared<JSONNode>("msg", std::string("say \"hi\""))));
  ASSERT_TRUE(parser.addNode(IntNode("code", 101)));
  // "msg" was added first but "code" is written first, because the output follows the map and not
  // the order of adding.
  EXPECT_EQ(parser.buildJSONRepresentation(), R"({"code":101,"msg":"say \"hi\""})");
}

TEST(JsonWriter, EscapesWhatJsonRequires) {
  struct Case {
    // Values with control bytes are built with an explicit length, so that a NUL such as the one
    // in "nul\0!" is part of the value.
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"back\\slash", R"("back\\slash")"},           {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("\b\f", 2), R"("\b\f")"},         {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0!", 5), R"("nul\u0000!")"}, {"slash / and \xc3\xa9 stay", "\"slash / and \xc3\xa9 stay\""},
  };
  for (const Case& c : cases) {
    JSONNode node("k", c.value);
    EXPECT_EQ(node.JSONRepresentation(), "\"k\":" + c.written) << c.written;
  }
  // Names go through the same escaping as values; a bare quote in a name would end the key early
  // and break the JSON.
  JSONNode oddName("a\"b", std::string("v"));
  EXPECT_EQ(oddName.JSONRepresentation(), R"("a\"b":"v")");
}

TEST(JsonWriter, WritesEveryType) {
  JSONParser parser;
  // Giving the type up front makes an empty list node. addArrayElement needs that type and refuses
  // other nodes.
  auto list = std::make_shared<JSONNode>("list", JSON::JSONNodeTypeStringArray);
  ASSERT_TRUE(list->addArrayElement("x"));
  ASSERT_TRUE(list->addArrayElement("y\"z"));
  parser.addNode(list);
  auto ratio = std::make_shared<JSONNode>("ratio");
  // 2.5 has an exact binary form, so the written text is 2.5 with no rounding digits.
  ratio->setValue(2.5F);
  parser.addNode(ratio);
  auto flag = std::make_shared<JSONNode>("flag");
  flag->setValue(true);
  parser.addNode(flag);
  // A node without a value writes nothing, and leaves no stray comma.
  parser.addNode(std::make_shared<JSONNode>("empty", JSON::JSONNodeTypeNone));
  auto objects = std::make_shared<JSONNode>("objs", JSON::JSONNodeTypeObjectArray);
  // An element of a list has no name and is written as bare braces. The same node could not go
  // into the parser directly, since addNode refuses empty names.
  auto element = std::make_shared<JSONNode>(std::string(), JSON::JSONNodeTypeObject);
  ASSERT_TRUE(element->addObjectElement(IntNode("n", -3)));
  ASSERT_TRUE(objects->addObject(element));
  parser.addNode(objects);
  EXPECT_EQ(parser.buildJSONRepresentation(), R"({"flag":true,"list":["x","y\"z"],"objs":[{"n":-3}],"ratio":2.5})");
  // A parser that never got a node still writes a valid, empty object.
  EXPECT_EQ(JSONParser().buildJSONRepresentation(), "{}");
}

TEST(JsonWriter, ListOperationsNeedTheirType) {
  JSONNode text("t", std::string("v"));
  EXPECT_FALSE(text.addArrayElement("x"));
  EXPECT_FALSE(text.addObject(std::make_shared<JSONNode>()));
  EXPECT_FALSE(text.addObjectElement(IntNode("n", 1)));
  // A refused call must leave the node as it was, with no element stored behind the false result.
  EXPECT_TRUE(text.stringList.empty());
  EXPECT_EQ(text.objectsList(), nullptr);
}

TEST(JsonWriter, WrittenFlatObjectsReadBackTheSame) {
  const std::string texts[] = {
      R"({"a":"x\"y\\z\n","b":-7,"c":["1","two"]})",
      R"({"code":101,"msg":"\u0001 ctrl"})",
  };
  for (const std::string& text : texts) {
    JSONParser first;
    ASSERT_EQ(first.parse(text.data(), static_cast<unsigned>(text.size())), 0) << text;
    const std::string written = first.buildJSONRepresentation();
    JSONParser second;
    ASSERT_EQ(second.parse(written.data(), static_cast<unsigned>(written.size())), 0) << written;
    // The maps are compared and not the texts, so the order of names in the source does not
    // matter. The type numbers are part of the map, so a "1" that came back as an integer would
    // show.
    EXPECT_EQ(Describe(second), Describe(first));
  }
}

}  // namespace
