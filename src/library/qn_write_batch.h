#pragma once
// A burst of writes by one thread: the library lock held exclusively and one
// transaction open across many statements, so that the burst pays one
// commit. The batch is the lock's holder for its whole life: while it lives,
// the QNLibraryLock scopes of the thread that made it take nothing (the
// batch holds the lock for them), and every other thread waits.
//
// When the transaction cannot begin (another one is open on the connection,
// or BEGIN failed) the batch holds the lock only; its owner lets it go at
// once and writes each change on its own (open() tells).
//
// Made, committed and destroyed on one thread, which holds no QNLibraryLock
// of its own across either end.

#include "common/qn_thread_annotations.h"
#include "library/qn_database_service.h"

class SCOPED_CAPABILITY QNWriteBatch {
 public:
  // Takes the library lock exclusively and begins the transaction.
  explicit QNWriteBatch(QNDatabaseService& db) ACQUIRE(db.library_lock());
  QNWriteBatch(const QNWriteBatch&) = delete;
  QNWriteBatch& operator=(const QNWriteBatch&) = delete;
  // Commits a transaction still open, then releases the lock.
  ~QNWriteBatch() RELEASE();

  // The transaction began: writes of this thread go into it.
  bool open() const { return open_; }
  // Commits the transaction (the lock stays held until the batch goes);
  // false when the batch's changes did not reach the library: the commit
  // failed and was rolled back, or SQLite had already rolled the
  // transaction back after a failed write. True without a transaction.
  [[nodiscard]] bool Commit();

 private:
  QNDatabaseService& db_;
  bool open_;
};
