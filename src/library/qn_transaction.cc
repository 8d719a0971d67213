/*
 * Uses open_ to decide who still has a transaction to end: it starts as the result of
 * BeginTransaction, and once cleared it turns Commit, Rollback and the destructor into no-ops. A
 * failed commit leaves it set, so a roll-back can follow.
 */
#include "library/qn_transaction.h"

#include "common/qn_logger.h"

// failed_ is declared before opened_, so its default of false is in place before BeginTransaction
// writes to it.
QNTransaction::QNTransaction(QNDatabaseService& db) : db_(db), opened_(db.BeginTransaction(&failed_)), open_(opened_) {}

QNTransaction::~QNTransaction() {
  if (open_) {
    (void)db_.RollbackTransaction();
  }
}

bool QNTransaction::Commit() {
  if (!open_) {
    return true;
  }
  db_.library_lock().AssertHeld();
  if (!db_.CommitTransaction()) {
    return false;
  }
  open_ = false;
  return true;
}

bool QNTransaction::Rollback() {
  if (!open_) {
    return true;
  }
  // Cleared before the attempt, so the destructor does not repeat a roll-back that failed.
  open_ = false;
  db_.library_lock().AssertHeld();
  return db_.RollbackTransaction();
}

QNTransaction::Outcome QNTransaction::CommitOrRollBack(const char* commitFailure, const char* rollbackFailure) {
  if (Commit()) {
    return Outcome::kCommitted;
  }
  QN_LOG_ERROR(commitFailure);
  if (!Rollback()) {
    QN_LOG_ERROR(rollbackFailure);
    return Outcome::kRollbackFailed;
  }
  return Outcome::kRolledBack;
}
