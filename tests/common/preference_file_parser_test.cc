/*
 * Writes small preference files to a temporary folder, parses them and compares the result flag,
 * the values by key and the folder list. One table of contents runs through a shared test body;
 * the single tests after it cover what needs a log capture, the stop flag, a missing file or a
 * parser used twice. A false result does not mean that nothing was read, since valid lines beside
 * a bad one keep their values.
 */
#include <gtest/gtest.h>

#include "common/qn_preference_file_parser.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

struct ParseCase {
  const char* name;
  std::string content;
  bool valid;
  // Just the keys listed here are looked up, so an additional key in the parser would go
  // unnoticed.
  std::map<std::string, std::string> expected;  // key -> value ("" = absent)
  std::vector<std::string> folders;
};

class PreferenceFileParser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PreferenceFileParser, ReadsValidLinesAndReportsInvalidOnes) {
  const auto& c = GetParam();
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "quarnel.conf", c.content);
  QNPreferenceFileParser parser;
  // With false as the second argument, parsing goes on past a bad line, which is why cases marked
  // invalid can still expect values.
  EXPECT_EQ(parser.ParsePreferencesFile((dir / "quarnel.conf").string(), false), c.valid);
  for (const auto& [key, value] : c.expected) {
    EXPECT_EQ(parser.value(key), value) << "key '" << key << "'";
  }
  // RootFolder values collect in file order with duplicates kept, while for a repeated ordinary
  // key the last line wins.
  EXPECT_EQ(parser.folders(), c.folders);
}

// Blanks are trimmed at the ends of a line, not around the equals sign: "PortNumber = 19500"
// yields the key "PortNumber " with a trailing blank and the value " 19500". The zero-byte case
// passes its length, 20, because a plain literal would end at that byte. A rejected line is
// dropped whole, and the line after it is still read.
INSTANTIATE_TEST_SUITE_P(
    Lines, PreferenceFileParser,
    ::testing::Values(
        ParseCase{"repeated",
                  "RootFolder=/a\nRootFolder=/b\nRootFolder=/a\nEmail=x\nEmail=y\n",
                  true,
                  {{"Email", "y"}},
                  {"/a", "/b", "/a"}},
        ParseCase{"trimmed", "  \tLocalIP=10.0.0.5 \t\n", true, {{"LocalIP", "10.0.0.5"}}, {}},
        ParseCase{"crlf",
                  "LocalIP=10.0.0.5\r\nPortNumber=19501\r\n",
                  true,
                  {{"LocalIP", "10.0.0.5"}, {"PortNumber", "19501"}},
                  {}},
        ParseCase{
            "inner blanks stay", "PortNumber = 19500\n", true, {{"PortNumber", ""}, {"PortNumber ", " 19500"}}, {}},
        ParseCase{"invalid lines",
                  "LocalIP=\n=10.0.0.5\nLocalIP\nEmail=kept\n",
                  false,
                  {{"Email", "kept"}, {"LocalIP", ""}},
                  {}},
        ParseCase{"first equals splits", "CwsURL=a=b\n", true, {{"CwsURL", "a=b"}}, {}},
        ParseCase{"comments", "   # a note\n#LocalIP=1\nKey=a#b\n", true, {{"LocalIP", ""}, {"Key", "a#b"}}, {}},
        ParseCase{"empty file", "", true, {}, {}},
        ParseCase{"no final newline", "Email=last", true, {{"Email", "last"}}, {}},
        ParseCase{"nul byte", std::string("Email=a\0b\nLocalIP=1\n", 20), false, {{"Email", ""}, {"LocalIP", "1"}}, {}},
        ParseCase{"huge line",
                  "Email=" + std::string(100000, 'x') + "\nLocalIP=2\n",
                  false,
                  {{"Email", ""}, {"LocalIP", "2"}},
                  {}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "nul byte" becomes
      // "nul_byte". Case names must stay distinct after this replacement.
      std::string name = info.param.name;
      for (auto& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(PreferenceFileParserFailures, InvalidLineIsOneLogLine) {
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "bad.conf", "a\nb\nc=1\n");
  qn_test::LogCapture capture;
  QNPreferenceFileParser parser;
  EXPECT_FALSE(parser.ParsePreferencesFile((dir / "bad.conf").string(), false));
  // Lines "a" and "b" are both invalid, yet one log line is expected for the whole parse.
  EXPECT_EQ(capture.Lines().size(), 1u);
}

TEST(PreferenceFileParserFailures, EmptyValuesOfTheOwnFilesAreNoWarning) {
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "user.conf", "Email=a@b.c\nFirstName=\nLastName=\n");
  qn_test::LogCapture capture;
  QNPreferenceFileParser parser;
  // The two empty values still make the result false; what they must not do is raise a warning.
  EXPECT_FALSE(parser.ParsePreferencesFile((dir / "user.conf").string(), false));
  EXPECT_EQ(parser.value("Email"), "a@b.c");
  EXPECT_FALSE(capture.Contains("WARN"));
}

TEST(PreferenceFileParserFailures, StopOnErrorKeepsEarlierLines) {
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "stop.conf", "A=1\nbroken\nB=2\n");
  QNPreferenceFileParser parser;
  // Passing true ends the parse at "broken", so A is already stored and B is not reached.
  EXPECT_FALSE(parser.ParsePreferencesFile((dir / "stop.conf").string(), true));
  EXPECT_EQ(parser.value("A"), "1");
  EXPECT_EQ(parser.value("B"), "");
}

TEST(PreferenceFileParserFailures, MissingFileOrFolderIsFalseAndEmpty) {
  qn_test::TempDir dir;
  QNPreferenceFileParser parser;
  EXPECT_FALSE(parser.ParsePreferencesFile((dir / "absent.conf").string(), false));
  // The folder itself exists, so this covers a path that is there but is not a readable file.
  EXPECT_FALSE(parser.ParsePreferencesFile(dir.str(), false));
  EXPECT_EQ(parser.value("x", "fallback"), "fallback");
  EXPECT_TRUE(parser.folders().empty());
}

TEST(PreferenceFileParserFailures, EachParseStartsEmpty) {
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "one.conf", "A=1\nRootFolder=/r\n");
  qn_test::WriteFile(dir / "two.conf", "B=2\n");
  QNPreferenceFileParser parser;
  ASSERT_TRUE(parser.ParsePreferencesFile((dir / "one.conf").string(), false));
  ASSERT_TRUE(parser.ParsePreferencesFile((dir / "two.conf").string(), false));
  // The same parser has read both files, so A and /r would still show up if the second parse
  // merely added to the first.
  EXPECT_EQ(parser.value("A"), "");
  EXPECT_TRUE(parser.folders().empty());
}

}  // namespace
