// Many threads on the one connection at once, as client connections and the
// library's own threads use it: readers sharing one statement of the table,
// lookups, and a writer, with the library lock and the statement guard as the
// only coordination. Run under ThreadSanitizer before landing changes here.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "library/qn_database_service.h"
#include "library/qn_db_utils.h"
#include "library/qn_library_lock.h"
#include "library/qn_result_set.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library_test_support.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using qn_library_test::LibraryFixture;

constexpr int kReaders = 8;
constexpr int kRounds = 300;
constexpr int kRowsPerReader = 20;

std::string PathOf(long long id) { return "/r/file-" + std::to_string(id); }

class ConcurrencyTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    StartService();
    QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
    bool error = false;
    ASSERT_TRUE(service_->BeginTransaction(&error));
    for (long long id = 1; id <= kReaders * kRowsPerReader; ++id) {
      ASSERT_TRUE(service_->Execute("INSERT INTO t_resources (id, path, type) VALUES (" + std::to_string(id) + ", '" +
                                    PathOf(id) + "', 'f')"));
    }
    ASSERT_TRUE(service_->CommitTransaction());
  }

  // Looks its own id up through the shared statement 19; false when the row
  // read is somebody else's.
  bool FindOwn(long long id) {
    service_->ReadLock();
    bool mine = false;
    {
      QNScopedSqlStatementPtr statement(service_->GetPreparedStatement(kStmtFindSourcePath));
      if (statement && statement->BindInt64(1, id)) {
        bool error = true;
        auto row = statement->ExecuteQuery(&error);
        const char* path = nullptr;
        mine = !error && row->HasData() && row->GetTextValue(1, &path) && PathOf(id) == path;
      }
    }
    service_->ReadUnlock();
    return mine;
  }
};

TEST_F(ConcurrencyTest, ReadersOfOneSharedStatementNeverSeeEachOthersRows) {
  std::atomic<int> wrong{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&, reader] {
      for (int round = 0; round < kRounds; ++round) {
        const long long id = reader * kRowsPerReader + round % kRowsPerReader + 1;
        if (!FindOwn(id) || (round % 10 == 0 && GetFileFromId(static_cast<unsigned long long>(id)) != PathOf(id))) {
          ++wrong;
        }
      }
    });
  }
  // One writer at the same time, on rows no reader asks for, through the
  // shared update statement and a transaction, as the library's threads write.
  std::thread writer([&] {
    for (long long id = 10000; writing && id < 10300; ++id) {
      service_->WriteLock();
      bool error = false;
      const bool began = service_->BeginTransaction(&error);
      {
        QNScopedSqlStatementPtr insert(service_->GetPreparedStatement(kStmtInsertWatchedResource));
        insert->BindInt64(1, id);
        insert->BindText(5, PathOf(id));
        if (insert->ExecuteUpdate() != 1) {
          ++wrong;
        }
      }
      if (!began || !service_->CommitTransaction()) {
        ++wrong;
      }
      service_->WriteUnlock();
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  writing = false;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(GetFileFromId(10000), PathOf(10000));
}

TEST_F(ConcurrencyTest, StopWhileReadersRunLeavesThemFailingCleanly) {
  qn_test::LogCapture log;  // the readers' failure lines after the stop
  std::atomic<bool> started{false};
  std::vector<std::thread> threads;
  for (int reader = 0; reader < 4; ++reader) {
    threads.emplace_back([&, reader] {
      for (int round = 0; round < kRounds; ++round) {
        started = true;
        (void)FindOwn(reader + 1);
        (void)GetFileFromId(static_cast<unsigned long long>(reader + 1));
      }
    });
  }
  ASSERT_TRUE(qn_test::WaitFor([&] { return started.load(); }));
  service_->Stop();
  for (auto& thread : threads) {
    thread.join();
  }
  QNLibraryLock lock(*service_, QNLibraryLock::kShared);
  EXPECT_EQ(service_->GetPreparedStatement(kStmtFindSourcePath), nullptr);
}

}  // namespace
