// A write batch on a real library: the thread that made it goes on taking
// its own lock scopes, shared and exclusive, and its writes reach the
// library file together at the commit; a batch whose transaction cannot
// begin holds the lock no longer than it lives.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "library/qn_library_lock.h"
#include "library/qn_write_batch.h"
#include "library_test_support.h"

namespace {

using qn_library_test::QueryOnFile;

class WriteBatchTest : public qn_library_test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    StartService();
  }

  std::string RowsOnFile() { return QueryOnFile(user_, "SELECT count(*) FROM t_resources WHERE id IN (1, 2)"); }

  bool Insert(int id) {
    return service_->Execute("INSERT INTO librarydb.t_resources (id) VALUES (" + std::to_string(id) + ")");
  }
};

TEST_F(WriteBatchTest, OwnScopesTakeNothingAndTheWritesArriveAtTheCommit) {
  QNWriteBatch batch(*service_);
  ASSERT_TRUE(batch.open());
  EXPECT_TRUE(service_->InOwnWriteBatch());
  for (int id : {1, 2}) {
    QNLibraryLock writer(*service_, QNLibraryLock::kExclusive);
    ASSERT_TRUE(Insert(id));
  }
  { QNLibraryLock reader(*service_, QNLibraryLock::kShared); }
  EXPECT_EQ(RowsOnFile(), "0");

  EXPECT_TRUE(batch.Commit());
  EXPECT_EQ(RowsOnFile(), "2");
  EXPECT_FALSE(service_->InOwnWriteBatch());
}

TEST_F(WriteBatchTest, ABatchThatCannotBeginReleasesTheLockWhenItGoes) {
  // A transaction of other work, which the batch cannot join.
  ASSERT_TRUE(service_->Execute("BEGIN TRANSACTION"));
  {
    QNWriteBatch batch(*service_);
    EXPECT_FALSE(batch.open());
    EXPECT_FALSE(service_->InOwnWriteBatch());
    EXPECT_TRUE(batch.Commit());
  }
  ASSERT_TRUE(service_->Execute("ROLLBACK TRANSACTION"));

  // Another thread takes the lock exclusively at once.
  std::thread([this] {
    QNLibraryLock writer(*service_, QNLibraryLock::kExclusive);
    EXPECT_TRUE(Insert(1));
  }).join();
  EXPECT_EQ(RowsOnFile(), "1");
}

}  // namespace
