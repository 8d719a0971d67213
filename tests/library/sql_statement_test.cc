// Statements and result sets on a real SQLite file: strict typed reads, the
// edge cases of binding, running and resetting, and who finalizes the handle.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "library/qn_database_service.h"
#include "library/qn_result_set.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library/qn_sql_statement.h"
#include "library_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using qn_library_test::ExecOnFile;
using qn_library_test::QueryOnFile;

// Each test gets its own SQLite file in a fresh temporary directory, filled through ExecOnFile
// before the service opens it. Table t holds one row with a value of every storage class, n holds
// 1, 2, 3 for iteration and counting, and s takes text.
class SqlStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "test.db";
    ASSERT_EQ(ExecOnFile(file_,
                         "CREATE TABLE t (a, b, c, d, e, f);"
                         "INSERT INTO t VALUES (5, 2.5, 'text', NULL, x'0102', 4294967301);"
                         "CREATE TABLE n (v INTEGER);"
                         "INSERT INTO n VALUES (1), (2), (3);"
                         "CREATE TABLE s (v TEXT);"),
              "");
    service_ = std::make_shared<QNDatabaseService>();
    ASSERT_TRUE(service_->UseDatabaseAtPath(file_.string()));
  }

  // This dereferences service_ without a check, so a test that drops the service must put another
  // one in its place. Tests that stop the service themselves make this a second Stop on the same
  // object.
  void TearDown() override { service_->Stop(); }

  // A failed Prepare is reported by EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The test then goes on with an unprepared statement, so later failures in the
  // same test may only be consequences.
  std::shared_ptr<QNSqlStatement> Prepared(const std::string& sql) {
    auto statement = std::make_shared<QNSqlStatement>(service_);
    EXPECT_TRUE(statement->Prepare(sql));
    return statement;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its service before the
  // directory holding the database file goes.
  qn_test::TempDir dir_;
  std::filesystem::path file_;
  std::shared_ptr<QNDatabaseService> service_;
};

// Which getter succeeds on which storage class: exactly one, never converted.
enum class Getter { kInt, kInt64, kDouble, kText };
struct TypedRead {
  int column;  // a INTEGER 5, b FLOAT 2.5, c TEXT, d NULL, e BLOB, f INTEGER 2^32+5
  Getter getter;
  bool succeeds;
};

// Columns count from 0 and the query has six of them, so 6 and -1 are out of range and must be
// refused just like a wrong type. NULL in column 3 fails for all four getters.
const TypedRead kTypedReads[] = {
    {0, Getter::kInt, true},     {0, Getter::kInt64, true},  {0, Getter::kDouble, false}, {0, Getter::kText, false},
    {1, Getter::kInt, false},    {1, Getter::kInt64, false}, {1, Getter::kDouble, true},  {1, Getter::kText, false},
    {2, Getter::kInt, false},    {2, Getter::kInt64, false}, {2, Getter::kDouble, false}, {2, Getter::kText, true},
    {3, Getter::kInt, false},    {3, Getter::kInt64, false}, {3, Getter::kDouble, false}, {3, Getter::kText, false},
    {4, Getter::kInt, false},    {4, Getter::kText, false},  {6, Getter::kInt, false},    {6, Getter::kText, false},
    {-1, Getter::kInt64, false},
};

TEST_F(SqlStatementTest, TypedReadsSucceedOnlyOnTheirOwnStorageClass) {
  auto statement = Prepared("SELECT a, b, c, d, e, f FROM t");
  bool error = true;
  auto row = statement->ExecuteQuery(&error);
  ASSERT_FALSE(error);
  ASSERT_TRUE(row->HasData());
  for (const TypedRead& read : kTypedReads) {
    SCOPED_TRACE("column " + std::to_string(read.column) + " getter " + std::to_string(static_cast<int>(read.getter)));
    // Sentinels: a failed read must leave the output untouched.
    int i = -77;
    long long l = -77;
    double d = -77;
    const char* t = "untouched";
    bool ok = false;
    switch (read.getter) {
      case Getter::kInt:
        ok = row->GetIntValue(read.column, &i);
        // One comparison checks both directions. For column 0 the read gives 5, so "i == -77" and
        // "!ok" are both false; for column 1 the read fails, i stays -77 and both are true. This
        // works because no stored value equals the sentinel.
        EXPECT_EQ(i == -77, !ok);
        break;
      case Getter::kInt64:
        ok = row->GetInt64Value(read.column, &l);
        EXPECT_EQ(l == -77, !ok);
        break;
      case Getter::kDouble:
        ok = row->GetDoubleValue(read.column, &d);
        EXPECT_EQ(d == -77, !ok);
        break;
      case Getter::kText:
        ok = row->GetTextValue(read.column, &t);
        // The std::string makes this a comparison of contents; comparing the two pointers would
        // not reliably tell whether the text changed.
        EXPECT_EQ(std::string(t) == "untouched", !ok);
        break;
    }
    EXPECT_EQ(ok, read.succeeds);
  }
}

// Column f holds 4294967301, which is 2^32 + 5. The int read succeeds and keeps the low 32 bits,
// 5, instead of failing on overflow, so callers that need large values must use GetInt64Value. The
// query also reorders the columns: b is index 2 and c is index 3 here.
TEST_F(SqlStatementTest, IntReadKeepsLowBitsAndInt64KeepsAll) {
  auto statement = Prepared("SELECT f, a, b, c FROM t");
  bool error = true;
  auto row = statement->ExecuteQuery(&error);
  int low = 0;
  long long whole = 0;
  double real = 0;
  const char* text = nullptr;
  ASSERT_TRUE(row->GetIntValue(0, &low));
  ASSERT_TRUE(row->GetInt64Value(0, &whole));
  ASSERT_TRUE(row->GetDoubleValue(2, &real));
  ASSERT_TRUE(row->GetTextValue(3, &text));
  EXPECT_EQ(low, 5);
  EXPECT_EQ(whole, 4294967301LL);
  EXPECT_EQ(real, 2.5);
  EXPECT_STREQ(text, "text");
}

TEST_F(SqlStatementTest, QueryWithoutRowsIsEmptyWithoutError) {
  auto statement = Prepared("SELECT v FROM n WHERE v > 10");
  // The flag starts with the opposite of the expected value, which proves that ExecuteQuery writes
  // it on success too. The tests that expect a failure start it at false for the same reason.
  bool error = true;
  auto rows = statement->ExecuteQuery(&error);
  ASSERT_NE(rows, nullptr);
  EXPECT_FALSE(error);
  EXPECT_FALSE(rows->HasData());
}

TEST_F(SqlStatementTest, IteratesThreeRowsThenStops) {
  auto statement = Prepared("SELECT v FROM n ORDER BY v");
  bool error = true;
  auto rows = statement->ExecuteQuery(&error);
  std::vector<int> seen;
  // ExecuteQuery already stands on the first row, so the loop tests HasData before it ever calls
  // NextData. Calling NextData first would skip the value 1.
  for (; rows->HasData(); rows->NextData()) {
    int v = 0;
    ASSERT_TRUE(rows->GetIntValue(0, &v));
    seen.push_back(v);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  rows->NextData();  // past the end stays at the end
  EXPECT_FALSE(rows->HasData());
}

TEST_F(SqlStatementTest, UnpreparedStatementFailsEveryOperationWithItsLine) {
  qn_test::LogCapture log;
  QNSqlStatement statement(service_);
  bool error = false;
  auto rows = statement.ExecuteQuery(&error);
  // Even a failed query hands back a result set, an empty one, so callers can ask HasData without
  // a null check. Only the error flag tells failure from a query that matched nothing.
  ASSERT_NE(rows, nullptr);
  EXPECT_TRUE(error);
  EXPECT_FALSE(rows->HasData());
  EXPECT_EQ(statement.ExecuteUpdate(), QNDatabaseService::kError);
  EXPECT_FALSE(statement.BindInt(1, 1));
  EXPECT_FALSE(statement.BindText(1, "x"));
  EXPECT_FALSE(statement.ResetAll());
  EXPECT_TRUE(log.Contains("SQL ExecuteQuery Call Error!"));
  EXPECT_TRUE(log.Contains("SQL ExecuteUpdate Call Error!"));
  EXPECT_TRUE(log.Contains("SQL BindInt Call Failed!"));
  EXPECT_TRUE(log.Contains("SQL BindText Call Failed!"));
  EXPECT_TRUE(log.Contains("SQL Reset Call Failed!"));
}

TEST_F(SqlStatementTest, FailedPrepareCanBeRetriedButSecondPrepareIsRefused) {
  qn_test::LogCapture log;
  QNSqlStatement statement(service_);
  EXPECT_FALSE(statement.Prepare("SELECT v FROM nowhere"));
  EXPECT_TRUE(log.Contains("SQL Prepare Error: no such table: nowhere on query: SELECT v FROM nowhere"));
  ASSERT_TRUE(statement.Prepare("SELECT v FROM n WHERE v = 2"));
  EXPECT_FALSE(statement.Prepare("SELECT v FROM n WHERE v = 3"));
  EXPECT_TRUE(log.Contains("SQL Prepare call error!"));
  // The refused second Prepare must leave the first statement intact: its text stays, and the
  // query below returns 2, not 3.
  EXPECT_EQ(statement.sql(), "SELECT v FROM n WHERE v = 2");
  bool error = true;
  int v = 0;
  ASSERT_TRUE(statement.ExecuteQuery(&error)->GetIntValue(0, &v));
  EXPECT_EQ(v, 2);
}

TEST_F(SqlStatementTest, BindTextStopsAtEmbeddedNul) {
  auto insert = Prepared("INSERT INTO s VALUES (?)");
  // The explicit length 7 puts the NUL and "def" into the string; without it the constructor
  // itself would stop at "abc" and the test would prove nothing about BindText.
  ASSERT_TRUE(insert->BindText(1, std::string("abc\0def", 7)));
  EXPECT_EQ(insert->ExecuteUpdate(), 1);
  // SQLite's length() of a text value stops at the first NUL, so it would say 3 even if all seven
  // bytes had been stored. The cast to BLOB makes it count bytes, and 3 then shows that the rest
  // was never bound.
  EXPECT_EQ(QueryOnFile(file_, "SELECT length(CAST(v AS BLOB)) || ':' || v FROM s"), "3:abc");
}

TEST_F(SqlStatementTest, BindRefusedBySqliteLogsItsMessage) {
  qn_test::LogCapture log;
  auto statement = Prepared("SELECT v FROM n WHERE v = ?");
  // Parameters count from 1, unlike result columns. With a single "?" only index 1 exists, so 0
  // and 2 are both out of range.
  EXPECT_FALSE(statement->BindInt(0, 1));
  EXPECT_FALSE(statement->BindInt64(2, 1));
  EXPECT_TRUE(log.Contains("SQL BindInt failed: column index out of range"));
  EXPECT_TRUE(log.Contains("SQL BindInt64 failed: column index out of range"));
  // Stepped and not reset: SQLite refuses a new binding.
  ASSERT_TRUE(statement->BindInt(1, 1));
  bool error = true;
  // The result set is dropped at once, but that does not reset the statement, which still holds
  // the handle in mid-run. That is why the next bind is refused until ResetAll.
  statement->ExecuteQuery(&error);
  EXPECT_FALSE(statement->BindDouble(1, 2.0));
  EXPECT_TRUE(log.Contains("SQL BindDouble failed: "));
  EXPECT_TRUE(statement->ResetAll());
  EXPECT_TRUE(statement->BindDouble(1, 2.0));
}

TEST_F(SqlStatementTest, UpdateMatchingNothingCountsZeroNotError) {
  auto update = Prepared("UPDATE n SET v = v + 1 WHERE v > 100");
  // Zero is a valid count, so callers must compare with kError rather than treat 0 as failure.
  EXPECT_EQ(update->ExecuteUpdate(), 0);
  auto all = Prepared("UPDATE n SET v = v + 10");
  EXPECT_EQ(all->ExecuteUpdate(), 3);
}

TEST_F(SqlStatementTest, FailedStepIsKErrorAndResetReportsItAgain) {
  ASSERT_EQ(ExecOnFile(file_, "CREATE TABLE u (v INTEGER UNIQUE); INSERT INTO u VALUES (1);"), "");
  qn_test::LogCapture log;
  // A constraint failure: kError without a line of its own.
  auto insert = Prepared("INSERT INTO u VALUES (1)");
  EXPECT_EQ(insert->ExecuteUpdate(), QNDatabaseService::kError);
  // This check must come before the second failure below, which logs this very prefix into the
  // same capture.
  EXPECT_FALSE(log.Contains("SQL ExecuteUpdate Step Error"));
  // sqlite3_reset returns the error of the preceding step, so ResetAll gives false here because
  // the insert failed, not because the reset did.
  EXPECT_FALSE(insert->ResetAll());
  EXPECT_TRUE(log.Contains("SQL Reset failed: UNIQUE constraint failed: u.v"));
  // An SQL error of the step itself is logged.
  auto bad = Prepared("INSERT INTO u SELECT abs(-9223372036854775807 - 1)");
  // The argument is -2^63, whose absolute value does not fit in 64 bits. The overflow arises only
  // when the row is computed, so Prepare succeeds and the step fails.
  EXPECT_EQ(bad->ExecuteUpdate(), QNDatabaseService::kError);
  EXPECT_TRUE(log.Contains("SQL ExecuteUpdate Step Error: integer overflow"));
}

TEST_F(SqlStatementTest, ResultSetOutlivesItsStatementAndFinalizesLast) {
  auto statement = Prepared("SELECT v FROM n ORDER BY v");
  bool error = true;
  std::shared_ptr<QNResultSet> rows = statement->ExecuteQuery(&error);
  ASSERT_TRUE(rows->HasData());
  // From here the result set alone keeps the SQLite handle alive. If it merely borrowed the handle
  // from the statement, the NextData below would work on a finalized one.
  statement.reset();

  // The live read keeps the file's shared lock: another connection cannot write.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  // SQLITE_BUSY depends on rollback-journal locking; in WAL mode a reader does not block a writer
  // and this expectation would not hold. The connection sets no busy timeout, so the call fails
  // without waiting.
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO n VALUES (4)", nullptr, nullptr, nullptr), SQLITE_BUSY);

  rows->NextData();
  int v = 0;
  ASSERT_TRUE(rows->GetIntValue(0, &v));
  EXPECT_EQ(v, 2);

  rows.reset();  // the last holder finalizes the handle and the lock goes
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO n VALUES (4)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
}

TEST_F(SqlStatementTest, StatementsFailWithTheirLinesOnceTheServiceStopped) {
  auto statement = Prepared("UPDATE n SET v = 0");
  auto query = Prepared("SELECT v FROM n");
  service_->Stop();
  // Both statements were prepared while the service ran, and the capture starts after Stop, so the
  // lines checked below come from the calls that follow.
  qn_test::LogCapture log;
  EXPECT_EQ(statement->ExecuteUpdate(), QNDatabaseService::kError);
  bool error = false;
  EXPECT_FALSE(query->ExecuteQuery(&error)->HasData());
  EXPECT_TRUE(error);
  QNSqlStatement fresh(service_);
  EXPECT_FALSE(fresh.Prepare("SELECT 1"));
  EXPECT_TRUE(log.Contains("SQL ExecuteUpdate Call Error!"));
  EXPECT_TRUE(log.Contains("SQL ExecuteQuery Call Error!"));
  EXPECT_TRUE(log.Contains("SQL Prepare call error!"));
  // Nothing ran: the file still holds the rows.
  EXPECT_EQ(QueryOnFile(file_, "SELECT sum(v) FROM n"), "6");
}

TEST_F(SqlStatementTest, TableStatementDoesNotKeepItsServiceAlive) {
  // The statement is built from the raw pointer here, not from the shared one as in Prepared. A
  // shared owner inside it would keep the service alive after the fixture's pointer is reset.
  auto statement = std::make_shared<QNSqlStatement>(service_.get());
  ASSERT_TRUE(statement->Prepare("SELECT v FROM n"));
  // A weak pointer watches the service without owning it, so expired() below proves that no other
  // shared owner is left, the statement included.
  std::weak_ptr<QNDatabaseService> watch = service_;
  service_->Stop();
  service_.reset();
  EXPECT_TRUE(watch.expired());
  qn_test::LogCapture log;
  bool error = false;
  EXPECT_FALSE(statement->ExecuteQuery(&error)->HasData());
  EXPECT_TRUE(log.Contains("SQL ExecuteQuery Call Error!"));
  service_ = std::make_shared<QNDatabaseService>();  // for TearDown
}

TEST_F(SqlStatementTest, GuardResetsAndClearsBindingsWhenItGoes) {
  // The query shows whether bindings survive. With 2 and 0 bound, only the row v = 2 matches,
  // giving 1. With both unbound, "? IS NULL" is true for each row, giving 3; leftover bindings
  // would give 1 again.
  auto statement = Prepared("SELECT count(*) FROM n WHERE v = ? OR ? IS NULL");
  {
    QNScopedSqlStatementPtr guard(statement);
    ASSERT_TRUE(guard->BindInt(1, 2));
    ASSERT_TRUE(guard->BindInt(2, 0));
    bool error = true;
    int count = 0;
    ASSERT_TRUE(guard->ExecuteQuery(&error)->GetIntValue(0, &count));
    EXPECT_EQ(count, 1);
  }
  // Reset and unbound: both parameters are NULL now, so every row counts.
  bool error = true;
  int count = 0;
  ASSERT_TRUE(statement->ExecuteQuery(&error)->GetIntValue(0, &count));
  EXPECT_EQ(count, 3);
  // A guard around a null pointer is allowed: it tests false, and its destructor has to cope with
  // having nothing to reset.
  QNScopedSqlStatementPtr empty(nullptr);
  EXPECT_FALSE(empty);
}

}  // namespace
