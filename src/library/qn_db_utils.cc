/*
 * Answers two lookups on t_resources by id: the stored path, and whether a thumbnail flag is set.
 * Both take the service from the registry, prepare a statement, bind the id as parameter 1 and run
 * the query under the shared library lock. Only the first row is read.
 */
#include "library/qn_db_utils.h"

#include <memory>

#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_result_set.h"
#include "library/qn_sql_statement.h"

std::string GetFileFromId(unsigned long long id) {
  auto service = QNServiceRegistry::RetriveService<QNDatabaseService>(QNDatabaseService::kName);
  if (!service) {
    QN_LOG_ERROR("No database service");
    return {};
  }
  // Declared before the lock so that it is finalized after the lock is gone.
  QNSqlStatement statement(service);
  QNLibraryLock lock(*service, QNLibraryLock::kShared);
  if (!statement.Prepare("select path from t_resources where id = ?")) {
    QN_LOG_ERROR("Prepare statement failed");
    return {};
  }
  // Ids are 64-bit patterns; SQLite stores them signed.
  statement.BindInt64(1, static_cast<long long>(id));
  // Starts as true, so a query that never writes the flag counts as failed; testing it first also
  // keeps rows from being used after an error.
  bool error = true;
  std::shared_ptr<QNResultSet> rows = statement.ExecuteQuery(&error);
  std::string path;
  if (error || !rows->HasData()) {
    QN_LOG_ERROR("There is no resource with id " << id);
  } else {
    const char* text = nullptr;
    if (rows->GetTextValue(0, &text)) {
      // Copied into the string before ResetAll, because SQLite's column text does not outlive a
      // reset of its statement.
      path = text;
    }
  }
  (void)statement.ResetAll();
  return path;
}

bool thumbExists(long long id, bool big) {
  auto service = QNServiceRegistry::RetriveService<QNDatabaseService>(QNDatabaseService::kName);
  QNSqlStatement statement(service);
  // A column name cannot be a bound parameter, so each size has its own fixed SQL text.
  if (!statement.Prepare(big ? "SELECT bigThumbGenerated FROM t_resources WHERE id = ?"
                             : "SELECT smallThumbGenerated FROM t_resources WHERE id = ?")) {
    QN_LOG_ERROR("Error preparing thumbExist query");
    return false;
  }
  statement.BindInt64(1, id);
  QNLibraryLock lock(*service, QNLibraryLock::kShared);
  bool error = true;
  std::shared_ptr<QNResultSet> rows = statement.ExecuteQuery(&error);
  if (error || !rows->HasData()) {
    QN_LOG_ERROR("Could not execute select statement.");
    return false;
  }
  // NULL or another class reads as "not made".
  int made = 0;
  (void)rows->GetIntValue(0, &made);
  return made != 0;
}
