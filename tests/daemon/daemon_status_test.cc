/*
 * Checks the busy state, stage names and progress counts that a QNDaemon reports, on objects that
 * are built but never run. Tests that need state build their own daemon, so they pass in any
 * order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "daemon/qn_daemon.h"

namespace {

TEST(DaemonStatus, StopBeforeRunLeavesTheDaemonOfflineAndIdle) {
  QNDaemon daemon;
  daemon.Stop();
  EXPECT_EQ(daemon.status(), QNDaemonStatus::OFFLINE);
  EXPECT_EQ(daemon.stage(), QNDaemonStage::IDLE);
  EXPECT_EQ(daemon.stage_info(), "Offline");
  EXPECT_TRUE(daemon.isReady());
}

TEST(DaemonStatus, StageNames) {
  EXPECT_EQ(QNDaemon::stage_to_string(QNDaemonStage::INIT), "INIT");
  EXPECT_EQ(QNDaemon::stage_to_string(QNDaemonStage::SCANNING), "SCANNING");
  EXPECT_EQ(QNDaemon::stage_to_string(QNDaemonStage::POSTSCAN), "POSTSCAN");
  EXPECT_EQ(QNDaemon::stage_to_string(QNDaemonStage::IDLE), "IDLE");
  EXPECT_EQ(QNDaemon::stage_to_string(QNDaemonStage::ERROR), "ERROR");
  // A number cast to the enum reads as "ERROR" too, so the function must return a name even for a
  // value it does not list.
  EXPECT_EQ(QNDaemon::stage_to_string(static_cast<QNDaemonStage>(7)), "ERROR");
}

TEST(DaemonStatus, ScannedCountNeverExceedsTheTotal) {
  QNDaemon daemon;
  daemon.set_total_files_count(4);
  // 10 against a total of 4 reads back as 4, while the later 3 is kept as it is.
  daemon.set_scanned_files_count(10);
  EXPECT_EQ(daemon.scanned_files_count(), 4u);
  daemon.set_scanned_files_count(3);
  EXPECT_EQ(daemon.scanned_files_count(), 3u);
}

TEST(DaemonStatus, BusyCountNeverGoesBelowZeroUnderConcurrentUse) {
  QNDaemon daemon;
  // A finish with no matching setBusy must leave no debt: at a count of -1, the setBusy near the
  // end would only bring it back to 0 and isReady would stay true.
  daemon.setFinished();
  EXPECT_TRUE(daemon.isReady());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&daemon] {
      for (int i = 0; i < 10000; ++i) {
        daemon.setBusy();
        daemon.setFinished();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(daemon.isReady());
  daemon.setBusy();
  EXPECT_FALSE(daemon.isReady());
  daemon.clearBusy();
  EXPECT_TRUE(daemon.isReady());
}

}  // namespace
