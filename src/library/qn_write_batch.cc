#include "library/qn_write_batch.h"

QNWriteBatch::QNWriteBatch(QNDatabaseService& db) : db_(db) {
  db_.WriteLock();
  open_ = db_.BeginWriteBatch();
}

QNWriteBatch::~QNWriteBatch() {
  (void)Commit();
  db_.WriteUnlock();
}

bool QNWriteBatch::Commit() {
  if (!open_) {
    return true;
  }
  // The batch holds the lock from its construction to its destruction.
  db_.library_lock().AssertHeld();
  open_ = false;
  return db_.EndWriteBatch();
}
