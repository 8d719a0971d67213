// String, path and folder helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "common/qn_utils.h"
#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(GenerateGuid, IsUpperCaseUuidAndNewEachTime) {
  // The fixed 4 and the [89AB] position are the version and variant marks of a random UUID.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = GenerateGUID();
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  // A set keeps equal values once, so a size of 100 means that no GUID came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Split, ReadsFieldsAsGetlineDoes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,,b", ','), (V{"a", "", "b"}));
  // As with getline, a delimiter at the very end opens no further field, while one at the start or
  // in the middle leaves an empty field.
  EXPECT_EQ(split("a,", ','), (V{"a"}));
  EXPECT_EQ(split("", ','), V{});
  EXPECT_EQ(split(",a", ','), (V{"", "a"}));
  EXPECT_EQ(split("no delimiter", ','), (V{"no delimiter"}));
  // The explicit length keeps the NUL inside the text, so NUL can serve as the delimiter.
  EXPECT_EQ(split(std::string("a\0b", 3), '\0'), (V{"a", "b"}));
}

// Settings files and the control port both read "the leading digits, an
// optional sign included", so "+5" is a number like "-5".
TEST(LeadingNumber, ReadsSignAndLeadingDigitsAsStrtolDoes) {
  const struct {
    const char* text;
    // An empty optional means no number was read, which keeps that case apart from a real 0. The
    // last case exceeds 9223372036854775807 and gives no number, where strtoll would return the
    // largest value.
    std::optional<long long> number;
  } cases[] = {{"+5", 5},
               {"-5", -5},
               {"  42", 42},
               {"2009-05-01", 2009},
               {"8080\n", 8080},
               {"", std::nullopt},
               {"x1", std::nullopt},
               {"+", std::nullopt},
               {"+-5", std::nullopt},
               {"- 5", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(LeadingNumber(c.text), c.number) << c.text;
  }
}

TEST(ToLower, LowersAsciiAndLeavesOtherBytes) {
  // 0xC9 is a capital letter in Latin-1 but lies outside ASCII, so it must come through unchanged.
  std::string text = "MiXeD Case 123 \xC9";
  to_lower(text);
  EXPECT_EQ(text, "mixed case 123 \xC9");
}

TEST(IsDotted, LooksAtTheLastComponentOnly) {
  const struct {
    const char* path;
    // "/x/.y/" is not dotted because nothing follows its final slash, which makes the last
    // component empty.
    bool dotted;
  } cases[] = {{"/x/.hidden", true}, {"/x/.y/file", false}, {".profile", true}, {"", false},
               {"/x/.y/", false},    {"/", false},          {"plain", false},   {"/a/b.c", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_dotted(c.path), c.dotted) << c.path;
  }
}

TEST(ExpandPath, ExpandsOnlyALeadingDotOrTildeFollowedBySlash) {
  const qn_test::ScopedEnvironmentVariable home("HOME", "/home/owner");
  // Read at run time, because "./" expands to whatever folder the tests are started in.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(expand_path("./data"), cwd + "/data");
  EXPECT_EQ(expand_path("~/x"), "/home/owner/x");
  // A lone "~" or "." has no slash after it, and "~user/x" and ".hidden/x" have other characters
  // before theirs, so all of these come back as given.
  for (const char* unchanged : {"~", ".", "~user/x", "../x", "/abs/path", "", "a/b", ".hidden/x"}) {
    EXPECT_EQ(expand_path(unchanged), unchanged);
  }
}

TEST(ExpandPath, WithoutHomeUsesThePasswordDatabase) {
  // nullopt leaves HOME unset for this test, which forces the fallback.
  const qn_test::ScopedEnvironmentVariable home("HOME", std::nullopt);
  qn_test::LogCapture log;
  const std::string expanded = expand_path("~/x");
  EXPECT_TRUE(log.Contains("##HOME## is NULL. Using getpwuid()"));
  // The test user has an entry with a home folder in any sane setup.
  EXPECT_TRUE(log.Contains("getpwuid HOME is "));
  // The home folder differs between machines, so only the shape is checked: an absolute path that
  // ends in "/x".
  EXPECT_EQ(expanded.substr(0, 1), "/");
  EXPECT_EQ(expanded.substr(expanded.size() - 2), "/x");
}

TEST(CreateFolder, CreatesWithParentsAndOpensOnlyTheNamedFolder) {
  qn_test::TempDir dir;
  // With this mask, new folders get 0777 less 022, which is 0755. The full 0777 expected of the
  // last folder therefore has to be set separately after it is created.
  const mode_t old = umask(022);
  const fs::path folder = dir / "a" / "b" / "root";
  EXPECT_TRUE(create_folder(folder.string()));
  umask(old);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::all);
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms(0755)) << "parents keep the process default";
}

TEST(CreateFolder, ExistingFolderIsFalseAndKeepsItsMode) {
  qn_test::TempDir dir;
  const fs::path folder = dir / "existing";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0700));
  qn_test::LogCapture log;
  // False here means that nothing was created; the lack of an ERROR line is what tells this case
  // from a failure.
  EXPECT_FALSE(create_folder(folder.string()));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_FALSE(log.Contains("ERROR")) << log.Text();
}

TEST(CreateFolder, FileSystemErrorIsOneErrorLineNeverAThrow) {
  qn_test::TempDir dir;
  // A regular file in the parent's place makes the creation fail whoever runs the test, whereas a
  // permission bit would not stop root.
  qn_test::WriteFile(dir / "file", "x");
  qn_test::LogCapture log;
  EXPECT_FALSE(create_folder((dir / "file" / "sub").string()));
  EXPECT_TRUE(log.Contains("ERROR:")) << log.Text();
  EXPECT_TRUE(log.Contains("Cannot create directory " + (dir / "file" / "sub").string() + ". Error: "));
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
