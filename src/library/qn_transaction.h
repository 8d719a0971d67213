#pragma once
// One transaction of the database service's connection for one scope: begun
// when the guard is made and rolled back when the scope ends without a
// commit, so every early way out of a writer leaves the library as it was.
// A roll-back that fails is logged once, by the database service ("Rollback
// transaction failed!").
//
// The caller holds the library lock exclusively for the whole life of the
// guard: the constructor requires it, and the guard is declared after the
// lock so that it ends first. (The analysis cannot see that the guard's
// service is the caller's, so Commit and Rollback assert the lock that the
// constructor required; that requirement is the check.) When another
// transaction is still open on the connection the guard begins nothing, and
// then neither commits nor rolls back: the writer's statements run inside
// that transaction, whose owner ends it. Used by one thread.

#include "common/qn_thread_annotations.h"
#include "library/qn_database_service.h"

class QNTransaction {
 public:
  // What CommitOrRollBack did.
  enum class Outcome { kCommitted, kRolledBack, kRollbackFailed };

  explicit QNTransaction(QNDatabaseService& db) REQUIRES(db.library_lock());
  QNTransaction(const QNTransaction&) = delete;
  QNTransaction& operator=(const QNTransaction&) = delete;
  // Rolls back a transaction that is still open.
  ~QNTransaction();

  // BeginTransaction reported an error: nothing is open.
  bool failed() const { return failed_; }
  // This guard began the transaction (and so ends it).
  bool opened() const { return opened_; }

  // Commits the transaction this guard began; true also when none of its own
  // is open (none begun, or rolled back already). After a failed commit the
  // transaction is still open.
  [[nodiscard]] bool Commit();
  // Rolls back now; true when that worked or nothing was open. Either way
  // the guard is done with its transaction.
  bool Rollback();
  // Commits; when that fails, logs commitFailure, rolls back and, when the
  // roll-back fails too, logs rollbackFailure.
  Outcome CommitOrRollBack(const char* commitFailure, const char* rollbackFailure);

 private:
  QNDatabaseService& db_;
  bool failed_ = false;
  const bool opened_;
  // Begun here and not yet committed or rolled back.
  bool open_;
};
