#pragma once
// One compiled SQLite statement on the database service's connection: prepare
// once, then bind, run and reset as often as needed.
//
// Ownership: the compiled handle is shared with the result sets of the
// statement and finalized by the last of them to go. A statement made with a
// shared pointer to the service keeps the service alive (one-use statements of
// any thread); one made with a plain pointer, as the service's own statement
// table does, only watches it, so the table does not keep its owner alive. Once
// the service is gone or has closed its connection, running the statement
// fails with its usual error line. The connection itself stays valid for as
// long as any handle lives (it is closed with sqlite3_close_v2).
//
// Threads: a statement and its result sets are used by one thread at a time.
// The statements of the shared table are reached by several threads at once,
// so each has a mutex (lock/unlock) that QNScopedSqlStatementPtr holds from the
// first bind to the final reset; callers take the library lock first.
// Nothing here throws; failures are false, an empty result set or
// QNDatabaseService::kError, mostly with one ERROR line.

#include <sqlite3.h>

#include <memory>
#include <string>

#include "common/qn_mutex.h"

class QNDatabaseService;
class QNResultSet;

class QNSqlStatement {
 public:
  explicit QNSqlStatement(QNDatabaseService* service);
  explicit QNSqlStatement(const std::shared_ptr<QNDatabaseService>& service);
  QNSqlStatement(const QNSqlStatement&) = delete;
  QNSqlStatement& operator=(const QNSqlStatement&) = delete;
  virtual ~QNSqlStatement();

  // Compiles the whole text; refused on a statement that is already compiled.
  [[nodiscard]] bool Prepare(const std::string& sql);
  bool IsPrepared() const { return handle_ != nullptr; }
  const std::string& sql() const { return sql_; }

  // Indexes count from 1 in the order of the "?" marks. BindText stops at the
  // first NUL of the value and lets SQLite take its own copy.
  bool BindNull(int index);
  bool BindInt(int index, int value);
  bool BindInt64(int index, long long value);
  bool BindDouble(int index, double value);
  bool BindText(int index, const std::string& value);

  bool Reset();
  bool ResetBindings();
  // Reset, then (only when that worked) clear the bindings.
  bool ResetAll();

  // One step. Never an empty pointer: a row gives a result set standing on it
  // and *error false; no row an empty result set and *error false; anything
  // else an empty result set and *error true.
  std::shared_ptr<QNResultSet> ExecuteQuery(bool* error);
  // Runs a changing statement to its end: the number of rows it changed, or
  // QNDatabaseService::kError.
  [[nodiscard]] int ExecuteUpdate();

  // The per-statement mutex, for QNScopedSqlStatementPtr.
  void lock() ACQUIRE(use_mutex_) { use_mutex_.lock(); }
  void unlock() RELEASE(use_mutex_) { use_mutex_.unlock(); }

 private:
  std::shared_ptr<QNDatabaseService> Service() const;
  // The service is alive and its connection open.
  bool ServiceConnected() const;
  // The connection of the compiled handle, for error texts and change counts.
  sqlite3* HandleConnection() const;
  // False with the "Call Failed!" line when nothing is compiled.
  bool HasHandle(const char* callError) const;
  // False with the prefix and SQLite's message when SQLite refused.
  bool Accepted(int result, const char* failedPrefix) const;

  std::string sql_;
  std::shared_ptr<sqlite3_stmt> handle_;
  std::weak_ptr<QNDatabaseService> service_;
  std::shared_ptr<QNDatabaseService> keep_alive_;
  QNMutex use_mutex_;
};
