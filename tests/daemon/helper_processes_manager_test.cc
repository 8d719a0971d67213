// The helper registry and the start-up of the helpers, with the fake helper
// program as quarnel_mediainfo and quarnel_gd.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_helper_processes_manager.h"
#include "daemon/qn_init_helpers.h"
#include "library/fake_helper_folder.h"
#include "library/qn_gd_client.h"
#include "library/qn_mediainfo_client.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using qn_test::FakeHelperFolder;
using qn_test::ProcessExists;
using qn_test::WaitFor;

// Runs the registry against fake programs installed in a folder of the test's own. TearDown clears
// the registry while that folder still exists, so helpers still registered are stopped before
// their files go.
class HelperRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Install("quarnel_mediainfo");
    folder_.Install("quarnel_gd");
  }
  void TearDown() override { manager_.ClearProcesses(); }

  // The client comes back not yet started, since AddProcess does the starting. Its short timing
  // keeps start and stop waits brief.
  std::shared_ptr<QNMediaInfoClient> MediaInfo() {
    return std::make_shared<QNMediaInfoClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  }

  qn_test::LogCapture log_{3};
  FakeHelperFolder folder_;
  QNHelperProcessesManager manager_;
};

TEST_F(HelperRegistryTest, AddStartsAndRemoveStops) {
  const auto client = MediaInfo();
  ASSERT_TRUE(manager_.AddProcess(client, kQNMediaInfoHelper));
  EXPECT_TRUE(log_.Contains(
      "bool QNHelperProcessesManager::AddProcess(const QNAbstractHelperProcessPtr&, std::string) process name: "
      "quarnel_mediainfo"));
  EXPECT_TRUE(client->IsProcessReady());
  EXPECT_EQ(manager_.RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper), client);

  // The pid is read while the helper runs, so that the process itself can be looked up after the
  // removal, not just the client's state.
  const pid_t pid = client->pid();
  manager_.RemoveProcess(kQNMediaInfoHelper);
  EXPECT_EQ(client->state(), QNAbstractHelperProcess::kStopped);
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_EQ(manager_.RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper), nullptr);
  manager_.RemoveProcess(kQNMediaInfoHelper);  // not there: nothing happens
}

// The helper folder "nowhere" is never created, so the start fails. AddProcess then returns false
// and the name stays unregistered.
TEST_F(HelperRegistryTest, HelperThatCannotStartIsNotKept) {
  const auto missing =
      std::make_shared<QNGDClient>(3, folder_.logs(), folder_.root() / "nowhere", FakeHelperFolder::FastTiming());
  EXPECT_FALSE(manager_.AddProcess(missing, kQNGDHelper));
  EXPECT_TRUE(log_.Contains("Process [quarnel_gd] could not be started"));
  EXPECT_EQ(manager_.RetriveProcess<QNGDClient>(kQNGDHelper), nullptr);
}

TEST_F(HelperRegistryTest, AddingUnderATakenNameReplacesWithoutStopping) {
  const auto first = MediaInfo();
  ASSERT_TRUE(manager_.AddProcess(first, kQNMediaInfoHelper));
  // A client of another type goes under the same name, so the lookup shows which of the two the
  // registry now holds.
  const auto second =
      std::make_shared<QNGDClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  ASSERT_TRUE(manager_.AddProcess(second, kQNMediaInfoHelper));
  EXPECT_EQ(manager_.RetriveProcess<QNGDClient>(kQNMediaInfoHelper), second);
  EXPECT_TRUE(first->IsProcessReady());
  // The registry has let go of this client, so ClearProcesses in TearDown would not reach it and
  // the test must stop it itself.
  first->StopProcess();
}

TEST_F(HelperRegistryTest, ClearStopsEveryHelper) {
  manager_.ClearProcesses();  // empty: nothing to do
  const auto mediaInfo = MediaInfo();
  const auto gd = std::make_shared<QNGDClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  ASSERT_TRUE(manager_.AddProcess(mediaInfo, kQNMediaInfoHelper));
  ASSERT_TRUE(manager_.AddProcess(gd, kQNGDHelper));
  manager_.ClearProcesses();
  EXPECT_EQ(mediaInfo->state(), QNAbstractHelperProcess::kStopped);
  EXPECT_EQ(gd->state(), QNAbstractHelperProcess::kStopped);
  EXPECT_EQ(manager_.RetriveProcess<QNGDClient>(kQNGDHelper), nullptr);
  EXPECT_EQ(manager_.RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper), nullptr);
}

// A removal takes the stop grace; lookups meanwhile neither wait for it nor
// find the helper, and a caller's own reference stays usable.
TEST_F(HelperRegistryTest, LookupsDoNotWaitForARemoval) {
  // A helper that ignores SIGTERM makes the stop last its whole grace, here 60 seconds, which
  // leaves ample time to look things up during the removal.
  FakeHelperFolder::SetMode("ignore_sigterm");
  auto timing = FakeHelperFolder::FastTiming();
  timing.stopGrace = std::chrono::milliseconds(60000);
  const auto client = std::make_shared<QNMediaInfoClient>(3, folder_.logs(), folder_.helpers(), timing);
  ASSERT_TRUE(manager_.AddProcess(client, kQNMediaInfoHelper));
  ASSERT_TRUE(WaitFor([&] { return !folder_.Starts().empty(); }));
  // Taken before the removal starts, because a lookup made during it returns null.
  const auto held = manager_.RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper);
  auto removal = std::async(std::launch::async, [&] { manager_.RemoveProcess(kQNMediaInfoHelper); });
  // This log line shows that the removal has reached its grace period. Without the wait, the
  // lookup below could run before the removal had begun.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Sending SIGTERM"); }));
  EXPECT_EQ(manager_.RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper), nullptr);
  // The state already reads kStopped although the process is still alive, so kStopped alone does
  // not prove that the process has ended.
  EXPECT_EQ(held->state(), QNAbstractHelperProcess::kStopped);
  // Without this, removal.get() would block for the rest of the 60 seconds.
  kill(held->pid(), SIGKILL);  // end the grace early
  removal.get();
}

// The registry here lives in the process-wide QNServiceRegistry, so TearDown must take it out or
// the next test would find it. Helpers are stopped first, and the null check covers a test that
// ended before registering it.
class InitHelpersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (auto manager = QNServiceRegistry::RetriveService<QNHelperProcessesManager>(kQNHelperProcessesManager)) {
      manager->ClearProcesses();
    }
    QNServiceRegistry::RemoveService(kQNHelperProcessesManager);
  }

  qn_test::LogCapture log_{3};
  FakeHelperFolder folder_;
};

TEST_F(InitHelpersTest, RegistersTheRegistryAndStartsMediaInfoWhenAsked) {
  folder_.Install("quarnel_mediainfo");
  // Set before initHelpers and StartMediaInfoHelper run, so that they find the fake program. The
  // variable outlives the test, which is why each test sets its own folder.
  setenv(kQNHelperProcessesPathVariable, folder_.helpers().c_str(), 1);
  // Only the folder part of the log path is passed on: <logs>/quarnel.log gives the helpers
  // <logs>, and the level 2 becomes their "-l 2".
  initHelpers(2, (folder_.logs() / "quarnel.log").string());

  const auto manager = QNServiceRegistry::RetriveService<QNHelperProcessesManager>(kQNHelperProcessesManager);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper), nullptr)
      << "quarnel_mediainfo waits for the settings";
  StartMediaInfoHelper(FakeHelperFolder::FastTiming());
  const auto mediaInfo = manager->RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper);
  ASSERT_NE(mediaInfo, nullptr);
  // The arguments come from the start record, which appears some time after the launch; calling
  // front() on an empty list would be undefined.
  ASSERT_TRUE(WaitFor([&] { return !folder_.Starts().empty(); }));
  const std::vector<std::string> expected{(folder_.helpers() / "quarnel_mediainfo").string(), "-l", "2", "-o",
                                          folder_.logs().string()};
  EXPECT_EQ(folder_.Starts().front().argv, expected);
  EXPECT_EQ(HelperProcesseslogLevel, 2);
  EXPECT_EQ(HelperProcesseslogFilePath, folder_.logs());
}

// Nothing is installed in the folder, so the start fails. The manager stays registered without the
// helper, and the failure shows only in the log.
TEST_F(InitHelpersTest, MissingHelperIsOnlyLogged) {
  setenv(kQNHelperProcessesPathVariable, folder_.helpers().c_str(), 1);
  // "quarnel.log" has no folder part, so the helper log path ends up empty.
  initHelpers(3, "quarnel.log");
  StartMediaInfoHelper(FakeHelperFolder::FastTiming());
  const auto manager = QNServiceRegistry::RetriveService<QNHelperProcessesManager>(kQNHelperProcessesManager);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper), nullptr);
  EXPECT_TRUE(log_.Contains("Process [quarnel_mediainfo] could not be started"));
  EXPECT_TRUE(HelperProcesseslogFilePath.empty()) << "a bare log file name gives no helper log folder";
}

}  // namespace
