#pragma once
// Holds the database service's library lock, shared or exclusive, for one
// scope, so that every way out of a library operation releases it. unlock()
// releases it early (before slow work or before taking the other mode; the
// lock is neither recursive nor upgradable). Used by one thread.

#include "library/qn_database_service.h"

class QNLibraryLock {
 public:
  enum Mode { kShared, kExclusive };

  QNLibraryLock(QNDatabaseService& db, Mode mode) : db_(&db), mode_(mode) {
    if (mode_ == kShared) {
      db_->ReadLock();
    } else {
      db_->WriteLock();
    }
  }
  QNLibraryLock(const QNLibraryLock&) = delete;
  QNLibraryLock& operator=(const QNLibraryLock&) = delete;
  ~QNLibraryLock() { unlock(); }

  void unlock() {
    if (db_ == nullptr) {
      return;
    }
    if (mode_ == kShared) {
      db_->ReadUnlock();
    } else {
      db_->WriteUnlock();
    }
    db_ = nullptr;
  }

 private:
  QNDatabaseService* db_;
  Mode mode_;
};
