// skipto as a filter process: standard input through a pipe or from a file
// (a file makes the 4096-byte reads exact, so block boundaries are where the
// test puts them), standard output and error collected.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "piped_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

const std::string kSkipto = std::string(QN_BIN_DIR) + "/skipto";

qn_test::PipedRun Skip(const std::string& pattern, const std::string& input) {
  return qn_test::RunPiped({{kSkipto, pattern}, {}, std::nullopt, std::nullopt}, input);
}

qn_test::PipedRun SkipFile(const std::string& pattern, const std::string& path,
                           std::optional<std::string> output = std::nullopt) {
  return qn_test::RunPiped({{kSkipto, pattern}, {}, path, output});
}

struct SkipCase {
  std::string pattern;
  std::string input;
  int status;
  std::string out;
  std::string offset;
};

class SkiptoTableTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkiptoTableTest, CopiesFromTheFirstOccurrence) {
  const SkipCase& c = GetParam();
  const qn_test::PipedRun run = Skip(c.pattern, c.input);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exit_code, c.status);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, SkiptoTableTest,
    ::testing::Values(SkipCase{"ab", "xxabyy", 0, "abyy", "2"}, SkipCase{"abc", "abcdef", 0, "abcdef", "0"},
                      SkipCase{"ab", "ab", 0, "ab", "0"},
                      // An occurrence that begins inside a broken partial match.
                      SkipCase{"aab", "aaab", 0, "aab", "1"}, SkipCase{"ab", "aab", 0, "ab", "1"},
                      SkipCase{"ab", "aabab", 0, "abab", "1"}, SkipCase{"aab", "xaabx", 0, "aabx", "1"},
                      SkipCase{"abab", "abaabababx", 0, "abababx", "3"},
                      SkipCase{"aabaaab", "aabaabaaab!", 0, "aabaaab!", "3"},
                      // Only the first occurrence counts; later ones are plain input.
                      SkipCase{"ab", "xabab", 0, "abab", "1"},
                      SkipCase{"\xff\x01"s, "\x00\xff\xff\x01\x00"s, 0, "\xff\x01\x00"s, "2"},
                      SkipCase{"zz", "abc", 1, "", ""}, SkipCase{"abc", "ab", 1, "", ""}, SkipCase{"a", "", 1, "", ""},
                      // An empty pattern matches nothing.
                      SkipCase{"", "abc", 1, "", ""}));

// A naive search over a small alphabet is the reference: many overlapping
// partial matches, the case a matcher that forgets them gets wrong.
TEST(SkiptoTest, AgreesWithAPlainSearch) {
  std::mt19937 random(20151102);
  std::uniform_int_distribution<int> letter(0, 1);
  std::uniform_int_distribution<int> patternLength(1, 6);
  for (int round = 0; round < 40; ++round) {
    std::string pattern, input;
    for (int i = patternLength(random); i > 0; --i) pattern += static_cast<char>('a' + letter(random));
    for (int i = 0; i < 40; ++i) input += static_cast<char>('a' + letter(random));
    const size_t found = input.find(pattern);
    const qn_test::PipedRun run = Skip(pattern, input);
    SCOPED_TRACE(pattern + " in " + input);
    if (found == std::string::npos) {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out, input.substr(found));
      EXPECT_EQ(run.err, std::to_string(found));
    }
  }
}

class SkiptoFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    qn_test::WriteFile(dir_ / name, content);
    return (dir_ / name).string();
  }
  qn_test::TempDir dir_;
};

TEST_F(SkiptoFileTest, OccurrenceAcrossTheBlockBoundary) {
  // Blocks are 4096 bytes: the pattern starts 3 bytes before the boundary.
  const std::string input = std::string(4093, 'x') + "NEEDLE" + std::string(5000, 'y');
  const qn_test::PipedRun run = SkipFile("NEEDLE", Write("in", input));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "4093");
  EXPECT_EQ(run.out, input.substr(4093));

  // A partial match that breaks on the far side of the boundary.
  const std::string tricky = std::string(4094, 'x') + "aaab" + "tail";
  const qn_test::PipedRun second = SkipFile("aab", Write("tricky", tricky));
  EXPECT_EQ(second.err, "4095");
  EXPECT_EQ(second.out, "aabtail");
}

TEST_F(SkiptoFileTest, PatternLongerThanABlock) {
  std::string pattern;
  for (int i = 0; i < 5000; ++i) pattern += static_cast<char>('a' + i % 7);
  const std::string input = "0123456789" + pattern + "end";
  const qn_test::PipedRun run = SkipFile(pattern, Write("in", input));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "10");
  EXPECT_EQ(run.out, pattern + "end");
}

TEST_F(SkiptoFileTest, NoOccurrenceInTenMegabytes) {
  const qn_test::PipedRun run = SkipFile("needle", Write("big", std::string(10 << 20, 'n')));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(run.err.empty());
}

// A cut copy must not look like a whole one: reading or writing failures
// give status 2, apart from 1 ("not found").
TEST_F(SkiptoFileTest, InputAndOutputFailuresAreNotSuccess) {
  const std::string in = Write("in", "xxabyy");
  EXPECT_EQ(SkipFile("ab", in, "/dev/full").exit_code, 2);
  // Reading a folder fails at the first read.
  EXPECT_EQ(SkipFile("ab", dir_.str()).exit_code, 2);
}

TEST(SkiptoTest, UsageWithoutPattern) {
  const qn_test::PipedRun run = qn_test::RunPiped({{kSkipto}, {}, std::nullopt, std::nullopt});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Use " + kSkipto + " <pattern>\n");
}

}  // namespace
