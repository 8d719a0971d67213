// idler as a process: only a signal whose default action ends a process
// ends it.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <csignal>
#include <string>

#include "piped_process.h"
#include "proc_state.h"

namespace {

const std::string kIdler = std::string(QN_BIN_DIR) + "/idler";

class IdlerTest : public ::testing::Test {
 protected:
  void StartIdler(std::vector<std::string> argv = {kIdler}) {
    ASSERT_TRUE(idler_.Start({argv, {}, std::nullopt, std::nullopt}));
    idler_.CloseStdin();
    ASSERT_TRUE(qn_test::WaitFor([&] { return Waiting(); }));
  }

  // Asleep in pause().
  bool Waiting() {
#ifdef SYS_pause
    return qn_test::BlockedSyscall(idler_.pid()) == SYS_pause;
#else
    return qn_test::ProcessState(idler_.pid()) == 'S';
#endif
  }

  qn_test::PipedProcess idler_;
};

class IdlerEndingSignalTest : public IdlerTest, public ::testing::WithParamInterface<int> {};

TEST_P(IdlerEndingSignalTest, EndsByTheSignal) {
  StartIdler({kIdler, "-x", "ignored", "words"});
  ASSERT_TRUE(idler_.Signal(GetParam()));
  ASSERT_TRUE(idler_.WaitExit());
  EXPECT_EQ(idler_.term_signal(), GetParam());
  EXPECT_TRUE(idler_.out().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, IdlerEndingSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGUSR1));

TEST_F(IdlerTest, StopContinueAndIgnoredSignalsLeaveItWaiting) {
  StartIdler();
  ASSERT_TRUE(idler_.Signal(SIGSTOP));
  ASSERT_TRUE(qn_test::WaitFor([&] { return qn_test::ProcessState(idler_.pid()) == 'T'; }));
  ASSERT_TRUE(idler_.Signal(SIGCONT));
  ASSERT_TRUE(qn_test::WaitFor([&] { return Waiting(); }));
  // An ignored signal is discarded when it is sent. One that ends the
  // process wakes it at once, so it would never be seen asleep again.
  ASSERT_TRUE(idler_.Signal(SIGCHLD));
  ASSERT_TRUE(idler_.Signal(SIGWINCH));
  EXPECT_TRUE(qn_test::WaitFor([&] { return Waiting(); }));
  EXPECT_FALSE(idler_.HasEnded());

  ASSERT_TRUE(idler_.Signal(SIGTERM));
  ASSERT_TRUE(idler_.WaitExit());
  EXPECT_EQ(idler_.term_signal(), SIGTERM);
}

}  // namespace
