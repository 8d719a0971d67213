// The thumbnail job stack against the fake helper program as quarnel_gd: the
// results callers see, the order of the list, eviction for room, by age and by
// processing time with the forced restart of the helper, and the stop.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "library/qn_thumb_stack_manager.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "thumb_test_support.h"

namespace {

using qn_test::WaitFor;
using qn_thumb_test::GDStack;
using qn_thumb_test::ManualClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A caller blocked in ProcessThumb on a thread of its own.
struct Caller {
  std::shared_ptr<QNThumbnailData> job;
  std::future<int> result;

  bool Returned() const { return result.wait_for(milliseconds(0)) == std::future_status::ready; }
};

class ThumbStackTest : public ::testing::Test {
 protected:
  Caller Submit(const std::filesystem::path& path, bool append = false, bool cacheOnly = false) {
    auto job = std::make_shared<QNThumbnailData>();
    job->path = path.string();
    job->width = 190;
    job->height = 190;
    job->append = append;
    job->cacheOnly = cacheOnly;
    auto stack = stack_;
    return Caller{job, std::async(std::launch::async, [stack, job] { return stack->ProcessThumb(job); })};
  }

  // Submits and waits until the job is in the list.
  Caller Queue(const std::string& name, bool append = false) {
    const auto path = gd_.Picture(name);
    Caller caller = Submit(path, append);
    EXPECT_TRUE(WaitFor([&] { return log_.Contains("Job '" + path.string() + "' added!"); }));
    return caller;
  }

  // A job that the helper (never replying) holds in progress.
  Caller Hold(const std::string& name) {
    Caller caller = Submit(gd_.Picture(name));
    EXPECT_TRUE(WaitFor([&] { return gd_.Requested(name); }));
    return caller;
  }

  // Starts the stack with a helper that takes requests and never answers;
  // helpers started later answer.
  void StartWithStuckHelper(QNThumbStackManager::Options options) {
    qn_test::FakeHelperFolder::SetMode("never_reply");
    stack_ = gd_.Start(std::move(options));
    stuckPid_ = gd_.WaitListening(1);
    qn_test::FakeHelperFolder::SetMode("");
  }

  size_t EvictorPasses() const { return qn_thumb_test::CountLines(log_, "ThumbStack processing "); }

  // Two whole passes of the evictor after now, so the last clock move was seen.
  void WaitEvictorPasses() {
    const size_t seen = EvictorPasses();
    ASSERT_TRUE(WaitFor([&] { return EvictorPasses() >= seen + 2; }));
  }

  static void ExpectOutcome(const Caller& caller, bool finished, bool evicted, bool failed) {
    EXPECT_EQ(caller.job->finished, finished) << caller.job->path;
    EXPECT_EQ(caller.job->evicted, evicted) << caller.job->path;
    EXPECT_EQ(caller.job->failed, failed) << caller.job->path;
  }

  // The stack's threads use the log and the clock until gd_ stops it.
  qn_test::LogCapture log_{3};
  ManualClock clock_;
  GDStack gd_;
  std::shared_ptr<QNThumbStackManager> stack_;
  pid_t stuckPid_ = 0;
};

struct ResultCase {
  const char* name;
  bool fileExists;
  bool cacheOnly;
  bool helperInstalled;
  bool failed;
  long long imageSize;  // -1: the PNG bytes of the helper
  const char* logLine;
};

class ThumbStackResultTest : public ThumbStackTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ThumbStackResultTest, CallerReadsTheOutcomeFromTheJob) {
  const ResultCase& c = GetParam();
  if (!c.helperInstalled) {
    std::filesystem::remove(gd_.folder().helpers() / kQNGDHelper);
  }
  stack_ = gd_.Start(GDStack::FastOptions());
  const auto path = c.fileExists ? gd_.Picture("a.png") : gd_.Missing("a.png");
  Caller caller = Submit(path, false, c.cacheOnly);
  EXPECT_EQ(caller.result.get(), 0);
  ExpectOutcome(caller, true, false, c.failed);
  if (c.imageSize < 0) {
    EXPECT_TRUE(qn_thumb_test::IsPng(*caller.job));
  } else {
    EXPECT_EQ(caller.job->imageSize, c.imageSize);
  }
  if (c.logLine[0] != '\0') {
    EXPECT_TRUE(log_.Contains(c.logLine)) << c.logLine;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThumbStackResultTest,
                         ::testing::Values(ResultCase{"Picture", true, false, true, false, -1, ""},
                                           // The helper's lone zero byte means "no thumbnail"...
                                           ResultCase{"NoThumbnail", false, false, true, true, 0,
                                                      "Unable to generate thumbnail for '"},
                                           // ...which a cache-only job takes as done.
                                           ResultCase{"NoThumbnailCacheOnly", false, true, true, false, 1, ""},
                                           ResultCase{"NoHelper", true, false, false, true, 0,
                                                      "Unable to get gd helper process: quarnel_gd"}),
                         [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

TEST_F(ThumbStackTest, NewestClientJobFirstAppendedJobsLast) {
  StartWithStuckHelper(GDStack::FastOptions(&clock_));
  Caller held = Hold("held.png");
  clock_.Advance(seconds(50));
  std::vector<Caller> callers;
  callers.push_back(Queue("generator1.png", true));
  callers.push_back(Queue("client1.png"));
  callers.push_back(Queue("client2.png"));
  callers.push_back(Queue("generator2.png", true));

  // The held job runs past the processing limit (the others are well within
  // the age limit): the new helper and the new processor then serve the list
  // as it stands.
  clock_.Advance(seconds(6));
  for (auto& caller : callers) {
    caller.result.get();
    ExpectOutcome(caller, true, false, false);
    EXPECT_TRUE(qn_thumb_test::IsPng(*caller.job));
  }
  held.result.get();
  ExpectOutcome(held, true, true, false);
  EXPECT_EQ(gd_.RequestedNames(),
            (std::vector<std::string>{"held.png", "client2.png", "client1.png", "generator1.png", "generator2.png"}));
}

TEST_F(ThumbStackTest, ProcessingLimitRestartsTheHelperAndTheProcessor) {
  StartWithStuckHelper(GDStack::FastOptions(&clock_));
  Caller held = Hold("held.png");
  clock_.Advance(seconds(55));  // exactly the limit: still allowed
  WaitEvictorPasses();
  EXPECT_FALSE(held.Returned());

  Caller next = Queue("next.png");
  clock_.Advance(milliseconds(1));
  held.result.get();
  ExpectOutcome(held, true, true, false);
  next.result.get();
  ExpectOutcome(next, true, false, false);
  EXPECT_TRUE(qn_thumb_test::IsPng(*next.job));

  EXPECT_TRUE(log_.Contains("Processing took too much time to complete. Evicting '" + held.job->path + "'"));
  EXPECT_TRUE(log_.Contains("Restarting quarnel_gd..."));
  const auto starts = gd_.folder().Starts();
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_FALSE(qn_test::ProcessExists(stuckPid_));
  EXPECT_TRUE(qn_test::ProcessExists(starts[1].pid));
  // The stuck processor was replaced, not reused.
  EXPECT_EQ(qn_thumb_test::CountLines(log_, "ThumbStack Processor thread started."), 2U);
}

TEST_F(ThumbStackTest, JobWaitingLongerThanTheAgeLimitIsEvicted) {
  StartWithStuckHelper(GDStack::FastOptions(&clock_));
  Caller held = Hold("held.png");
  Caller waiting = Queue("waiting.png");

  clock_.Advance(seconds(30));  // exactly the age limit: still waits
  WaitEvictorPasses();
  EXPECT_FALSE(waiting.Returned());

  clock_.Advance(seconds(1));
  waiting.result.get();
  ExpectOutcome(waiting, true, true, false);
  EXPECT_TRUE(log_.Contains("Evicting burned job '" + waiting.job->path + "'"));
  // The job in progress is bound by the processing limit only.
  WaitEvictorPasses();
  EXPECT_FALSE(held.Returned());
  EXPECT_FALSE(gd_.Requested("waiting.png"));
  stack_->Stop();
}

struct RoomCase {
  const char* name;
  bool queueInFront;        // the jobs behind the held one are client jobs
  const char* evictedName;  // who makes room for the fourth job
};

class ThumbStackRoomTest : public ThumbStackTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(ThumbStackRoomTest, FullListEvictsTheJobAtTheBack) {
  auto options = GDStack::FastOptions(&clock_);
  options.maxQueuedJobs = 2;
  StartWithStuckHelper(options);
  Caller held = Hold("held.png");
  std::vector<Caller> callers;
  callers.push_back(Queue("first.png", !GetParam().queueInFront));
  callers.push_back(Queue("second.png", !GetParam().queueInFront));
  // Three jobs are more than two: the next one makes room.
  callers.push_back(Queue("third.png"));

  for (auto& caller : callers) {
    if (std::filesystem::path(caller.job->path).filename() == GetParam().evictedName) {
      EXPECT_TRUE(log_.Contains("Evicting job '" + caller.job->path + "' to make room for more!"));
      caller.result.get();
      ExpectOutcome(caller, true, true, false);
    } else {
      EXPECT_FALSE(caller.Returned()) << caller.job->path;
    }
  }
  EXPECT_FALSE(held.Returned());
  stack_->Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, ThumbStackRoomTest,
                         ::testing::Values(
                             // held, first, second: the back job waits and goes.
                             RoomCase{"BackJobWaiting", false, "second.png"},
                             // second, first, held: the held job is at the back
                             // and in progress, so the one before it goes.
                             RoomCase{"BackJobInProgress", true, "first.png"}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

TEST_F(ThumbStackTest, StopFailsEveryQueuedJobAndStopsTheHelper) {
  StartWithStuckHelper(GDStack::FastOptions(&clock_));
  Caller held = Hold("held.png");
  std::vector<Caller> callers;
  callers.push_back(Queue("one.png"));
  callers.push_back(Queue("two.png", true));
  callers.push_back(Queue("three.png"));

  stack_->Stop();
  EXPECT_TRUE(log_.Contains("ThumbStack list has elements!!!"));
  for (auto& caller : callers) {
    caller.result.get();
    ExpectOutcome(caller, true, false, true);
  }
  held.result.get();
  ExpectOutcome(held, true, false, true);
  EXPECT_FALSE(qn_test::ProcessExists(stuckPid_));
  EXPECT_EQ(gd_.RequestedNames(), std::vector<std::string>{"held.png"});
  EXPECT_TRUE(log_.Contains("ThumbStack service threads stopped."));
}

TEST_F(ThumbStackTest, OutsideStartAndStopJobsAreOnlyEvicted) {
  stack_ = std::make_shared<QNThumbStackManager>(GDStack::FastOptions());
  auto early = std::make_shared<QNThumbnailData>();
  early->path = gd_.Picture("early.png").string();
  EXPECT_EQ(stack_->ProcessThumb(early), 0);
  EXPECT_TRUE(early->evicted);
  EXPECT_FALSE(early->finished);

  stack_ = gd_.Start(GDStack::FastOptions());
  EXPECT_FALSE(stack_->Start());
  EXPECT_TRUE(log_.Contains("ThumbStack service Run already called."));
  stack_->Stop();
  stack_->Stop();
  EXPECT_TRUE(log_.Contains("ThumbStack service thread not running."));

  auto late = std::make_shared<QNThumbnailData>();
  late->path = early->path;
  late->finished = true;
  late->failed = true;
  EXPECT_EQ(stack_->ProcessThumb(late), 0);
  EXPECT_TRUE(late->evicted);
  EXPECT_FALSE(late->finished);
  EXPECT_FALSE(late->failed);
  EXPECT_TRUE(log_.Contains("ThumbStack Manager is shutting down. The thumb will not be generated"));
  EXPECT_TRUE(gd_.folder().Requests().empty());
}

}  // namespace
