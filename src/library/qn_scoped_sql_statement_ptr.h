#pragma once
// Scope guard for one use of a shared statement (usually one of
// QNDatabaseService::GetPreparedStatement): while it lives it holds the
// statement's own mutex, so two threads that both hold the library lock shared
// never bind, step or read the same statement at once; when it goes it resets
// the statement, clears its bindings and releases the mutex.
//
// Make it after taking the library lock and let it go before releasing the
// lock (lock order: see QNDatabaseService). A guard over an empty pointer does
// nothing; test it before use. Whether it locks depends on the pointer, which
// the thread-safety analysis cannot follow; the statement's mutex is taken
// and released only in the guard's constructor and destructor, which the
// analysis does not look into, so its callers are checked for the library
// lock alone.

#include <memory>

#include "common/qn_thread_annotations.h"
#include "library/qn_sql_statement.h"

class QNScopedSqlStatementPtr {
 public:
  explicit QNScopedSqlStatementPtr(std::shared_ptr<QNSqlStatement> statement);
  QNScopedSqlStatementPtr(const QNScopedSqlStatementPtr&) = delete;
  QNScopedSqlStatementPtr& operator=(const QNScopedSqlStatementPtr&) = delete;
  ~QNScopedSqlStatementPtr();

  QNSqlStatement* get() const { return statement_.get(); }
  QNSqlStatement* operator->() const { return statement_.get(); }
  QNSqlStatement& operator*() const { return *statement_; }
  explicit operator bool() const { return statement_ != nullptr; }

 private:
  std::shared_ptr<QNSqlStatement> statement_;
};
