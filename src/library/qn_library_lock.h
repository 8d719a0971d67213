#pragma once
// Holds the database service's library lock, shared or exclusive, for one
// scope, so that every way out of a library operation releases it. unlock()
// releases it early (before slow work or before taking the other mode; the
// lock is neither recursive nor upgradable). Used by one thread.
//
// Inside a write batch of its own thread (QNWriteBatch) it takes nothing:
// the batch holds the lock exclusively, for this scope and past it.
//
// The mode is a type (kShared or kExclusive), so the thread-safety analysis
// knows at every caller which mode is held: code that needs the lock
// (REQUIRES(db.library_lock()) or REQUIRES_SHARED) compiles only inside such
// a scope.

#include "common/qn_thread_annotations.h"
#include "library/qn_database_service.h"

class SCOPED_CAPABILITY QNLibraryLock {
 public:
  struct SharedMode {};
  struct ExclusiveMode {};
  static constexpr SharedMode kShared{};
  static constexpr ExclusiveMode kExclusive{};

  QNLibraryLock(QNDatabaseService& db, SharedMode) ACQUIRE_SHARED(db.library_lock())
      : db_(&db), exclusive_(false), held_by_batch_(db.InOwnWriteBatch()) {
    if (!held_by_batch_) {
      db_->ReadLock();
    }
  }
  QNLibraryLock(QNDatabaseService& db, ExclusiveMode) ACQUIRE(db.library_lock())
      : db_(&db), exclusive_(true), held_by_batch_(db.InOwnWriteBatch()) {
    if (!held_by_batch_) {
      db_->WriteLock();
    }
  }
  QNLibraryLock(const QNLibraryLock&) = delete;
  QNLibraryLock& operator=(const QNLibraryLock&) = delete;
  ~QNLibraryLock() RELEASE() { unlock(); }

  void unlock() RELEASE() {
    // Inside a batch the batch keeps holding the lock.
    if (db_ != nullptr && !held_by_batch_) {
      if (exclusive_) {
        db_->WriteUnlock();
      } else {
        db_->ReadUnlock();
      }
    }
    db_ = nullptr;
  }

 private:
  QNDatabaseService* db_;
  const bool exclusive_;
  const bool held_by_batch_;
};
