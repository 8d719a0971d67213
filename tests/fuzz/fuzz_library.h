#pragma once
// A library for fuzz targets: the model database built from the model
// schema in data/model, the user's library file in the given folder, the
// rows of an INSERT statement written into it, and the database service
// registered. Header-only; once per process. The service is stopped and
// removed at exit.

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/qn_service_registry.h"
#include "library/qn_database_service.h"

namespace qn_fuzz {

inline bool InstallLibrary(const std::filesystem::path& root, const std::string& insertRows) {
  static std::shared_ptr<QNDatabaseService> database;
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "data" / "model" /
                   "quarnel_model.sql");
  std::stringstream schema;
  schema << in.rdbuf();
  const auto model = root / "model.db";
  sqlite3* connection = nullptr;
  const bool built = sqlite3_open(model.c_str(), &connection) == SQLITE_OK &&
                     sqlite3_exec(connection, schema.str().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(connection);
  if (!built) return false;
  database = std::make_shared<QNDatabaseService>();
  if (!database->Initialize((root / "user.db").string(), model.string())) return false;
  QNServiceRegistry::RegisterService(QNDatabaseService::kName, database);
  std::atexit([] {
    QNServiceRegistry::RemoveService(QNDatabaseService::kName);
    database->Stop();
  });
  database->WriteLock();
  const bool rows = database->Execute(insertRows);
  database->WriteUnlock();
  return rows;
}

}  // namespace qn_fuzz
