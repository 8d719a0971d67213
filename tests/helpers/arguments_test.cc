// The helper programs' command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/qn_helper_process_main.h"

namespace qn_helpers_test {
namespace {

// Runs parse_arguments over a table of command lines and compares the log level and log file path
// it leaves in the record. Each row becomes a null-terminated argv behind a program name, and the
// record starts with gd.log as both name and path, so a folder given with -o is expected in front
// of that name. Rows that lack an option show the value kept without it, and a separate test
// covers a null vector and a null record.
struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string logFilePath;
  int logLevel;
};

class ArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsTest, OptionsSetLevelAndLogFile) {
  std::vector<std::string> words = {"quarnel_gd"};
  words.insert(words.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  // The pointers lead into the strings of words, so words has to be complete before this loop: a
  // later insert could move the strings and leave argv dangling.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  QNArguments arguments;
  arguments.logFileName = "gd.log";
  arguments.logFilePath = "gd.log";
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_arguments(static_cast<int>(words.size()), argv.data(), &arguments), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(arguments.logFilePath, GetParam().logFilePath);
  EXPECT_EQ(arguments.logLevel, GetParam().logLevel);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ArgumentsTest,
    ::testing::Values(ArgumentsCase{"None", {}, "gd.log", 3},
                      ArgumentsCase{"Folder", {"-o", "/var/log/x"}, "/var/log/x/gd.log", 3},
                      ArgumentsCase{"FolderWithSlash", {"-o", "/var/log/x/"}, "/var/log/x//gd.log", 3},
                      ArgumentsCase{"LevelNoNumber", {"-l", "abc"}, "gd.log", 0},
                      ArgumentsCase{"LongOptions", {"--loglevel", "1", "--logfile", "/l"}, "/l/gd.log", 1},
                      ArgumentsCase{"LaterWins", {"-l", "2", "-o", "/a", "-l", "1", "-o", "/b"}, "/b/gd.log", 1},
                      ArgumentsCase{"UnknownIgnored", {"-x", "-l", "2", "extra"}, "gd.log", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Arguments, NullVectorOrRecordGivesZero) {
  QNArguments arguments;
  EXPECT_EQ(parse_arguments(0, nullptr, &arguments), 0);
  char program[] = "quarnel_gd";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(parse_arguments(1, argv, nullptr), 0);
}

}  // namespace
}  // namespace qn_helpers_test
