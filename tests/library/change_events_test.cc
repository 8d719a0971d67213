// Change events on a real library: which writes mark which kinds, how changes
// between two passes of the notification thread coalesce, the early wake-up,
// and the listener lists. The hook's clock is a test seam, and the thread's
// wait is long unless a test needs its time-out, so passes happen only when a
// test causes them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qn_service_registry.h"
#include "library/qn_abstract_listener.h"
#include "library/qn_database_service.h"
#include "library_test_support.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using qn_library_test::LibraryFixture;
using namespace std::chrono_literals;

class RecordingListener : public QNAbstractListener {
 public:
  void onEvent(QNEventSource source, unsigned int event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(source, kQNEventSourceDatabase);
    events_.push_back(event);
  }
  std::vector<unsigned int> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t count() const { return events().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<unsigned int> events_;
};

class ChangeEventsTest : public LibraryFixture {
 protected:
  void Start(std::chrono::milliseconds wait = std::chrono::hours(1)) {
    QNDatabaseService::Options options;
    options.notification_wait = wait;
    options.clock = [this] { return clock_.load(); };
    StartService(std::move(options));
    for (int kind : {kQNNotifDelete, kQNNotifInsert, kQNNotifUpdate}) {
      service_->AddListener(&listener_, kind);
    }
  }

  void Write(const std::string& sql) { ASSERT_TRUE(service_->Execute(sql)); }

  // Moves the clock two seconds on and makes a change outside the library
  // table, which wakes the thread without marking anything.
  void WakeThread() {
    clock_ += 2;
    Write("INSERT INTO t_new_resources (id) VALUES (1)");
  }

  // Stopping joins the thread after the pass in progress, so what the
  // listener recorded is final afterwards.
  std::vector<unsigned int> FinalEvents() {
    service_->Stop();
    return listener_.events();
  }

  std::atomic<std::int64_t> clock_{1000};
  RecordingListener listener_;
};

TEST_F(ChangeEventsTest, ManyInsertsBetweenTwoPassesGiveOneInsertDelivery) {
  Start();
  for (int id = 1; id <= 100; ++id) {
    Write("INSERT INTO t_resources (id, path) VALUES (" + std::to_string(id) + ", 'p')");
  }
  EXPECT_EQ(listener_.count(), 0u);  // no pass yet: no time-out, no early wake-up
  WakeThread();
  ASSERT_TRUE(qn_test::WaitFor([&] { return listener_.count() >= 1; }));
  EXPECT_EQ(FinalEvents(), std::vector<unsigned int>{kQNNotifInsert});
}

TEST_F(ChangeEventsTest, KindsOfOnePassArriveDeleteInsertUpdate) {
  Start();
  Write("INSERT INTO t_resources (id) VALUES (1)");
  Write("UPDATE t_resources SET size = 1 WHERE id = 1");
  Write("DELETE FROM t_resources WHERE id = 1");
  WakeThread();
  ASSERT_TRUE(qn_test::WaitFor([&] { return listener_.count() >= 3; }));
  EXPECT_EQ(FinalEvents(), (std::vector<unsigned int>{kQNNotifDelete, kQNNotifInsert, kQNNotifUpdate}));
}

TEST_F(ChangeEventsTest, OnlyTheLibraryResourceTableCounts) {
  Start();
  // The scratch table of the main database, the other library tables (also
  // through the triggers of the update below) mark nothing.
  Write(
      "INSERT INTO t_new_resources (id) VALUES (7); UPDATE t_new_resources SET size = 1;"
      "DELETE FROM t_new_resources;");
  Write(
      "UPDATE librarydb.t_sequences SET value = 9; INSERT INTO librarydb.t_metadata VALUES ('x', 'y');"
      "DELETE FROM librarydb.t_metadata WHERE name = 'x'");
  WakeThread();
  Write("INSERT INTO t_resources (id) VALUES (1)");
  clock_ += 2;
  Write("UPDATE t_resources SET size = 5 WHERE id = 1");  // marks UPDATE and wakes the thread
  ASSERT_TRUE(qn_test::WaitFor([&] { return listener_.count() >= 2; }));
  EXPECT_EQ(FinalEvents(), (std::vector<unsigned int>{kQNNotifInsert, kQNNotifUpdate}));
}

TEST_F(ChangeEventsTest, ChangeWakesTheThreadEarlyAfterTwoClockSeconds) {
  Start();
  clock_ += 2;
  Write("INSERT INTO t_resources (id) VALUES (1)");
  ASSERT_TRUE(qn_test::WaitFor([&] { return listener_.count() == 1; }));
}

TEST_F(ChangeEventsTest, ChangesAreDeliveredAtTheEndOfTheWaitWithoutWakeUp) {
  Start(20ms);
  Write("UPDATE t_resources SET size = 1");  // no rows: marks nothing
  Write("INSERT INTO t_resources (id) VALUES (1)");
  ASSERT_TRUE(qn_test::WaitFor([&] { return listener_.count() == 1; }));
  EXPECT_EQ(listener_.events(), std::vector<unsigned int>{kQNNotifInsert});
}

TEST_F(ChangeEventsTest, ListenerAddedTwiceIsCalledTwiceAndRemovedAtOnce) {
  Start();
  RecordingListener twice;
  service_->AddListener(&twice, kQNNotifInsert);
  {
    qn_test::LogCapture log;
    service_->AddListener(&twice, kQNNotifInsert);
    service_->AddListener(&twice, 3);
    service_->AddListener(nullptr, kQNNotifInsert);
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Contains("Adding INSERT listener. 3 listeners"));
  }
  Write("INSERT INTO t_resources (id) VALUES (1)");
  WakeThread();
  ASSERT_TRUE(qn_test::WaitFor([&] { return twice.count() == 2; }));

  {
    qn_test::LogCapture log;
    service_->RemoveListener(&twice, kQNNotifInsert);
    EXPECT_TRUE(log.Contains("Removing INSERT listener. 1 listeners remaining"));
  }
  Write("INSERT INTO t_resources (id) VALUES (2)");
  WakeThread();
  ASSERT_TRUE(qn_test::WaitFor([&] { return listener_.count() == 2; }));
  service_->Stop();
  EXPECT_EQ(twice.count(), 2u);
}

TEST_F(ChangeEventsTest, HookWithoutRegisteredServiceRecordsNothing) {
  Start();
  QNServiceRegistry::RemoveService(QNDatabaseService::kName);
  qn_test::LogCapture log;
  Write("INSERT INTO t_resources (id) VALUES (1)");
  EXPECT_TRUE(log.Contains("Database service not initialised before call to databaseNotificationCallback."));
  QNServiceRegistry::RegisterService(QNDatabaseService::kName, service_);
  WakeThread();
  Write("UPDATE t_resources SET size = 1 WHERE id = 1");
  clock_ += 2;
  Write("INSERT INTO t_new_resources (id) VALUES (2)");
  ASSERT_TRUE(qn_test::WaitFor([&] { return listener_.count() >= 1; }));
  EXPECT_EQ(FinalEvents(), std::vector<unsigned int>{kQNNotifUpdate});
}

// A listener that stops the service from inside its delivery: the thread cannot
// join itself, so it is let go and ends on its own.
class StoppingListener : public QNAbstractListener {
 public:
  explicit StoppingListener(std::shared_ptr<QNDatabaseService>* service) : service_(service) {}
  void onEvent(QNEventSource, unsigned int) override {
    (*service_)->Stop();
    stopped_ = true;
  }
  std::atomic<bool> stopped_{false};

 private:
  std::shared_ptr<QNDatabaseService>* service_;
};

TEST_F(ChangeEventsTest, StopOnTheNotificationThreadDoesNotJoinIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "breaks the lock order on purpose, which ThreadSanitizer reports";
#endif
  Start();
  StoppingListener stopper(&service_);
  service_->AddListener(&stopper, kQNNotifInsert);
  // The wake-up comes from a write of one row without triggers, so no writer
  // waits for the notification mutex while the listener stops the service
  // (which a listener must never do while writers may be about).
  Write("INSERT INTO t_resources (id) VALUES (1)");
  WakeThread();
  ASSERT_TRUE(qn_test::WaitFor([&] { return stopper.stopped_.load(); }));
  qn_test::LogCapture log;
  EXPECT_FALSE(service_->Execute("SELECT 1"));
  EXPECT_TRUE(log.Contains("Database is not opened!"));
  QNServiceRegistry::RemoveService(QNDatabaseService::kName);
  service_.reset();  // the detached thread keeps what it reads alive
}

}  // namespace
