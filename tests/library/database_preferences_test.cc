// The database service as the run loop starts it: both paths come from the
// settings of the logged-in user, and the library version goes back there
// ("DBVersion" of user.conf).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_user.h"
#include "library/qn_database_service.h"
#include "library_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qn_library_test::ExecOnFile;
using qn_library_test::QueryOnFile;

// Runs the database service with its paths taken from settings: SetUp writes a quarnel.conf whose
// folders all lie under one temp folder and registers the preferences service that reads it. LogIn
// chooses the user whose folder holds the library, and RunOnce takes a new service through start
// and stop. The tests then read the library file and user.conf directly, so the order is log in,
// run, inspect. The registry is shared by the whole process, which is why TearDown clears it.
class DatabasePreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "model");
    fs::create_directories(dir_ / "data");
    qn_library_test::BuildModelDatabase(dir_ / "model" / "quarnel.db");
    qn_test::WriteFile(dir_ / "quarnel.conf", "UserDataPath=" + (dir_ / "users").string() + "\n" +
                                                  "QuarnelDataFolder=" + (dir_ / "data").string() + "\n" +
                                                  "QuarnelDownloadFolder=" + (dir_ / "downloads").string() + "\n" +
                                                  "DatabaseModelFolder=" + (dir_ / "model").string() + "\n" +
                                                  "ModelNameFile=" + (dir_ / "modelname").string() + "\n");
    prefs_ = std::make_shared<QNPreferences>();
    (void)prefs_->Init((dir_ / "quarnel.conf").string());
    // Initialize() is called without paths in RunOnce, so this registration has to come first.
    QNServiceRegistry::RegisterService(kQNPreferencesServiceName, prefs_);
  }

  void TearDown() override {
    QNServiceRegistry::RemoveService(QNDatabaseService::kName);
    QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  }

  void LogIn() { ASSERT_TRUE(prefs_->UserLoggedin(QNUser("alice@example.org", "digest", "u-1", "s-1"))); }

  // One run of the run loop: a new service, set up and stopped.
  bool RunOnce() {
    auto service = std::make_shared<QNDatabaseService>();
    const bool started = service->Initialize();
    // Stop also follows a failed start, so it has to cope with a service that never opened a
    // library.
    service->Stop();
    return started;
  }

  fs::path Library() const { return dir_ / "users" / "alice@example.org" / "quarnel.db"; }
  std::string UserConf() const { return qn_test::ReadFile(dir_ / "users" / "alice@example.org" / "user.conf"); }

  qn_test::TempDir dir_;
  std::shared_ptr<QNPreferences> prefs_;
};

TEST_F(DatabasePreferencesTest, FirstStartCopiesTheModelAndRecordsItsVersion) {
  LogIn();
  ASSERT_TRUE(RunOnce());
  EXPECT_EQ(QueryOnFile(Library(), "SELECT value FROM t_metadata WHERE name = 't_database_version'"), "1.0");
  EXPECT_EQ(prefs_->db_version(), "1.0");
  // The newline is part of the match, so a longer value such as 1.01 would not pass.
  EXPECT_NE(UserConf().find("DBVersion=1.0\n"), std::string::npos);
}

TEST_F(DatabasePreferencesTest, RestartAfterAVersionChangeStartsFromAFreshCopy) {
  LogIn();
  ASSERT_TRUE(RunOnce());
  // Edited between two runs, when no service has the file open. Version 0.7 differs from the
  // model's 1.0, and the row '/r/a' marks this file, so the checks below can tell the fresh copy
  // (0 rows) from the one set aside.
  ASSERT_EQ(ExecOnFile(Library(),
                       "INSERT INTO t_resources (id, path) VALUES (1, '/r/a');"
                       "UPDATE t_metadata SET value = '0.7' WHERE name = 't_database_version'"),
            "");
  qn_test::LogCapture log;
  ASSERT_TRUE(RunOnce());
  EXPECT_TRUE(log.Contains("Database version changed, need to reset user db"));
  EXPECT_EQ(QueryOnFile(Library(), "SELECT count(*) FROM t_resources"), "0");
  EXPECT_EQ(QueryOnFile(Library().string() + ".old", "SELECT path FROM t_resources"), "/r/a");
  EXPECT_NE(UserConf().find("DBVersion=1.0\n"), std::string::npos);
}

TEST_F(DatabasePreferencesTest, WithoutUserThereIsNoLibrary) {
  qn_test::LogCapture log;
  EXPECT_FALSE(RunOnce());
  EXPECT_TRUE(log.Contains("E: Could not copy model database from ["));
  EXPECT_TRUE(log.Contains("Could not setup the user's database"));
}

TEST_F(DatabasePreferencesTest, WithoutSettingsServiceTheStartFails) {
  // Takes back the registration made in SetUp. prefs_ still holds the object, so it is the lookup
  // by name that finds nothing.
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  qn_test::LogCapture log;
  EXPECT_FALSE(RunOnce());
  EXPECT_TRUE(log.Contains("Could not setup the user's database"));
}

}  // namespace
