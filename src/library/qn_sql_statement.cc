/*
 * Wraps one SQLite statement: Prepare compiles it, the Bind calls fill its marks, ExecuteQuery or
 * ExecuteUpdate steps it, and a reset readies it for another run. Preparing and running need the
 * service alive and connected, while binds and resets work on the compiled handle alone. Before a
 * bind or reset reaches SQLite, HasHandle makes sure that there is a handle; Accepted then turns
 * SQLite's answer into a bool and logs a refusal.
 */
#include "library/qn_sql_statement.h"

#include <cstring>

#include "common/qn_logger.h"
#include "library/qn_database_service.h"
#include "library/qn_result_set.h"

namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

// weak_from_this gives an empty pointer when no shared_ptr owns the service yet; such a statement,
// like one made with null, fails in Prepare.
QNSqlStatement::QNSqlStatement(QNDatabaseService* service) {
  if (service != nullptr) {
    service_ = service->weak_from_this();
  }
}

QNSqlStatement::QNSqlStatement(const std::shared_ptr<QNDatabaseService>& service)
    : service_(service), keep_alive_(service) {}

QNSqlStatement::~QNSqlStatement() = default;

// The returned pointer keeps the service from being destroyed while the caller uses it.
std::shared_ptr<QNDatabaseService> QNSqlStatement::Service() const {
  return keep_alive_ ? keep_alive_ : service_.lock();
}

bool QNSqlStatement::ServiceConnected() const {
  std::shared_ptr<QNDatabaseService> service = Service();
  return service && service->connection_.load() != nullptr;
}

// Needs a compiled handle; callers test handle_ first.
sqlite3* QNSqlStatement::HandleConnection() const { return sqlite3_db_handle(handle_.get()); }

bool QNSqlStatement::Prepare(const std::string& sql) {
  std::shared_ptr<QNDatabaseService> service = Service();
  if (handle_ || !service) {
    QN_LOG_ERROR("SQL Prepare call error!");
    return false;
  }
  // Held shared while compiling so that Stop cannot free the connection under
  // sqlite3_prepare_v2; once compiled, the handle keeps the connection valid.
  QNReaderLock connectionLock(service->connection_mutex_);
  sqlite3* connection = service->connection_.load();
  if (connection == nullptr) {
    QN_LOG_ERROR("SQL Prepare call error!");
    return false;
  }
  sql_ = sql;
  sqlite3_stmt* raw = nullptr;
  const int result = sqlite3_prepare_v2(connection, sql_.c_str(), static_cast<int>(sql_.size()), &raw, nullptr);
  // SQLite answers OK with a null statement for text that is empty or only a comment; that is a
  // failure here too.
  if (result != SQLITE_OK || raw == nullptr) {
    QN_LOG_ERROR("SQL Prepare Error: " << sqlite3_errmsg(connection) << " on query: " << sql_);
    sqlite3_finalize(raw);
    return false;
  }
  // Set last, so after a failed Prepare the object is still uncompiled and can be prepared again.
  handle_ = std::shared_ptr<sqlite3_stmt>(raw, StatementFinalizer());
  return true;
}

bool QNSqlStatement::HasHandle(const char* callError) const {
  if (!handle_) {
    QN_LOG_ERROR(callError);
    return false;
  }
  return true;
}

bool QNSqlStatement::Accepted(int result, const char* failedPrefix) const {
  if (result == SQLITE_OK) {
    return true;
  }
  QN_LOG_ERROR(failedPrefix << sqlite3_errmsg(HandleConnection()));
  return false;
}

bool QNSqlStatement::BindNull(int index) {
  return HasHandle("SQL BindNull Call Failed!") &&
         Accepted(sqlite3_bind_null(handle_.get(), index), "SQL BindNull failed: ");
}

bool QNSqlStatement::BindInt(int index, int value) {
  return HasHandle("SQL BindInt Call Failed!") &&
         Accepted(sqlite3_bind_int(handle_.get(), index, value), "SQL BindInt failed: ");
}

bool QNSqlStatement::BindInt64(int index, long long value) {
  return HasHandle("SQL BindInt64 Call Failed!") &&
         Accepted(sqlite3_bind_int64(handle_.get(), index, value), "SQL BindInt64 failed: ");
}

bool QNSqlStatement::BindDouble(int index, double value) {
  return HasHandle("SQL BindDouble Call Failed!") &&
         Accepted(sqlite3_bind_double(handle_.get(), index, value), "SQL BindDouble failed: ");
}

bool QNSqlStatement::BindText(int index, const std::string& value) {
  if (!HasHandle("SQL BindText Call Failed!")) {
    return false;
  }
  // For the 5 bytes "ab\0cd" the length is 2.
  const int length = static_cast<int>(strnlen(value.c_str(), value.size()));
  return Accepted(sqlite3_bind_text(handle_.get(), index, value.c_str(), length, SQLITE_TRANSIENT),
                  "SQL BindText failed: ");
}

// sqlite3_reset repeats the error of the last step, so false can follow a failed run even though
// the statement was reset.
bool QNSqlStatement::Reset() {
  return HasHandle("SQL Reset Call Failed!") && Accepted(sqlite3_reset(handle_.get()), "SQL Reset failed: ");
}

bool QNSqlStatement::ResetBindings() {
  return HasHandle("SQL ResetBindings Call Failed!") &&
         Accepted(sqlite3_clear_bindings(handle_.get()), "SQL ResetBindings failed: ");
}

bool QNSqlStatement::ResetAll() { return Reset() && ResetBindings(); }

std::shared_ptr<QNResultSet> QNSqlStatement::ExecuteQuery(bool* error) {
  bool ignored = true;
  bool& failed = error != nullptr ? *error : ignored;
  auto empty = std::make_shared<QNResultSet>();
  // Failure is assumed first; only a row or a normal end clears it, so the other returns report an
  // error.
  failed = true;
  if (!handle_ || !ServiceConnected()) {
    QN_LOG_ERROR("SQL ExecuteQuery Call Error!");
    return empty;
  }
  const int result = sqlite3_step(handle_.get());
  if (result == SQLITE_ROW) {
    failed = false;
    // Shares the handle, so the rows stay readable if this object goes first.
    return std::make_shared<QNResultSet>(handle_);
  }
  if (result == SQLITE_DONE) {
    failed = false;
    return empty;
  }
  if (result != SQLITE_OK) {
    QN_LOG_ERROR("SQL ExecuteQuerry Error: " << sqlite3_errmsg(HandleConnection()));
  }
  return empty;
}

// A result of 0 is a success that changed no row, which callers must tell from kError. A returned
// row counts as a failure, as only SQLITE_DONE ends a changing statement.
int QNSqlStatement::ExecuteUpdate() {
  if (!handle_ || !ServiceConnected()) {
    QN_LOG_ERROR("SQL ExecuteUpdate Call Error!");
    return QNDatabaseService::kError;
  }
  const int result = sqlite3_step(handle_.get());
  if (result == SQLITE_DONE) {
    return sqlite3_changes(HandleConnection());
  }
  if (const auto service = Service()) {
    service->NoteWriteResult(result);
  }
  if (result == SQLITE_ERROR) {
    QN_LOG_ERROR("SQL ExecuteUpdate Step Error: " << sqlite3_errmsg(HandleConnection()));
  }
  // Constraint failures, a busy library and stray rows are the caller's to log.
  return QNDatabaseService::kError;
}
