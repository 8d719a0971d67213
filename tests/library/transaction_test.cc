// The transaction guard on a real library: a scope left early rolls back, a
// commit keeps its rows, a failed commit does not leave the connection inside
// a transaction, and a guard opened inside another transaction leaves that
// transaction to its owner.

#include <gtest/gtest.h>

#include <string>

#include "library/qn_library_lock.h"
#include "library/qn_transaction.h"
#include "library_test_support.h"
#include "support/log_capture.h"

namespace {

using qn_library_test::QueryOnFile;

class TransactionTest : public qn_library_test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    StartService();
  }

  std::string Count(int id) {
    return QueryOnFile(user_, "SELECT count(*) FROM t_resources WHERE id = " + std::to_string(id));
  }

  bool Insert(int id) {
    return service_->Execute("INSERT INTO librarydb.t_resources (id) VALUES (" + std::to_string(id) + ")");
  }

  // A writer that stops half-way, as the library's writers do on a failed
  // statement.
  bool WriteTwoRowsFailingAfterTheFirst() {
    QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
    QNTransaction transaction(*service_);
    if (transaction.failed() || !Insert(1)) {
      return false;
    }
    if (!service_->Execute("INSERT INTO no_such_table VALUES (1)")) {
      return false;
    }
    return transaction.Commit();
  }

  // A commit that SQLite refuses and that leaves the transaction open: a
  // deferred foreign key of the in-memory main database still violated.
  void MakeCommitFail() {
    ASSERT_TRUE(service_->Execute("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(
        service_->Execute("CREATE TABLE parent (id INTEGER PRIMARY KEY); "
                          "CREATE TABLE child (parent REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  }
};

TEST_F(TransactionTest, EarlyReturnRollsBackAndTheNextTransactionBegins) {
  qn_test::LogCapture log;
  EXPECT_FALSE(WriteTwoRowsFailingAfterTheFirst());
  EXPECT_EQ(Count(1), "0");
  EXPECT_FALSE(log.Contains("Rollback transaction failed!"));

  QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
  QNTransaction next(*service_);
  EXPECT_TRUE(next.opened());
  ASSERT_TRUE(Insert(2));
  EXPECT_TRUE(next.Commit());
  EXPECT_EQ(Count(2), "1");
}

TEST_F(TransactionTest, CommittedRowsStayWhenTheGuardGoes) {
  qn_test::LogCapture log;
  {
    QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
    QNTransaction transaction(*service_);
    ASSERT_TRUE(transaction.opened());
    ASSERT_TRUE(Insert(3));
    EXPECT_EQ(transaction.CommitOrRollBack("commit failed", "rollback failed"), QNTransaction::Outcome::kCommitted);
  }
  EXPECT_EQ(Count(3), "1");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TransactionTest, FailedCommitIsRolledBackWhenTheGuardGoes) {
  MakeCommitFail();
  qn_test::LogCapture log;
  {
    QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
    QNTransaction transaction(*service_);
    ASSERT_TRUE(Insert(4));
    ASSERT_TRUE(service_->Execute("INSERT INTO child VALUES (99)"));
    EXPECT_FALSE(transaction.Commit());
  }
  EXPECT_TRUE(log.Contains("Commit transaction failed!"));
  EXPECT_FALSE(log.Contains("Rollback transaction failed!"));
  EXPECT_EQ(Count(4), "0");
  QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
  QNTransaction next(*service_);
  EXPECT_TRUE(next.opened());
}

TEST_F(TransactionTest, CommitOrRollBackNamesWhatHappened) {
  MakeCommitFail();
  QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
  {
    qn_test::LogCapture log;
    QNTransaction transaction(*service_);
    ASSERT_TRUE(service_->Execute("INSERT INTO child VALUES (99)"));
    EXPECT_EQ(transaction.CommitOrRollBack("commit failed", "rollback failed"), QNTransaction::Outcome::kRolledBack);
    EXPECT_TRUE(log.Contains("commit failed"));
    EXPECT_FALSE(log.Contains("rollback failed"));
  }
  {
    // SQLite ended the transaction behind the guard's back: the commit fails
    // and so does the roll-back.
    qn_test::LogCapture log;
    QNTransaction transaction(*service_);
    ASSERT_TRUE(service_->Execute("ROLLBACK"));
    EXPECT_EQ(transaction.CommitOrRollBack("commit failed", "rollback failed"),
              QNTransaction::Outcome::kRollbackFailed);
    EXPECT_TRUE(log.Contains("commit failed"));
    EXPECT_TRUE(log.Contains("rollback failed"));
  }
  QNTransaction next(*service_);
  EXPECT_TRUE(next.opened());
}

TEST_F(TransactionTest, GuardInsideAnotherTransactionLeavesItToItsOwner) {
  QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
  bool error = true;
  ASSERT_TRUE(service_->BeginTransaction(&error));
  {
    QNTransaction inner(*service_);
    EXPECT_FALSE(inner.failed());
    EXPECT_FALSE(inner.opened());
    ASSERT_TRUE(Insert(5));
    EXPECT_TRUE(inner.Commit());
  }
  {
    QNTransaction inner(*service_);
    ASSERT_TRUE(Insert(6));
  }
  EXPECT_EQ(Count(5), "0");
  EXPECT_TRUE(service_->CommitTransaction());
  EXPECT_EQ(Count(5), "1");
  EXPECT_EQ(Count(6), "1");
}

}  // namespace
