#pragma once
// Shared pieces of the library tests: the model database built from the
// checked-in schema, plain SQL on a file through a separate connection, and a
// fixture that owns a temp folder with a model and a user library path.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/qn_service_registry.h"
#include "library/qn_database_service.h"
#include "support/temp_dir.h"

namespace qn_library_test {

// Runs SQL on a database file through a connection of its own (creating the
// file when needed); an empty string on success, else SQLite's message.
inline std::string ExecOnFile(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* connection = nullptr;
  if (sqlite3_open(file.c_str(), &connection) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(connection);
    sqlite3_close(connection);
    return message;
  }
  char* error = nullptr;
  std::string message;
  if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    message = error != nullptr ? error : "failed";
    sqlite3_free(error);
  }
  sqlite3_close(connection);
  return message;
}

// The first column of the first row as text ("NULL" for NULL, "" for no row).
inline std::string QueryOnFile(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* connection = nullptr;
  std::string result;
  if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      result = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(connection);
  return result;
}

// Builds the model database from data/model/quarnel_model.sql, as
// scripts/make-model-db does with the sqlite3 tool.
inline void BuildModelDatabase(const std::filesystem::path& file) {
  const std::string schema = qn_test::ReadFile(std::filesystem::path(QN_SOURCE_DIR) / "data/model/quarnel_model.sql");
  ASSERT_FALSE(schema.empty());
  ASSERT_EQ(ExecOnFile(file, schema), "");
}

// A temp folder with a model database and the path of a user library that
// does not exist yet; registers the services it makes and removes them again.
class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_ / "model" / "quarnel.db";
    std::filesystem::create_directories(model_.parent_path());
    std::filesystem::create_directories(dir_ / "user");
    user_ = dir_ / "user" / "quarnel.db";
    BuildModelDatabase(model_);
  }

  void TearDown() override {
    QNServiceRegistry::RemoveService(QNDatabaseService::kName);
    if (service_) {
      service_->Stop();
    }
  }

  // An initialized, registered service over the fixture's files.
  std::shared_ptr<QNDatabaseService> StartService(QNDatabaseService::Options options = {}) {
    service_ = std::make_shared<QNDatabaseService>(std::move(options));
    EXPECT_TRUE(service_->Initialize(user_.string(), model_.string()));
    QNServiceRegistry::RegisterService(QNDatabaseService::kName, service_);
    return service_;
  }

  qn_test::TempDir dir_;
  std::filesystem::path model_;
  std::filesystem::path user_;
  std::shared_ptr<QNDatabaseService> service_;
};

}  // namespace qn_library_test
