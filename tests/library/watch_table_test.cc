// The folder watcher's watch table on a real inotify instance: watches,
// replacements, unwatching, re-keying, and the watch limit raised through the
// limit file when the kernel reports it full.

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "library/qn_notification_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class WatchTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watcher stores resolved paths, so expected paths must start from a resolved base. With a
    // link anywhere above the temporary folder, the string comparisons below would otherwise fail.
    base_ = fs::canonical(dir_.path());
    QNNotificationService::Settings settings;
    // Points into the temporary folder, so doubling never touches the machine's own setting. The
    // file does not exist until a test writes it.
    settings.watch_limit_file = (base_ / "max_user_watches").string();
    watcher_ = std::make_shared<QNNotificationService>(nullptr, settings);
    ASSERT_TRUE(watcher_->InitNotificationSystem());
  }

  fs::path Folder(const std::string& name) {
    fs::create_directories(base_ / name);
    return base_ / name;
  }

  // Declared before the watcher, hence destroyed after it: the fixture lets go of the watcher
  // while the watched folders still exist.
  qn_test::TempDir dir_;
  fs::path base_;
  std::shared_ptr<QNNotificationService> watcher_;
};

TEST_F(WatchTableTest, WatchingTwiceKeepsOneEntry) {
  const fs::path folder = Folder("a");
  const int first = watcher_->WatchDirectory(folder.string());
  ASSERT_GE(first, 0);
  // The trailing slash must not make a second key. The lookup below uses the second descriptor, so
  // the test does not demand that it equal the first.
  const int second = watcher_->WatchDirectory(folder.string() + "/");
  ASSERT_GE(second, 0);
  EXPECT_EQ(watcher_->WatchCount(), 1u);
  EXPECT_EQ(watcher_->PathOfWatch(second), folder.string());
}

TEST_F(WatchTableTest, LinksAreResolvedAndFilesRefused) {
  const fs::path folder = Folder("real");
  fs::create_directory_symlink(folder, base_ / "link");
  const int wd = watcher_->WatchDirectory((base_ / "link").string());
  ASSERT_GE(wd, 0);
  EXPECT_TRUE(watcher_->IsWatched(folder.string()));
  // A lookup does not follow links: the table knows the folder by its resolved path only.
  EXPECT_FALSE(watcher_->IsWatched((base_ / "link").string()));

  qn_test::WriteFile(base_ / "file", "x");
  qn_test::LogCapture log;
  EXPECT_EQ(watcher_->WatchDirectory((base_ / "file").string()), QNNotificationService::kError);
  EXPECT_TRUE(log.Contains("' is not a folder!"));
  EXPECT_EQ(watcher_->WatchDirectory((base_ / "missing").string()), QNNotificationService::kError);
  EXPECT_TRUE(log.Contains("' is invalid or unreadable! ["));
  EXPECT_EQ(watcher_->WatchCount(), 1u);
}

TEST_F(WatchTableTest, UnwatchingOneAllAndTrees) {
  for (const char* name : {"r/a", "r/a/b", "r/ab", "r/c"}) {
    ASSERT_GE(watcher_->WatchDirectory(Folder(name).string()), 0);
  }
  // Takes r/a and r/a/b. r/ab shares the leading characters but is a sibling, so a bare prefix
  // comparison would wrongly count 3.
  EXPECT_EQ(watcher_->UnWatchTree((base_ / "r/a").string()), 2);
  EXPECT_TRUE(watcher_->IsWatched((base_ / "r/ab").string()));
  qn_test::LogCapture log;
  EXPECT_FALSE(watcher_->UnWatch((base_ / "r/a").string()));
  EXPECT_TRUE(log.Contains("Cannot unwatch, path '"));
  EXPECT_TRUE(watcher_->UnWatch((base_ / "r/c").string()));
  EXPECT_EQ(watcher_->WatchCount(), 1u);
  watcher_->UnWatchAll();
  EXPECT_EQ(watcher_->WatchCount(), 0u);
}

// "/" as a root folder of the library: removing it unwatches every folder,
// since every watched folder lies below it.
TEST_F(WatchTableTest, UnwatchingTheTreeOfSlashTakesEveryFolder) {
  ASSERT_GE(watcher_->WatchDirectory("/"), 0);
  for (const char* name : {"r/a", "r/a/b"}) {
    ASSERT_GE(watcher_->WatchDirectory(Folder(name).string()), 0);
  }
  // "/" itself and the two folders; r was created on the way but never watched. The root already
  // ends in a slash, so a prefix made by adding another, "//", would match none of them.
  EXPECT_EQ(watcher_->UnWatchTree("/"), 3);
  EXPECT_EQ(watcher_->WatchCount(), 0u);
}

TEST_F(WatchTableTest, RekeyingMovesTheWholeSubtree) {
  std::map<std::string, int> wds;
  for (const char* name : {"r/a", "r/a/b", "r/a/b/c", "r/ab"}) {
    wds[name] = watcher_->WatchDirectory(Folder(name).string());
    ASSERT_GE(wds[name], 0);
  }
  const int inner = wds["r/a/b/c"];
  // Only the table changes: r/z is never created on disk, and the descriptors stay valid under
  // their new paths.
  EXPECT_TRUE(watcher_->RekeyTree((base_ / "r/a").string(), (base_ / "r/z").string()));
  EXPECT_TRUE(watcher_->IsWatched((base_ / "r/z").string()));
  EXPECT_TRUE(watcher_->IsWatched((base_ / "r/z/b").string()));
  EXPECT_EQ(watcher_->PathOfWatch(inner), (base_ / "r/z/b/c").string());
  EXPECT_TRUE(watcher_->IsWatched((base_ / "r/ab").string()));
  EXPECT_FALSE(watcher_->IsWatched((base_ / "r/a").string()));
  EXPECT_FALSE(watcher_->RekeyTree((base_ / "r/none").string(), (base_ / "r/y").string()));
  EXPECT_EQ(watcher_->WatchCount(), 4u);
}

TEST(WatchTableWithoutInotify, RefusesEverything) {
  QNNotificationService watcher(nullptr);
  qn_test::LogCapture log;
  // "/" is an existing folder, so the refusal can only come from the missing inotify instance.
  EXPECT_EQ(watcher.WatchDirectory("/"), QNNotificationService::kError);
  EXPECT_TRUE(log.Contains("Cannot watch for folder. Inotify sub-service is not running!"));
  EXPECT_FALSE(watcher.UnWatch("/"));
  watcher.UnWatchAll();
  EXPECT_TRUE(log.Contains("Failed to unwatch all, inotify sub-system is not working!"));
  EXPECT_TRUE(watcher.InitNotificationSystem());
  EXPECT_FALSE(watcher.InitNotificationSystem());
  EXPECT_TRUE(log.Contains("Cannot start notification service! FD already open?"));
}

// The kernel's watch limit reached: the limit file is doubled once per call,
// up to the bound, and the watch is tried again.
struct LimitCase {
  const char* name;
  const char* limit_before;  // nullptr: no limit file
  // Compared byte for byte: a rewritten file has no newline, an untouched one keeps its own. With
  // nullptr the file must still be absent afterwards.
  const char* limit_after;
  bool watched;
  const char* log_text;
};

class WatchLimitTest : public WatchTableTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(WatchLimitTest, FullLimitIsDoubledOnce) {
  const LimitCase& c = GetParam();
  const fs::path limitFile = base_ / "max_user_watches";
  if (c.limit_before != nullptr) {
    qn_test::WriteFile(limitFile, c.limit_before);
  }
  int calls = 0;
  // Fails the first call as a full limit would and passes later ones to the kernel. The counter is
  // captured by reference, so watches may be added only while the test body runs.
  watcher_->set_add_watch_function([&calls](int fd, const char* path, std::uint32_t mask) {
    if (++calls == 1) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  });
  qn_test::LogCapture log;
  const int wd = watcher_->WatchDirectory(Folder("a").string());
  EXPECT_EQ(wd >= 0, c.watched);
  // Two calls are the failure and its single retry; when the limit could not be raised, there is
  // no retry.
  EXPECT_EQ(calls, c.watched ? 2 : 1);
  EXPECT_TRUE(log.Contains(
      "The user limit on the total number of inotify watches was reached, try to double the limit! [28]."));
  EXPECT_TRUE(log.Contains(c.log_text)) << log.Text();
  if (c.limit_after != nullptr) {
    EXPECT_EQ(qn_test::ReadFile(limitFile), c.limit_after);
  } else {
    EXPECT_FALSE(fs::exists(limitFile));
  }
  EXPECT_EQ(watcher_->WatchCount(), c.watched ? 1u : 0u);
}

// Doubling 65536 to 131072 is still allowed, while a file already at 131072 is left alone and the
// watch fails.
INSTANTIATE_TEST_SUITE_P(
    Limits, WatchLimitTest,
    ::testing::Values(LimitCase{"doubled", "8192\n", "16384", true, "Added watch for '"},
                      LimitCase{"doubledToTheBound", "65536", "131072", true, "Added watch for '"},
                      LimitCase{"atTheBound", "131072\n", "131072\n", false, "Already reached 65536 watches"},
                      LimitCase{"notANumber", "many\n", "many\n", false, "Could not read the watch limit from "},
                      LimitCase{"noFile", nullptr, nullptr, false, "Could not find "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchTableTest, OtherWatchFailuresAreNotRetried) {
  int calls = 0;
  watcher_->set_add_watch_function([&calls](int, const char*, std::uint32_t) {
    ++calls;
    errno = EACCES;
    return -1;
  });
  qn_test::LogCapture log;
  EXPECT_EQ(watcher_->WatchDirectory(Folder("a").string()), QNNotificationService::kError);
  // EACCES, logged as 13, says nothing about the limit, so one attempt is all; only ENOSPC leads
  // to a second.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.Contains("Failed to add inotify watch! [13]."));
}

}  // namespace
