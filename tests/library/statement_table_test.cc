// The 28 shared statements compiled against the model database, each run once
// on a small library, and what the model's schema guarantees them: unique ids,
// one newest revision per resource, the next revision id, and prefix matches
// that take "%" and "_" literally and letter case into account.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_result_set.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library/qn_sql_statement.h"
#include "library/qn_statements.h"
#include "library_test_support.h"
#include "support/log_capture.h"

namespace {

using qn_library_test::ExecOnFile;
using qn_library_test::LibraryFixture;
using qn_library_test::QueryOnFile;
using Value = std::variant<long long, double, std::string, std::nullptr_t>;

// Adds a started service, a small known library and the Run helper to LibraryFixture. Row ids and
// resource ids differ on purpose of the checks: rows 1, 2, 3 carry the ids 1, 100, 101, so a
// statement keyed on the wrong one misses its row.
class StatementTableTest : public LibraryFixture {
 protected:
  // Rows 1 to 3: a virtual library, a root folder and a picture in it; one
  // staged entry that is new and one that is unchanged.
  void SetUp() override {
    LibraryFixture::SetUp();
    StartService();
    // The staged '/r/a.jpg' repeats the stored time 1000 and id 101 and so counts as unchanged,
    // while '/r/new.txt' has no stored row. The inserts also feed the revision triggers, so three
    // revisions exist before a test begins.
    ASSERT_TRUE(
        service_->Execute("INSERT INTO t_resources (id, path, libType, type) VALUES (1, 'Documents', 1, 'l');"
                          "INSERT INTO t_resources (id, parentId, path, type, rootFolder, lastModified) "
                          "  VALUES (100, 0, '/r', 'd', 15, 900);"
                          "INSERT INTO t_resources (id, parentId, path, type, size, lastModified, libType) "
                          "  VALUES (101, 100, '/r/a.jpg', 'f', 10, 1000, 2);"
                          "INSERT INTO t_new_resources (path, timestamp, id, type) VALUES "
                          "  ('/r/a.jpg', 1000, 101, 'f'), ('/r/new.txt', 1200, 103, 'f');"));
  }

  // Binds the values in order (1-based) on a guarded statement of the table.
  static void BindAll(QNSqlStatement& statement, const std::vector<Value>& values) {
    int index = 1;
    for (const Value& value : values) {
      bool bound = false;
      // get_if returns null unless the variant holds that type, so exactly one branch runs. The
      // last branch is left for nullptr, which binds SQL NULL.
      if (auto* i = std::get_if<long long>(&value)) {
        bound = statement.BindInt64(index, *i);
      } else if (auto* d = std::get_if<double>(&value)) {
        bound = statement.BindDouble(index, *d);
      } else if (auto* s = std::get_if<std::string>(&value)) {
        bound = statement.BindText(index, *s);
      } else {
        bound = statement.BindNull(index);
      }
      // ASSERT leaves only this helper, not its caller. Run still executes the statement with the
      // remaining parameters unbound, so the first message, with its parameter number, is the one
      // to look at.
      ASSERT_TRUE(bound) << "parameter " << index;
      ++index;
    }
  }

  // Rows of a query, or the change count of an update.
  int Run(_Statements index, const std::vector<Value>& values, bool query) {
    // Queries take the write lock as well, so one helper serves both kinds. The inner block ends
    // before WriteUnlock, so the guard resets the statement and clears its bindings while the lock
    // is still held.
    service_->WriteLock();
    // This value survives only if the table gives no statement. It differs from each count the
    // tests expect, so such a failure cannot pass as a valid result.
    int result = -100;
    {
      QNScopedSqlStatementPtr statement(service_->GetPreparedStatement(index));
      EXPECT_TRUE(statement && statement->IsPrepared());
      if (statement) {
        BindAll(*statement, values);
        if (query) {
          bool error = true;
          auto rows = statement->ExecuteQuery(&error);
          EXPECT_FALSE(error);
          // The counter starts from 0 here, replacing the -100, so a query without rows yields 0.
          for (result = 0; rows->HasData(); rows->NextData()) {
            ++result;
          }
        } else {
          result = statement->ExecuteUpdate();
        }
      }
    }
    service_->WriteUnlock();
    return result;
  }

  // Reads the database by its path instead of through service_, so the checks see what has reached
  // the file and not just what the service reports.
  std::string Query(const std::string& sql) { return QueryOnFile(user_, sql); }
};

struct StatementRun {
  _Statements index;
  std::vector<Value> values;
  bool query;
  int expected;  // rows of a query, changed rows of an update
};

// Every parameter runs as its own test with a fresh fixture, so a deletion in one case cannot
// change the count another expects.
class EveryStatementTest : public StatementTableTest, public ::testing::WithParamInterface<StatementRun> {};

TEST_P(EveryStatementTest, RunsOnTheModel) {
  const StatementRun& run = GetParam();
  EXPECT_EQ(Run(run.index, run.values, run.query), run.expected);
}

const std::string kRoot = "/r";
// The counts follow from the SetUp rows. For example, the 3 given to kStmtDeleteByRowId is the row
// of id 101, the prefix pattern of "/r" deletes the picture but not the folder itself, and
// kStmtSelectRevisions finds one revision for each of the three inserts. The lambda names a test
// by its statement index, and gtest needs unique names, so an index can appear only once here.
INSTANTIATE_TEST_SUITE_P(
    Table, EveryStatementTest,
    ::testing::Values(
        StatementRun{kStmtSelectPurgePage, {0LL, 250LL}, true, 2}, StatementRun{kStmtDeleteByRowId, {3LL}, false, 1},
        StatementRun{kStmtDeleteByPath, {std::string("/r/a.jpg")}, false, 1},
        StatementRun{kStmtDeleteByPathLike, {QNFolderPrefixPattern(kRoot)}, false, 1},
        StatementRun{kStmtInsertNewResource,
                     {1LL, 2LL, std::string("/r/b.txt"), 5LL, 6LL, std::string("f"), 0LL, 102LL, -1LL},
                     false,
                     1},
        StatementRun{kStmtSelectChanges, {}, true, 1},
        StatementRun{kStmtInsertResource,
                     {104LL, 100LL, 1LL, 2LL, std::string("/r/c.txt"), 7LL, 8LL, std::string("f"), 1LL, 0LL, -1LL},
                     false,
                     1},
        StatementRun{kStmtUpdateResource, {2000LL, 11LL, 0LL, 3LL}, false, 1},
        StatementRun{kStmtCountLibraries, {}, true, 1},
        StatementRun{kStmtInsertLibrary, {2LL, std::string("Music"), 8LL}, false, 1},
        StatementRun{kStmtSelectRootFolders, {}, true, 1}, StatementRun{kStmtSelectRowIdById, {101LL}, true, 1},
        StatementRun{kStmtUpdateRootFolderParent, {0LL, 100LL}, false, 1},
        StatementRun{kStmtUpdateFavorite, {1LL, 101LL}, false, 1},
        StatementRun{kStmtSelectMetadataPending, {25LL, 0LL}, true, 1},
        StatementRun{kStmtUpdateMetadata,
                     {std::string("t"), 2001LL, std::string("g"), 2.5, std::string("a"), std::string("al"),
                      std::string("aa"), 3LL, std::string("d"), std::string("r"), 8LL, 5LL, 3LL},
                     false,
                     1},
        StatementRun{kStmtSelectSizeIdByPath, {std::string("/r/a.jpg")}, true, 1},
        StatementRun{kStmtDeleteById, {101LL}, false, 1},
        StatementRun{kStmtInsertWatchedResource,
                     {105LL, 100LL, 1LL, 2LL, std::string("/r/d"), 1LL, nullptr, std::string("d"), -1LL, 0LL},
                     false,
                     1},
        StatementRun{kStmtFindSourcePath, {101LL}, true, 1},
        StatementRun{kStmtSetDestinationPath, {100LL, std::string("/r/z.jpg"), 3LL}, false, 1},
        StatementRun{kStmtGetChildPaths, {std::string("/r/%")}, true, 1},
        StatementRun{kStmtSelectPathById, {101LL}, true, 1},
        StatementRun{kStmtSelectSequence, {std::string("t_resources_version")}, true, 1},
        StatementRun{kStmtSelectRevisions, {0LL, 100LL}, true, 3},
        StatementRun{kStmtUpdatePath, {std::string("/r/y.jpg"), 3LL}, false, 1},
        StatementRun{kStmtUpdateModified, {3000LL, 12LL, 101LL}, false, 1},
        StatementRun{kStmtSelectChildFolders, {std::string("/%")}, true, 1}),
    [](const auto& info) { return std::to_string(static_cast<int>(info.param.index)); });

TEST_F(StatementTableTest, IndexOutsideTheTableGivesNothing) {
  qn_test::LogCapture log;
  QNLibraryLock lock(*service_, QNLibraryLock::kShared);
  // kQNStatementCount is one past the last valid index. The log text below spells it out as 28, so
  // it must change whenever the table grows or shrinks.
  EXPECT_EQ(service_->GetPreparedStatement(static_cast<_Statements>(kQNStatementCount)), nullptr);
  EXPECT_TRUE(log.Contains("Statement not found! Offending index: 28"));
}

TEST_F(StatementTableTest, FolderPrefixTakesPercentUnderscoreAndCaseLiterally) {
  // Each row tests one way to match too much: 203 if "_" were a wildcard, 204 if case were
  // ignored, 205 if the prefix did not end at a slash, and 207 if "%" were a wildcard.
  ASSERT_TRUE(
      service_->Execute("INSERT INTO t_resources (id, path, type) VALUES "
                        "(200, '/r/my_photos', 'd'), (201, '/r/my_photos/a', 'f'), (202, '/r/my_photos/sub', 'd'),"
                        "(203, '/r/myXphotos/b', 'f'), (204, '/r/My_photos/c', 'f'), (205, '/r/my_photos2/d', 'f'),"
                        "(206, '/r/100%/e', 'f'), (207, '/r/100x/f', 'f')"));
  // Only 202 counts: 201 is a file, and 200 is the folder itself, not something beneath it.
  EXPECT_EQ(Run(kStmtSelectChildFolders, {QNFolderPrefixPattern("/r/my_photos")}, true), 1);
  // A trailing slash on the folder must make no difference. Rows 201 and 202 go and 200 stays.
  EXPECT_EQ(Run(kStmtDeleteByPathLike, {QNFolderPrefixPattern("/r/my_photos/")}, false), 2);
  EXPECT_EQ(Run(kStmtDeleteByPathLike, {QNFolderPrefixPattern("/r/100%")}, false), 1);
  EXPECT_EQ(Query("SELECT group_concat(id) FROM (SELECT id FROM t_resources WHERE id >= 200 ORDER BY id)"),
            "200,203,204,205,207");
  // A plain LIKE pattern is case-sensitive too.
  EXPECT_EQ(Run(kStmtGetChildPaths, {std::string("/R/%")}, true), 0);
}

TEST_F(StatementTableTest, ChangesListNewEntriesDatedZeroAndRaisedRootMarks) {
  ASSERT_TRUE(service_->Execute(
      "INSERT INTO t_resources (id, path, type, lastModified, rootFolder) VALUES (300, '/r/in', 'd', 50, 0);"
      "INSERT INTO t_new_resources (path, timestamp, id, type, rootFolder) VALUES "
      "  ('/r/old.txt', 0, 301, 'f', 0), ('/r/in', 50, 300, 'd', 15);"));
  // The unchanged '/r/a.jpg' stays out. '/r/old.txt' is listed although its timestamp is 0, and
  // '/r/in' is listed although its time matches, because its staged mark 15 is above the stored 0.
  EXPECT_EQ(Run(kStmtSelectChanges, {}, true), 3);  // new.txt, old.txt, the raised mark
  // Walked again as a plain folder of its enclosing root: the mark stays.
  EXPECT_EQ(Run(kStmtUpdateResource, {50LL, nullptr, 15LL, 4LL}, false), 1);
  // The 4 is the row id of resource 300, inserted after the three SetUp rows. The update still
  // counts one changed row, but the 0 must not lower the mark of 15 set just before.
  EXPECT_EQ(Run(kStmtUpdateResource, {50LL, nullptr, 0LL, 4LL}, false), 1);
  EXPECT_EQ(Query("SELECT rootFolder FROM t_resources WHERE id = 300"), "15");
}

// The insert reuses id 101 with another path. It returns 0 rather than kError, so a caller learns
// from the count that nothing was added, and the stored row keeps its old path.
TEST_F(StatementTableTest, SecondRowOfAnIdIsIgnoredNotAnError) {
  EXPECT_EQ(
      Run(kStmtInsertResource,
          {101LL, 100LL, 1LL, 2LL, std::string("/r/other.jpg"), 7LL, 8LL, std::string("f"), 2LL, 0LL, -1LL}, false),
      0);
  EXPECT_EQ(Query("SELECT count(*) FROM t_resources WHERE id = 101"), "1");
  EXPECT_EQ(Query("SELECT path FROM t_resources WHERE id = 101"), "/r/a.jpg");
}

TEST_F(StatementTableTest, RevisionsKeepTheNewestPerResourceAndTheNextId) {
  // The sequence holds the next revision id, not the last one used: three inserts took 1, 2 and 3,
  // which leaves 4.
  EXPECT_EQ(Query("SELECT value FROM t_sequences WHERE name = 't_resources_version'"), "4");
  EXPECT_EQ(Run(kStmtUpdateFavorite, {1LL, 101LL}, false), 1);
  EXPECT_EQ(Run(kStmtDeleteById, {100LL}, false), 1);
  // The favorite change replaces revision 3 of resource 101 with 4, and the deletion replaces
  // revision 2 of resource 100 with 5. One row per resource remains, and the next id becomes 6.
  EXPECT_EQ(Query("SELECT group_concat(resourceId || ':' || modificationTypeId || ':' || revisionId) FROM "
                  "(SELECT * FROM t_revisions ORDER BY revisionId)"),
            "1:insert:1,101:update:4,100:delete:5");
  EXPECT_EQ(Query("SELECT value FROM t_sequences WHERE name = 't_resources_version'"), "6");
  // A deleted resource still lists, with no resource columns. The lock is
  // scoped, so a failed assertion does not leave it held for the tear-down.
  {
    // The lock is declared before the guard and the result set, so it is destroyed after them and
    // the statement is reset under the lock.
    QNLibraryLock lock(*service_, QNLibraryLock::kShared);
    QNScopedSqlStatementPtr revisions(service_->GetPreparedStatement(kStmtSelectRevisions));
    // Revision 4 belongs to resource 101 and revision 5 to the deleted 100. The first row returned
    // for a start of 4 must be the one for 100.
    ASSERT_TRUE(revisions->BindInt64(1, 4));
    ASSERT_TRUE(revisions->BindInt64(2, 10));
    bool error = true;
    auto row = revisions->ExecuteQuery(&error);
    ASSERT_TRUE(row->HasData());
    long long resource = 0;
    const char* text = nullptr;
    EXPECT_TRUE(row->GetInt64Value(0, &resource));
    EXPECT_EQ(resource, 100);
    // The typed getter fails on NULL, which is how a reader notices that the resource row is gone.
    // The modification type is still readable as text.
    EXPECT_FALSE(row->GetTextValue(4, &text));  // path
    EXPECT_TRUE(row->GetTextValue(20, &text));  // modificationTypeId
    EXPECT_STREQ(text, "delete");
  }
}

TEST_F(StatementTableTest, NewRowsGetTheDefaultsTheReadersNeed) {
  EXPECT_EQ(Run(kStmtInsertWatchedResource,
                {106LL, 100LL, 1LL, 2LL, std::string("/r/e.mp3"), 1LL, 9LL, std::string("f"), -1LL, 8LL}, false),
            1);
  // In SQL, joining anything with NULL gives NULL, so a single missing default would spoil the
  // whole string. Five zeros, the colon and -1 show that all six columns were filled.
  EXPECT_EQ(Query("SELECT goodMetadata || isFavorite || rootFolder || smallThumbGenerated || bigThumbGenerated "
                  "|| ':' || mdTaken FROM t_resources WHERE id = 106"),
            "00000:-1");
  // A whole-number duration stays a FLOAT.
  ASSERT_TRUE(service_->Execute("UPDATE t_resources SET mdDuration = 3 WHERE id = 106"));
  // GetDoubleValue refuses INTEGER values, so a duration of 3 stored as an integer would be
  // unreadable. The column's type turns it into 3.0 on the way in.
  EXPECT_EQ(Query("SELECT typeof(mdDuration) FROM t_resources WHERE id = 106"), "real");
}

// Derives from LibraryFixture directly, because StatementTableTest starts the service in SetUp and
// this test must alter the database before the start.
class LibraryWithoutRevisionsTest : public LibraryFixture {};

TEST_F(LibraryWithoutRevisionsTest, KeepsAllEntriesButTwoStayUnpreparedAndTheStartFails) {
  // By default copy_file throws if the target exists, so this needs a fixture that has not created
  // the user's database yet.
  std::filesystem::copy_file(model_, user_);
  ASSERT_EQ(ExecOnFile(user_,
                       "DROP TRIGGER t_resources_revision_insert; DROP TRIGGER t_resources_revision_update;"
                       "DROP TRIGGER t_resources_revision_rekey; DROP TRIGGER t_resources_revision_delete;"
                       "DROP TABLE t_revisions;"),
            "");
  qn_test::LogCapture log;
  service_ = std::make_shared<QNDatabaseService>();
  // Initialize reports failure, yet the service object stays usable enough to hand out its
  // statements, as the loop below relies on.
  EXPECT_FALSE(service_->Initialize(user_.string(), model_.string()));
  EXPECT_TRUE(log.Contains("Failed to prepare statement: 14"));
  EXPECT_TRUE(log.Contains("Failed to prepare statement: 24"));
  EXPECT_TRUE(log.Contains("lacks tables or columns of the library"));
  QNLibraryLock lock(*service_, QNLibraryLock::kShared);
  for (int index = 0; index < kQNStatementCount; ++index) {
    auto statement = service_->GetPreparedStatement(static_cast<_Statements>(index));
    ASSERT_NE(statement, nullptr);
    // Every index yields an object, prepared or not, so callers must ask IsPrepared and not just
    // test for null. The numbers 14 and 24 are positions in the table; adding or moving an entry
    // ahead of them shifts them here and in the log lines above.
    EXPECT_EQ(statement->IsPrepared(), index != 14 && index != 24) << index;
  }
}

}  // namespace
