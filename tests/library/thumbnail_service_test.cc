// The background thumbnail generator on a real library file, with the job
// stack and the fake helper program as quarnel_gd: which rows get thumbnails,
// in which order and sizes, the marks, wake-ups by library changes, a
// refresh cut short, and the result codes of one thumbnail.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/qn_thumbnail_service.h"
#include "library_test_support.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "thumb_test_support.h"

namespace {

using qn_library_test::QueryOnFile;
using qn_test::WaitFor;
using qn_thumb_test::GDStack;
using qn_thumb_test::ManualClock;

// Drives the generator from end to end: rows go into the library through service_, the generator's
// thread turns them into jobs for the stack in gd_, and the stack passes them to the fake helper.
// The outcome is read back from the marks in the library file, the requests the helper recorded
// and the captured log. The work runs on other threads, so tests poll with WaitFor before they
// check. The stack has to be started before the generator, which finds it through the service
// registry. CreateThumbnailTest leaves out the library and the thread and calls CreateThumbnail
// directly.
class ThumbnailServiceTest : public qn_library_test::LibraryFixture {
 protected:
  // The generator stops first, while the library service and the job stack it works with are still
  // there; gd_ goes only later, with the members. Tests that never called StartGenerator have
  // nothing to stop.
  void TearDown() override {
    if (generator_) {
      generator_->Stop();
    }
    LibraryFixture::TearDown();
  }

  void AddRow(int id, const std::filesystem::path& path, const char* type, int libType, int small = 0, int big = 0) {
    ASSERT_TRUE(
        service_->Execute("INSERT INTO t_resources (id, path, type, libType, "
                          "smallThumbGenerated, "
                          "bigThumbGenerated) VALUES (" +
                          std::to_string(id) + ", '" + path.string() + "', '" + type + "', " + std::to_string(libType) +
                          ", " + std::to_string(small) + ", " + std::to_string(big) + ")"));
  }

  // "small big" of the row's marks.
  std::string Marks(int id) const {
    return QueryOnFile(user_,
                       "SELECT smallThumbGenerated || ' ' || "
                       "bigThumbGenerated FROM t_resources WHERE id = " +
                           std::to_string(id));
  }

  // Counts log lines since the test began, so the number only grows, and a test can wait for the
  // first or second refresh by its count.
  size_t RefreshesDone() const { return qn_thumb_test::CountLines(log_, "ThumbnailService: refresh done in "); }

  void StartGenerator() {
    generator_ = std::make_shared<QNThumbnailService>(service_);
    ASSERT_TRUE(generator_->Initialize());
    ASSERT_TRUE(generator_->Start());
    generator_->setEnabled(true);
  }

  // Members are destroyed in reverse order, so gd_ stops the stack while the log and the clock its
  // threads use still exist. Keep both declared above gd_.
  qn_test::LogCapture log_{3};
  ManualClock clock_;
  GDStack gd_;
  std::shared_ptr<QNThumbnailService> generator_;
};

TEST_F(ThumbnailServiceTest, PicturesGetBothThumbnailsMarked) {
  StartService();
  gd_.Start(GDStack::FastOptions());
  AddRow(1, gd_.Picture("a.png"), "f", 2);
  AddRow(2, gd_.Picture("b.png"), "f", 2, 1,
         0);  // small one marked already: both made again
  AddRow(3, gd_.Picture("song.mp3"), "f", 8);
  AddRow(4, gd_.Picture("c.png"), "f", 3);  // more than the pictures bit
  AddRow(5, gd_.Missing("gone.png"), "f", 2);
  AddRow(6, gd_.Picture("folder.png").parent_path(), "d", 2);
  // Creates a directory that bears a picture's name. Row 7 calls it a file, so only a look at the
  // disk can turn it down. Its parent folder appears too, but gone.png stays missing.
  std::filesystem::create_directories(gd_.Missing("dir.png"));
  AddRow(7, gd_.Missing("dir.png"), "f", 2);

  StartGenerator();
  ASSERT_TRUE(WaitFor([&] { return RefreshesDone() >= 1; }));
  EXPECT_EQ(Marks(1), "1 1");
  EXPECT_EQ(Marks(2), "1 1");
  EXPECT_EQ(Marks(3), "0 0");
  EXPECT_EQ(Marks(4), "0 0");
  EXPECT_EQ(Marks(5), "0 0");
  EXPECT_EQ(Marks(7), "0 0");
  EXPECT_TRUE(log_.Contains("The resource \"" + gd_.Missing("gone.png").string() + "\" doesn't exist."));
  EXPECT_TRUE(log_.Contains("The resource \"" + gd_.Missing("dir.png").string() + " is directory."));
  // Rows 1, 2, 5 and 7 are selected, each in two sizes: 4 x 2 = 8. The missing file and the
  // directory still count here, as they are turned down only later.
  EXPECT_TRUE(log_.Contains("Generating thumbnails for 8 images"));

  // Small before large, both at the back of the stack, cache-only.
  std::map<std::string, std::vector<GDStack::Request>> asked;
  for (const auto& request : gd_.Requests()) {
    EXPECT_TRUE(request.cacheOnly);
    asked[request.name].push_back(request);
  }
  // Only a.png and b.png got as far as the helper. The size is checked before the loop because
  // asked[name] would add an entry for a name that was never requested.
  EXPECT_EQ(asked.size(), 2U);
  for (const auto& [name, id] : {std::pair<std::string, long long>{"a.png", 1}, {"b.png", 2}}) {
    ASSERT_EQ(asked[name].size(), 2U) << name;
    const auto& small = asked[name][0];
    const auto& large = asked[name][1];
    EXPECT_EQ(std::make_tuple(small.width, small.height, small.fullScreen, small.resourceId),
              std::make_tuple(190LL, 190LL, false, id));
    EXPECT_EQ(std::make_tuple(large.width, large.height, large.fullScreen, large.resourceId),
              std::make_tuple(480LL, 800LL, true, id));
  }

  // A new picture wakes the generator through the library's change events.
  AddRow(8, gd_.Picture("new.png"), "f", 2);
  EXPECT_TRUE(WaitFor([&] { return Marks(8) == "1 1"; }));
}

TEST_F(ThumbnailServiceTest, RefreshCutShortLeavesTheRestQueuedOnce) {
  StartService();
  // A helper keeps the mode it was started with. Waiting until the first one listens makes sure
  // that it is the stuck one; the helper started in its place after the eviction then answers
  // normally.
  qn_test::FakeHelperFolder::SetMode("never_reply");
  gd_.Start(GDStack::FastOptions(&clock_));
  gd_.WaitListening(1);
  qn_test::FakeHelperFolder::SetMode("");
  AddRow(1, gd_.Picture("a.png"), "f", 2);
  AddRow(2, gd_.Picture("b.png"), "f", 2);

  StartGenerator();
  ASSERT_TRUE(WaitFor([&] { return gd_.Requests().size() == 1; }));
  // Kept because the test doesn't assume which picture or size comes first; the checks below
  // follow whichever one was held.
  const auto first = gd_.Requests()[0];
  // Disabled while the first thumbnail hangs; the stack then evicts it for
  // taking too long, and the refresh ends with that entry queued again.
  generator_->setEnabled(false);
  // The processing limit is 55 seconds, and a job at exactly 55 is still allowed, so 56 is past
  // it. The request has already reached the helper, so the job's time started before this move.
  clock_.Advance(std::chrono::seconds(56));
  ASSERT_TRUE(WaitFor([&] { return RefreshesDone() == 1; }));
  EXPECT_TRUE(log_.Contains("with id " + std::to_string(first.resourceId) + ". Eviction case!"));
  EXPECT_EQ(Marks(1), "0 0");
  EXPECT_EQ(Marks(2), "0 0");

  // The next refresh selects both pictures again, but what is still queued
  // is not queued twice: every thumbnail is asked for once more at most.
  generator_->setEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return RefreshesDone() >= 2; }));
  EXPECT_EQ(Marks(1), "1 1");
  EXPECT_EQ(Marks(2), "1 1");
  std::map<std::pair<std::string, long long>, int> asked;
  for (const auto& request : gd_.Requests()) {
    // The width tells the two sizes of a picture apart: two pictures by two widths give the four
    // keys expected below.
    ++asked[{request.name, request.width}];
  }
  EXPECT_EQ(asked.size(), 4U);
  for (const auto& [thumbnail, times] : asked) {
    // The held thumbnail was asked for once before the eviction and once after it, the other three
    // once each: five requests in all.
    const bool held = thumbnail == std::make_pair(first.name, first.width);
    EXPECT_EQ(times, held ? 2 : 1) << thumbnail.first << " " << thumbnail.second;
  }
}

TEST_F(ThumbnailServiceTest, StartAndStopOutOfTurn) {
  StartService();
  // A local generator that is never enabled, so only the thread's start and stop are tried and no
  // job stack is needed.
  auto generator = std::make_shared<QNThumbnailService>(service_);
  generator->Stop();
  EXPECT_TRUE(log_.Contains("Thumbnail service thread not running."));
  ASSERT_TRUE(generator->Start());
  EXPECT_FALSE(generator->Start());
  EXPECT_TRUE(log_.Contains("Thumbnail service Run already called."));
  generator->Stop();
  EXPECT_TRUE(log_.Contains("Thumbnail service thread stopped."));
}

struct CreateCase {
  const char* name;
  bool stackRegistered;
  bool helperInstalled;
  // Looked at only when stackRegistered is true.
  bool stackStopped;
  const char* file;  // "picture", "missing" or "directory"
  int result;
  // Part of the expected log line; an empty text skips the check.
  const char* logLine;
};

class CreateThumbnailTest : public ::testing::TestWithParam<CreateCase> {
 protected:
  qn_test::LogCapture log_{3};
  GDStack gd_;
};

TEST_P(CreateThumbnailTest, ResultCode) {
  const CreateCase& c = GetParam();
  if (!c.helperInstalled) {
    // Removed before the stack starts, because the stack launches the helper without waiting for a
    // job.
    std::filesystem::remove(gd_.folder().helpers() / kQNGDHelper);
  }
  if (c.stackRegistered) {
    const auto stack = gd_.Start(GDStack::FastOptions());
    // The stopped stack stays registered, so the generator still finds it and gets its job back
    // evicted. In the NoStack case the lookup itself fails.
    if (c.stackStopped) {
      stack->Stop();
    }
  }
  QNThumbnailService::QNFileData file;
  file.id = 42;
  const std::string kind = c.file;
  if (kind == "picture") {
    file.path = gd_.Picture("p.png").string();
  } else if (kind == "missing") {
    file.path = gd_.Missing("p.png").string();
  } else {
    file.path = gd_.Picture("p.png").parent_path().string();
  }
  // Neither started nor given a library: CreateThumbnail runs on the test's own thread, and none
  // of these cases needs the service.
  QNThumbnailService generator(nullptr);
  EXPECT_EQ(generator.CreateThumbnail(file, 190, 190, false), c.result);
  if (c.logLine[0] != '\0') {
    EXPECT_TRUE(log_.Contains(c.logLine)) << c.logLine;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateThumbnailTest,
    ::testing::Values(
        CreateCase{"Made", true, true, false, "picture", QNThumbnailService::kMade, ""},
        CreateCase{"Missing", true, true, false, "missing", QNThumbnailService::kMissingFile, "doesn't exist."},
        CreateCase{"Directory", true, true, false, "directory", QNThumbnailService::kDirectory, " is directory."},
        CreateCase{"NoHelper", true, false, false, "picture", QNThumbnailService::kJobFailed,
                   " with id 42. Error case!"},
        CreateCase{"StackStopped", true, true, true, "picture", QNThumbnailService::kJobEvicted,
                   " with id 42. Eviction case!"},
        CreateCase{"NoStack", false, true, false, "picture", QNThumbnailService::kNoJobStack,
                   "Unable to get Thumbs Manager!"}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

}  // namespace
