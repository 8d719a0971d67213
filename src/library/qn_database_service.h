#pragma once
// The daemon's single SQLite connection to the media library and everything
// that belongs to it: the in-memory main database with the scanner's scratch
// table, the user's library file attached as "librarydb" (a copy of the model
// database for a new user or a library of another version), the library version,
// the library reader/writer lock, the one transaction the connection can have
// open, the table of 28 shared prepared statements and the change events
// (QNChangeNotifier).
//
// Threads: Initialize runs once on the run-loop thread before the service is
// registered; afterwards every library component and every client connection
// thread uses it at once. The connection is opened in serialized mode. Callers
// bracket each use of a statement with the library lock, shared to read and
// exclusive to write (QNLibraryLock, or ReadLock/ReadUnlock and
// WriteLock/WriteUnlock); a write batch (QNWriteBatch) holds the lock
// exclusively for the thread that made it, whose QNLibraryLock scopes then
// take nothing. The service's own operations take no lock, except
// updateDatabaseStructure, EmptyWriteAheadLog and Stop, which take it
// exclusively (so their callers must not hold it). Transactions are begun,
// committed and rolled back by writers holding the lock exclusively
// (QNTransaction). The annotations below let clang check these rules in
// every caller.
//
// The library file keeps a write-ahead log with synchronous=NORMAL: other
// programs' readers never block the daemon's writes, and a commit costs no
// fsync. Writes that fail for want of room, an I/O error or another
// program's lock are counted (failed_writes), so that a writer can tell a
// change that never reached the file from one the library refused.
//
// Lifetime: make it with std::make_shared (statements find it through
// weak_from_this). Stop closes the connection under the exclusive lock with
// sqlite3_close_v2, so statements still held elsewhere stay valid memory and
// fail with their usual error lines; then it ends the notification thread. The
// destructor does the same for a service that was never stopped, such as one
// whose Initialize failed.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread_annotations.h"
#include "library/qn_abstract_listener.h"
#include "library/qn_change_notifier.h"
#include "library/qn_statements.h"

class QNSqlStatement;

class QNDatabaseService : public QNService, public std::enable_shared_from_this<QNDatabaseService> {
 public:
  static inline const std::string kName = "QNDatabaseService";
  // The result of a failed update, against which every caller compares.
  static constexpr int kError = -1;
  static inline const std::string kLibraryAlias = "librarydb";
  static inline const std::string kModelAlias = "temp_db_name_version";

  // Seams for tests; the defaults are the daemon's values.
  struct Options {
    // Longest wait of the notification thread between two passes.
    std::chrono::milliseconds notification_wait{1000};
    // Whole seconds of a monotonic clock for the hook's early wake-up; empty
    // means the steady clock.
    QNChangeNotifier::SecondsClock clock;
  };

  // How long a statement waits for another process's lock on the library.
  static constexpr int kBusyTimeoutMs = 5000;

  QNDatabaseService();
  explicit QNDatabaseService(Options options);
  QNDatabaseService(const QNDatabaseService&) = delete;
  QNDatabaseService& operator=(const QNDatabaseService&) = delete;
  ~QNDatabaseService() override;

  // Opens and sets up everything; the two paths come from QNPreferences
  // (registered under "QNPreferences"), which also receives the version.
  [[nodiscard]] bool Initialize();
  // The same with the two paths given; the version is kept here only.
  [[nodiscard]] bool Initialize(const std::string& userDatabasePath, const std::string& modelDatabasePath);

  // Brings the user's library into place and attaches it; starts the change
  // events. Paths and version sink as in the Initialize above.
  [[nodiscard]] bool SetupUserDatabase();
  [[nodiscard]] bool SetupUserDatabase(const std::string& userDatabasePath, const std::string& modelDatabasePath,
                                       const std::function<void(const std::string&)>& versionSink);

  [[nodiscard]] bool UseDatabaseAtPath(const std::string& path);
  [[nodiscard]] bool attachDatabase(const std::string& path, const std::string& alias);
  bool detachDatabase(const std::string& alias);
  // The library version, or empty when it cannot be read.
  std::string getAttachedDatabaseVersion(const std::string& alias);
  std::string getUnattachedDatabaseVersion(const std::string& path);
  // Adds the two thumbnail columns to t_resources when they are missing.
  void updateDatabaseStructure() EXCLUDES(library_lock_);

  // SQL text with no parameters and no rows.
  bool Execute(const std::string& sql);

  // One transaction at a time. false with *error false from BeginTransaction
  // means another transaction is still open on the connection.
  bool BeginTransaction(bool* error) REQUIRES(library_lock_);
  bool CommitTransaction() REQUIRES(library_lock_);
  bool RollbackTransaction() REQUIRES(library_lock_);

  // The library lock, shared to read and exclusive to write (lock order: see
  // library_lock_). These always take and release it: a thread inside its
  // own write batch takes it through QNLibraryLock, which finds the batch
  // holding it.
  void ReadLock() ACQUIRE_SHARED(library_lock_);
  void ReadUnlock() RELEASE_SHARED(library_lock_);
  void WriteLock() ACQUIRE(library_lock_);
  void WriteUnlock() RELEASE(library_lock_);
  // The library lock as the capability that other classes' annotations name
  // (REQUIRES(db.library_lock())); it is taken through the calls above.
  const QNSharedMutex& library_lock() const RETURN_CAPABILITY(library_lock_) { return library_lock_; }

  void Stop() EXCLUDES(library_lock_);

  // True on the thread whose write batch (QNWriteBatch) is open: the batch
  // holds the library lock exclusively for it.
  bool InOwnWriteBatch() const;

  // How many writes failed for want of room, an I/O error or a lock
  // (SQLITE_FULL, SQLITE_IOERR, SQLITE_BUSY, ...) since the start; a caller
  // compares it before and after its change.
  std::uint64_t failed_writes() const { return failed_writes_.load(); }
  // Counts a result of a write when it is one of those failures.
  void NoteWriteResult(int result);
  // Copies the write-ahead log into the library and empties it: after a
  // write failed for want of room, the room the log holds comes back (the
  // log otherwise only shrinks after 1000 pages).
  void EmptyWriteAheadLog() EXCLUDES(library_lock_);

  // Rebuilds the statement table; run by attachDatabase after each attach of
  // the library.
  void InitPreparedStatements();
  // The shared statement of the index, or empty (with an ERROR line). Used
  // under the library lock, through a QNScopedSqlStatementPtr.
  std::shared_ptr<QNSqlStatement> GetPreparedStatement(_Statements index) REQUIRES_SHARED(library_lock_);

  void AddListener(QNAbstractListener* listener, int event);
  void RemoveListener(QNAbstractListener* listener, int event);
  // The update hook; finds the service through the registry.
  static void databaseNotificationCallback(void* context, int operation, const char* database, const char* table,
                                           sqlite3_int64 rowId);

  // The model's version, known once SetupUserDatabase has succeeded.
  std::string library_version() const;

 private:
  friend class QNSqlStatement;
  friend class QNWriteBatch;

  // The write batch's transaction, begun and ended by QNWriteBatch, which
  // holds the lock. false from Begin: no batch (another transaction is
  // open, or BEGIN failed). End commits, or rolls back after a failed
  // commit; false when the batch's changes did not reach the library (the
  // commit failed, or SQLite had already rolled the transaction back after a
  // failed write).
  bool BeginWriteBatch() REQUIRES(library_lock_);
  bool EndWriteBatch() REQUIRES(library_lock_);

  bool InitializeWith(const std::function<bool()>& setupUserDatabase);
  bool CopyModel(const std::string& modelPath, const std::string& userPath, std::error_code& error);
  bool SetAsideOldLibrary(const std::string& userPath);
  bool CheckLibraryUsable(const std::string& userPath);
  void UseWriteAheadLog();
  bool RunAliasStatement(const std::string& sql, const std::string& first, const std::string* second,
                         const std::string& prepareError, const std::string& firstBindError,
                         const std::string& secondBindError, const std::string& runError);
  void CloseConnection();
  bool EndTransaction(const char* sql, const char* failure) REQUIRES(library_lock_);

  // Lock order, everywhere in the daemon:
  //   1. library_lock_ (QNLibraryLock, QNWriteBatch, ReadLock/WriteLock),
  //   2. a shared statement's own mutex (QNScopedSqlStatementPtr),
  //   3. connection_mutex_ (shared while a statement compiles or Execute runs,
  //      exclusive while Stop closes the connection),
  //   4. the notification mutex (QNChangeNotifier; the update hook takes it
  //      inside a write),
  //   5. a listener's own mutex (in its onEvent).
  // statements_mutex_ is a leaf, held only while the table is read or swapped.
  // Nothing takes them in another order; in particular a listener never calls
  // back into this service from onEvent. The steps within this class are
  // annotated below; the others live in other objects, where the analysis
  // cannot relate them.
  QNSharedMutex library_lock_ ACQUIRED_BEFORE(connection_mutex_, statements_mutex_);

  std::atomic<sqlite3*> connection_{nullptr};
  QNSharedMutex connection_mutex_ ACQUIRED_BEFORE(statements_mutex_);
  std::atomic<bool> in_transaction_{false};
  std::atomic<std::uint64_t> failed_writes_{0};
  // The thread whose write batch is open; its QNLibraryLock scopes take nothing.
  std::atomic<std::thread::id> batch_owner_{};
  bool batch_saved_ = true;  // batch owner only: no write of the batch failed

  mutable QNMutex statements_mutex_;
  std::map<int, std::shared_ptr<QNSqlStatement>> statements_ GUARDED_BY(statements_mutex_);
  std::string library_version_ GUARDED_BY(statements_mutex_);

  QNChangeNotifier notifier_;
};
