// The one thread type: the stack it is given, a start the system refuses,
// joins that wait a while or try again, the rule that a thread letting go of
// itself detaches instead of waiting for its own end, and moves.

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/qn_thread.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using std::chrono::milliseconds;

// Holds a thread's body back until opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The stack size the running thread was given.
std::size_t OwnStackSize() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return 0;
  }
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

std::size_t DefaultStackSize() {
  pthread_attr_t attributes;
  std::size_t size = 0;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

struct StackCase {
  const char* name;
  std::size_t requested;
  std::size_t expected;  // 0: the process default
};

class ThreadStackTest : public testing::TestWithParam<StackCase> {};

TEST_P(ThreadStackTest, BodyRunsOnAStackOfTheChosenSize) {
  const StackCase& c = GetParam();
  std::atomic<std::size_t> seen{0};
  QNThread thread;
  ASSERT_TRUE(thread.Start([&seen] { seen = OwnStackSize(); }, c.requested));
  thread.Join();
  const std::size_t expected = c.expected != 0 ? c.expected : DefaultStackSize();
  ASSERT_NE(expected, 0u);
  EXPECT_GE(seen.load(), expected);
  // Rounded up to whole pages at most, never the default's megabytes.
  EXPECT_LT(seen.load(), expected + 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadStackTest,
                         testing::Values(StackCase{"ProcessDefault", 0, 0},
                                         StackCase{"ConnectionSized", 256 * 1024, 256 * 1024},
                                         StackCase{"BelowTheMinimumIsRaised", 1, PTHREAD_STACK_MIN}),
                         [](const testing::TestParamInfo<StackCase>& info) { return info.param.name; });

TEST(ThreadTest, ARefusedStartIsFalseRunsNothingAndLeavesTheObjectUsable) {
  struct RefusedCase {
    const char* name;
    bool alreadyRunning;
    std::size_t stackSize;
    int expectedErrno;  // 0: any error the system chose
  };
  // A stack no address space holds: the system refuses the thread.
  const std::size_t impossible = static_cast<std::size_t>(-1) / 2;
  const RefusedCase cases[] = {
      {"stack the system cannot map", false, impossible, 0},
      {"object already holds a thread", true, 0, EBUSY},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    QNThread thread;
    if (c.alreadyRunning) {
      ASSERT_TRUE(thread.Start([&gate] { gate.Wait(); }));
    }
    std::atomic<bool> ran{false};
    errno = 0;
    EXPECT_FALSE(thread.Start([&ran] { ran = true; }, c.stackSize));
    const int error = errno;
    if (c.expectedErrno != 0) {
      EXPECT_EQ(error, c.expectedErrno);
    } else {
      EXPECT_NE(error, 0);
    }
    EXPECT_EQ(thread.Joinable(), c.alreadyRunning);
    gate.Open();
    thread.Join();
    EXPECT_FALSE(ran.load());
    // Nothing is left behind: the same object starts a thread afterwards.
    ASSERT_TRUE(thread.Start([&ran] { ran = true; }));
    thread.Join();
    EXPECT_TRUE(ran.load());
  }
}

TEST(ThreadTest, KnowsItsOwnThread) {
  QNThread thread;
  EXPECT_FALSE(thread.IsCurrent());
  EXPECT_EQ(thread.Id(), std::thread::id());
  std::atomic<bool> current{false};
  std::atomic<std::thread::id> id{};
  std::atomic<bool> checked{false};
  Gate gate;
  ASSERT_TRUE(thread.Start([&] {
    gate.Wait();
    current = thread.IsCurrent();
    id = std::this_thread::get_id();
    checked = true;
  }));
  EXPECT_FALSE(thread.IsCurrent());
  const std::thread::id reported = thread.Id();
  gate.Open();
  // Joined once the body has looked: a join lets go of the thread.
  ASSERT_TRUE(qn_test::WaitFor([&] { return checked.load(); }));
  thread.Join();
  EXPECT_TRUE(current.load());
  EXPECT_EQ(reported, id.load());
  EXPECT_NE(reported, std::this_thread::get_id());
}

TEST(ThreadTest, JoinOnItselfDetachesAndTheThreadEndsNormally) {
  QNThread thread;
  Gate started;
  std::atomic<bool> joinReturned{false};
  std::atomic<bool> joinableAfter{true};
  ASSERT_TRUE(thread.Start([&] {
    started.Wait();
    thread.Join();  // would wait for itself for ever, or fail and stay joinable
    joinableAfter = thread.Joinable();
    joinReturned = true;
  }));
  started.Open();
  ASSERT_TRUE(qn_test::WaitFor([&] { return joinReturned.load(); }));
  EXPECT_FALSE(joinableAfter.load());
  EXPECT_FALSE(thread.Joinable());
}

TEST(ThreadTest, DestroyedOnItsOwnThreadLetsGo) {
  // The owner holds the last reference on the thread itself, as a worker
  // that removes itself from its server does.
  struct Owner {
    QNThread thread;
  };
  auto owner = std::make_shared<Owner>();
  Gate gate;
  std::atomic<bool> ended{false};
  auto* raw = owner.get();
  ASSERT_TRUE(raw->thread.Start([&gate, &ended, owner]() mutable {
    gate.Wait();
    owner.reset();  // destroys the thread object on its own thread
    ended = true;
  }));
  owner.reset();
  gate.Open();
  EXPECT_TRUE(qn_test::WaitFor([&] { return ended.load(); }));
}

TEST(ThreadTest, TryJoinForJoinsOnlyAThreadThatEnded) {
  Gate gate;
  QNThread thread;
  ASSERT_TRUE(thread.Start([&gate] { gate.Wait(); }));
  EXPECT_FALSE(thread.TryJoinFor(milliseconds(20)));
  EXPECT_TRUE(thread.Joinable());
  gate.Open();
  EXPECT_TRUE(thread.TryJoinFor(milliseconds(10000)));
  EXPECT_FALSE(thread.Joinable());
  // Nothing to join is no failure.
  EXPECT_TRUE(thread.TryJoinFor(milliseconds(0)));
}

TEST(ThreadTest, JoinWithRetriesWakesBeforeEachTryAndLogsWhenItGivesUp) {
  struct RetryCase {
    const char* name;
    int tries;
    int openOnWake;  // the wake call that opens the gate; 0: none does
    bool joined;
    int wakes;
  };
  const RetryCase cases[] = {
      {"woken into ending on the second try", 3, 2, true, 2},
      {"never ends within the tries", 2, 0, false, 2},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    qn_test::LogCapture log(3);
    Gate gate;
    QNThread thread;
    ASSERT_TRUE(thread.Start([&gate] { gate.Wait(); }));
    int wakes = 0;
    const bool joined = thread.JoinWithRetries(c.tries, milliseconds(20), [&] {
      if (++wakes == c.openOnWake) {
        gate.Open();
      }
    });
    EXPECT_EQ(joined, c.joined);
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_TRUE(log.Contains("join time out - refreshing"));
    EXPECT_EQ(log.Contains("Maximum number of retrys reached. Forcing thread to close"), !c.joined);
    // Given up, the thread is left running and still joinable.
    EXPECT_EQ(thread.Joinable(), !c.joined);
    gate.Open();
    thread.Join();
  }
}

TEST(ThreadTest, MovesCarryTheThreadAndAssignmentJoinsTheOneItReplaces) {
  std::atomic<bool> firstEnded{false};
  Gate second;
  QNThread target;
  ASSERT_TRUE(target.Start([&firstEnded] { firstEnded = true; }));
  QNThread source;
  ASSERT_TRUE(source.Start([&second] { second.Wait(); }));

  target = std::move(source);
  EXPECT_TRUE(firstEnded.load());  // joined before being replaced
  EXPECT_FALSE(source.Joinable());
  EXPECT_TRUE(target.Joinable());

  QNThread moved(std::move(target));
  EXPECT_FALSE(target.Joinable());
  EXPECT_TRUE(moved.Joinable());
  EXPECT_FALSE(moved.TryJoinFor(milliseconds(0)));
  second.Open();
  moved.Join();
  EXPECT_FALSE(moved.Joinable());
}

TEST(ThreadTest, DestructorWaitsForTheThread) {
  std::atomic<bool> ended{false};
  Gate gate;
  std::thread opener;
  {
    QNThread thread;
    ASSERT_TRUE(thread.Start([&] {
      gate.Wait();
      ended = true;
    }));
    opener = std::thread([&gate] { gate.Open(); });
  }
  EXPECT_TRUE(ended.load());
  opener.join();
}

}  // namespace
