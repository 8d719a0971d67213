// The database service over real files in a temp folder: the model copy for a
// new user, the version check that sets an old library aside, bad model and
// library files, transactions and stop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_sql_statement.h"
#include "library_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qn_library_test::ExecOnFile;
using qn_library_test::LibraryFixture;
using qn_library_test::QueryOnFile;

// The model declares the version column TEXT, so an INTEGER version needs a
// column without that affinity.
void StoreIntegerVersion(const fs::path& file) {
  // Columns declared without a type keep 10 as an integer, where a TEXT column would store '10'. A
  // failing ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(ExecOnFile(file,
                       "DROP TABLE t_metadata; CREATE TABLE t_metadata (name, value);"
                       "INSERT INTO t_metadata VALUES ('t_database_version', 10);"),
            "");
}

class DatabaseServiceTest : public LibraryFixture {
 protected:
  // A library of the model's version holding one resource row.
  void MakeUserLibrary() {
    // copy_file throws when the target exists, so this has to run before a start has made the
    // library. The copy carries the model's version, so a start keeps the file unless the test
    // changes it afterwards.
    fs::copy_file(model_, user_);
    ASSERT_EQ(ExecOnFile(user_, "INSERT INTO t_resources (id, path, type) VALUES (42, '/r/a.jpg', 'f')"), "");
  }

  // Hands the result back instead of asserting it, so that tests can expect a failing start. The
  // service is made by make_shared because Initialize refuses an object that no shared pointer
  // owns.
  bool TryStart() {
    service_ = std::make_shared<QNDatabaseService>();
    return service_->Initialize(user_.string(), model_.string());
  }

  std::string Version(const fs::path& file) {
    return QueryOnFile(file, "SELECT value FROM t_metadata WHERE name = 't_database_version'");
  }
};

TEST_F(DatabaseServiceTest, NewUserGetsACopyOfTheModel) {
  qn_test::LogCapture log;
  ASSERT_TRUE(TryStart());
  ASSERT_TRUE(fs::exists(user_));
  EXPECT_EQ(Version(user_), "1.0");
  EXPECT_EQ(service_->library_version(), "1.0");
  // Counts the two names among the table's columns: 2 means both are there, 1 that one is missing.
  EXPECT_EQ(QueryOnFile(user_,
                        "SELECT count(*) FROM pragma_table_info('t_resources') "
                        "WHERE name IN ('smallThumbGenerated', 'bigThumbGenerated')"),
            "2");
  EXPECT_FALSE(fs::exists(user_.string() + ".old"));
  for (const char* line :
       {"Memory database opened.", "Memory table created.", "Copying empty database", "User's database setup done"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
}

TEST_F(DatabaseServiceTest, LibraryOfTheSameVersionIsAttachedWithItsRows) {
  MakeUserLibrary();
  qn_test::LogCapture log;
  ASSERT_TRUE(TryStart());
  EXPECT_FALSE(log.Contains("Database version changed"));
  EXPECT_EQ(QueryOnFile(user_, "SELECT path FROM t_resources WHERE id = 42"), "/r/a.jpg");
  // No transaction is open, so the update commits by itself and the separate connection of the
  // next check reads 7 from the file.
  EXPECT_TRUE(service_->Execute("UPDATE librarydb.t_resources SET size = 7 WHERE id = 42"));
  EXPECT_EQ(QueryOnFile(user_, "SELECT size FROM t_resources WHERE id = 42"), "7");
}

TEST_F(DatabaseServiceTest, LibraryOfAnotherVersionIsKeptAsOldAndReplaced) {
  MakeUserLibrary();
  ASSERT_EQ(ExecOnFile(user_, "UPDATE t_metadata SET value = '0.9' WHERE name = 't_database_version'"), "");
  qn_test::LogCapture log;
  ASSERT_TRUE(TryStart());
  EXPECT_TRUE(log.Contains("Database version changed, need to reset user db"));
  // The suffix goes after the whole file name; the extension is not replaced.
  const fs::path old = user_.string() + ".old";
  EXPECT_EQ(Version(old), "0.9");
  EXPECT_EQ(QueryOnFile(old, "SELECT path FROM t_resources WHERE id = 42"), "/r/a.jpg");
  EXPECT_EQ(Version(user_), "1.0");
  EXPECT_EQ(QueryOnFile(user_, "SELECT count(*) FROM t_resources"), "0");
  // The service works on the fresh copy, not on the file set aside.
  EXPECT_TRUE(service_->Execute("INSERT INTO librarydb.t_resources (id, path) VALUES (1, 'x')"));
  // If the service still wrote to the file set aside, the counts would be 0 here and 2 there: the
  // old file already holds row 42.
  EXPECT_EQ(QueryOnFile(user_, "SELECT count(*) FROM t_resources"), "1");
  EXPECT_EQ(QueryOnFile(old, "SELECT count(*) FROM t_resources"), "1");
}

// A user library that cannot serve: either it is set aside (".old") and the
// service starts on a fresh copy, or the start fails and the file stays as it
// was. In no case is the owner's file lost.
struct BadLibrary {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  std::function<void(const fs::path& user)> spoil;
  // True means the file is set aside and a fresh copy is used; false means the start fails and the
  // file stays in place.
  bool starts;
  const char* log_line;
};

// DatabaseServiceTest already brings in ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class BadLibraryTest : public DatabaseServiceTest, public ::testing::WithParamInterface<BadLibrary> {};

TEST_P(BadLibraryTest, IsNeverLost) {
  MakeUserLibrary();
  GetParam().spoil(user_);
  // Read after the damage is done, so the later comparisons are byte for byte with the spoiled
  // file. They use EXPECT_TRUE on == so that a failure does not print binary content.
  const std::string before = qn_test::ReadFile(user_);
  qn_test::LogCapture log;
  EXPECT_EQ(TryStart(), GetParam().starts);
  EXPECT_TRUE(log.Contains(GetParam().log_line)) << log.Text();
  if (GetParam().starts) {
    EXPECT_TRUE(qn_test::ReadFile(user_.string() + ".old") == before);
    EXPECT_EQ(Version(user_), "1.0");
  } else {
    EXPECT_TRUE(log.Contains("Could not setup the user's database"));
    EXPECT_TRUE(qn_test::ReadFile(user_) == before);
    EXPECT_FALSE(fs::exists(user_.string() + ".old"));
  }
}

// What decides a case is whether the file can be attached. An unreadable version, or an empty
// file, which SQLite takes for an empty database, leads to a fresh copy. 4096 bytes of 'x' have no
// SQLite header and fail at the attach, as the truncated file does. Without t_resources the
// version still matches the model, so the file is not set aside and the start fails at the check
// of tables and columns.
INSTANTIATE_TEST_SUITE_P(
    Library, BadLibraryTest,
    ::testing::Values(BadLibrary{"VersionInteger", [](const fs::path& f) { StoreIntegerVersion(f); }, true,
                                 "Database [librarydb] has no version!"},
                      BadLibrary{"NoMetadataTable", [](const fs::path& f) { ExecOnFile(f, "DROP TABLE t_metadata"); },
                                 true, "Could not prepare get db version statement for database [librarydb]"},
                      BadLibrary{"EmptyFile", [](const fs::path& f) { qn_test::WriteFile(f, ""); }, true,
                                 "Database version changed, need to reset user db"},
                      BadLibrary{"NotADatabase",
                                 [](const fs::path& f) { qn_test::WriteFile(f, std::string(4096, 'x')); }, false,
                                 "Error attaching user database at path ["},
                      BadLibrary{"Truncated",
                                 [](const fs::path& f) {
                                   ExecOnFile(f,
                                              "INSERT INTO t_resources (id, path) "
                                              "SELECT value, 'p' || value FROM generate_series(1000, 4000)");
                                   // The cut comes after the insert because resize_file pads a
                                   // shorter file with zeros: the library has to be longer than
                                   // 20000 bytes for pages to go missing.
                                   fs::resize_file(f, 20000);
                                 },
                                 false, "Error attaching user database at path ["},
                      BadLibrary{"NoResourcesTable", [](const fs::path& f) { ExecOnFile(f, "DROP TABLE t_resources"); },
                                 false, "lacks tables or columns of the library"}),
    [](const auto& info) { return std::string(info.param.name); });

// A model that cannot give a version fails the start before the user's
// library is touched.
struct BadModel {
  const char* name;
  std::function<void(const fs::path& model)> spoil;
};

class BadModelTest : public DatabaseServiceTest, public ::testing::WithParamInterface<BadModel> {};

TEST_P(BadModelTest, FailsTheStartAndLeavesTheLibraryAlone) {
  // Copied before the model is spoiled, so the user's library is good and the failure can come
  // only from the model.
  MakeUserLibrary();
  GetParam().spoil(model_);
  const std::string before = qn_test::ReadFile(user_);
  qn_test::LogCapture log;
  EXPECT_FALSE(TryStart());
  EXPECT_TRUE(log.Contains("Model database at path [" + model_.string() + "] doesn't have a version")) << log.Text();
  EXPECT_TRUE(qn_test::ReadFile(user_) == before);
  EXPECT_FALSE(fs::exists(user_.string() + ".old"));
}

INSTANTIATE_TEST_SUITE_P(
    Model, BadModelTest,
    ::testing::Values(BadModel{"VersionInteger", [](const fs::path& f) { StoreIntegerVersion(f); }},
                      BadModel{"NoVersionRow", [](const fs::path& f) { ExecOnFile(f, "DELETE FROM t_metadata"); }},
                      BadModel{"NotADatabase",
                               [](const fs::path& f) { qn_test::WriteFile(f, std::string(4096, 'x')); }},
                      BadModel{"Missing", [](const fs::path& f) { fs::remove(f); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatabaseServiceTest, IntegerModelVersionIsReportedForTheTemporaryAlias) {
  // Same damage as the VersionInteger case of the user library, but done to the model: the log
  // then names the alias temp_db_name_version instead of librarydb.
  StoreIntegerVersion(model_);
  qn_test::LogCapture log;
  EXPECT_FALSE(TryStart());
  EXPECT_TRUE(log.Contains("Database [temp_db_name_version] has no version!"));
}

TEST_F(DatabaseServiceTest, NoUserMeansNoLibrary) {
  qn_test::LogCapture log;
  service_ = std::make_shared<QNDatabaseService>();
  EXPECT_FALSE(service_->Initialize("", model_.string()));
  EXPECT_TRUE(log.Contains("E: Could not copy model database from [" + model_.string() + "] "));
  // An empty library path with ".new" appended would name a file in the current folder, so this
  // checks that none was left there.
  EXPECT_FALSE(fs::exists(fs::current_path() / ".new"));
}

TEST_F(DatabaseServiceTest, MissingThumbnailColumnsAreAddedToTheLibraryNotTheModel) {
  // The order matters: the model loses its columns in the first pass, and the library is copied
  // from it in the second, so both lack them. The two rows are inserted before the start to show
  // what existing rows get in the added columns.
  for (const fs::path& file : {model_, user_}) {
    if (file == user_) {
      fs::copy_file(model_, user_);
      ExecOnFile(user_, "INSERT INTO t_resources (id, path) VALUES (1, 'a'), (2, 'b')");
    } else {
      ASSERT_EQ(ExecOnFile(file,
                           "ALTER TABLE t_resources DROP COLUMN smallThumbGenerated;"
                           "ALTER TABLE t_resources DROP COLUMN bigThumbGenerated;"),
                "");
    }
  }
  qn_test::LogCapture log;
  ASSERT_TRUE(TryStart());
  EXPECT_TRUE(log.Contains("Column 'smallThumbGenerated' has been added"));
  EXPECT_TRUE(log.Contains("Column 'bigThumbGenerated' has been added"));
  // Each row with both columns at 0 adds 1, so two rows give 2. A NULL in both columns would make
  // the comparison NULL, which sum leaves out.
  EXPECT_EQ(QueryOnFile(user_, "SELECT sum(smallThumbGenerated = 0 AND bigThumbGenerated = 0) FROM t_resources"), "2");
  EXPECT_EQ(QueryOnFile(model_,
                        "SELECT count(*) FROM pragma_table_info('t_resources') "
                        "WHERE name LIKE '%ThumbGenerated'"),
            "0");
}

TEST_F(DatabaseServiceTest, ExistingThumbnailColumnsAreLeftAlone) {
  qn_test::LogCapture log;
  ASSERT_TRUE(TryStart());
  EXPECT_TRUE(log.Contains("Column 'smallThumbGenerated' already added"));
  EXPECT_TRUE(log.Contains("Column 'bigThumbGenerated' already added"));
  EXPECT_FALSE(log.Contains("has been added"));
}

TEST_F(DatabaseServiceTest, OneTransactionAtATime) {
  StartService();
  QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
  // Starts as true, so the check for false shows that BeginTransaction wrote to it.
  bool error = true;
  ASSERT_TRUE(service_->BeginTransaction(&error));
  EXPECT_FALSE(error);
  {
    qn_test::LogCapture log;
    // A transaction already open is a refusal, not an error: the result is false, error stays
    // false and nothing is logged. Callers have to look at both values to tell this from a
    // failure.
    EXPECT_FALSE(service_->BeginTransaction(&error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(log.Lines().empty());
  }
  ASSERT_TRUE(service_->Execute("INSERT INTO librarydb.t_resources (id) VALUES (5)"));
  EXPECT_TRUE(service_->RollbackTransaction());
  EXPECT_EQ(QueryOnFile(user_, "SELECT count(*) FROM t_resources"), "0");

  qn_test::LogCapture log;
  // The rollback above ended the transaction, so commit and a second rollback find none open, and
  // each logs its own line.
  EXPECT_FALSE(service_->CommitTransaction());
  EXPECT_TRUE(log.Contains("Commit transaction failed!"));
  EXPECT_FALSE(service_->RollbackTransaction());
  EXPECT_TRUE(log.Contains("Rollback transaction failed!"));
}

TEST_F(DatabaseServiceTest, WriteWaitsForAnotherProgramsLockInsteadOfFailing) {
  StartService();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(user_.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first write,
  // and the service would have nothing to wait for.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock is held for about 200 ms while the main thread is inside Execute. This has to stay
  // below the service's busy timeout, or the write would fail instead of waiting.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(service_->Execute("INSERT INTO librarydb.t_resources (id) VALUES (7)"));
  // Joined before the close, because the thread still uses this connection for its COMMIT.
  release.join();
  sqlite3_close(other);
  EXPECT_EQ(QueryOnFile(user_, "SELECT count(*) FROM t_resources WHERE id = 7"), "1");
}

// Another program reading the library (the sqlite3 tool, a backup) neither
// blocks the daemon's writes nor sees half of them: the library keeps a
// write-ahead log.
TEST_F(DatabaseServiceTest, ReaderOfAnotherConnectionDoesNotBlockWrites) {
  StartService();
  EXPECT_EQ(QueryOnFile(user_, "PRAGMA journal_mode"), "wal");
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(user_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // A plain BEGIN takes no snapshot yet; the first read does. Without the count before the write,
  // the reader would see the new row and the later check for 0 would fail.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  // Prepares and finalises a statement on each call, so none stays open across the COMMIT. The
  // result -1 marks a failed query and cannot be taken for an empty table.
  const auto count = [reader] {
    sqlite3_stmt* statement = nullptr;
    int rows = -1;
    if (sqlite3_prepare_v2(reader, "SELECT count(*) FROM t_resources", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return rows;
  };
  ASSERT_EQ(count(), 0);  // the read transaction now holds its snapshot
  {
    QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
    const auto failedBefore = service_->failed_writes();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(service_->Execute("INSERT INTO librarydb.t_resources (id) VALUES (8)"));
    EXPECT_EQ(service_->failed_writes(), failedBefore);
    // A write blocked by the reader would use up the whole busy timeout, as the reader ends its
    // transaction only further down. Finishing sooner shows that it did not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(QNDatabaseService::kBusyTimeoutMs))
        << "the write waited for the reader";
  }
  EXPECT_EQ(count(), 0) << "a reader sees the library as its transaction began";
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // The COMMIT gave up the old snapshot, so this read starts a new one and finds row 8.
  EXPECT_EQ(count(), 1);
  sqlite3_close(reader);
}

// A log left beside a library that is gone (the file was deleted while a
// program had it open) belongs to no library: a fresh copy of the model does
// not take its rows in.
TEST_F(DatabaseServiceTest, StaleLogBesideAMissingLibraryIsDropped) {
  // The log is made beside another copy of the same model, since the library itself has to be
  // missing. Its frames would therefore fit the fresh copy, and row 9 would make the final count
  // 1.
  const std::filesystem::path other = dir_ / "other.db";
  std::filesystem::copy_file(model_, other);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &writer), SQLITE_OK);
  // With automatic checkpoints off, the inserted row stays in the log and is not moved into the
  // database file.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                         "INSERT INTO t_resources (id) VALUES (9)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Copied while the writer is open, so its frames are still in the log.
  std::filesystem::copy_file(other.string() + "-wal", user_.string() + "-wal");
  // Closing the last connection normally checkpoints the log and deletes it, so the copy has to be
  // taken before this.
  sqlite3_close(writer);
  StartService();
  EXPECT_EQ(QueryOnFile(user_, "SELECT count(*) FROM t_resources"), "0");
}

TEST_F(DatabaseServiceTest, TransactionEndedBehindTheFlagDoesNotBlockTheNextOne) {
  StartService();
  QNLibraryLock lock(*service_, QNLibraryLock::kExclusive);
  bool error = false;
  ASSERT_TRUE(service_->BeginTransaction(&error));
  ASSERT_TRUE(service_->Execute("ROLLBACK"));  // ended without the service knowing
  // SQLite has no transaction left, so the commit fails, but it also has to clear the service's
  // own flag. If the flag stayed set, the next BeginTransaction would return false as if a
  // transaction were still open.
  EXPECT_FALSE(service_->CommitTransaction());
  EXPECT_TRUE(service_->BeginTransaction(&error));
  EXPECT_TRUE(service_->CommitTransaction());
}

TEST_F(DatabaseServiceTest, SecondConnectionIsRefused) {
  StartService();
  qn_test::LogCapture log;
  // An in-memory database needs no file, so a bad path cannot be the reason for the refusal. The
  // statement below shows that the first connection and its attached library still work.
  EXPECT_FALSE(service_->UseDatabaseAtPath(":memory:"));
  EXPECT_TRUE(log.Contains("Database already connected!"));
  EXPECT_TRUE(service_->Execute("SELECT count(*) FROM librarydb.t_resources"));
}

TEST_F(DatabaseServiceTest, StopClosesEverythingAndCanBeRepeated) {
  StartService();
  service_->Stop();
  service_->Stop();
  qn_test::LogCapture log;
  EXPECT_FALSE(service_->Execute("SELECT 1"));
  EXPECT_TRUE(log.Contains("Database is not opened!"));
  {
    // Taken in a scope of its own, so the shared lock is released before the Prepare below.
    QNLibraryLock lock(*service_, QNLibraryLock::kShared);
    // Stop drops the prepared statements, so callers have to check for null even for an index that
    // was valid before.
    EXPECT_EQ(service_->GetPreparedStatement(kStmtDeleteByPathLike), nullptr);
  }
  EXPECT_TRUE(log.Contains("Statement not found! Offending index: 3"));
  // A statement object can still be built on a stopped service; the failure shows up in Prepare.
  QNSqlStatement statement(service_);
  EXPECT_FALSE(statement.Prepare("SELECT 1"));
  EXPECT_TRUE(log.Contains("SQL Prepare call error!"));
  // The library file is closed and whole.
  EXPECT_EQ(QueryOnFile(user_, "PRAGMA integrity_check"), "ok");
}

TEST_F(DatabaseServiceTest, ServiceNotOwnedBySharedPointerRefusesToStart) {
  qn_test::LogCapture log;
  // On the stack no shared pointer owns the service. It has to refuse before the model is copied,
  // hence the check that no library file appeared.
  QNDatabaseService service;
  EXPECT_FALSE(service.Initialize(user_.string(), model_.string()));
  EXPECT_FALSE(fs::exists(user_));
}

}  // namespace
