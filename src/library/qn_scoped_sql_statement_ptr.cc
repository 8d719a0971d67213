/*
 * Locks a statement for the guard's lifetime and resets it while still locked, so no other thread
 * binds it meanwhile.
 */
#include "library/qn_scoped_sql_statement_ptr.h"

#include <utility>

QNScopedSqlStatementPtr::QNScopedSqlStatementPtr(std::shared_ptr<QNSqlStatement> statement)
    : statement_(std::move(statement)) {
  if (statement_) {
    statement_->lock();
  }
}

QNScopedSqlStatementPtr::~QNScopedSqlStatementPtr() {
  if (statement_) {
    (void)statement_->ResetAll();
    statement_->unlock();
  }
}
