#include "library/qn_database_service.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/qn_constants.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_preferences.h"
#include "library/qn_result_set.h"
#include "library/qn_sql_statement.h"

namespace fs = std::filesystem;

namespace {

const char* const kCreateScratchTable =
    "CREATE TABLE 't_new_resources' ('iNodeNumber' INTEGER, 'volumeId' INTEGER, 'path' TEXT, "
    "'timestamp' INTEGER, 'size' INTEGER, 'type' TEXT, 'rootFolder' INTEGER DEFAULT (0), 'id' INTEGER, "
    "'mdTaken' INTEGER DEFAULT (-1))";
const char* const kCreateScratchIndex = "CREATE INDEX 't_new_resources_id_index' on t_new_resources ('id' ASC)";

// The files SQLite may keep beside a database; they belong to it and move with it.
const char* const kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

}  // namespace

QNDatabaseService::QNDatabaseService() : QNDatabaseService(Options()) {}

QNDatabaseService::QNDatabaseService(Options options)
    : notifier_(options.notification_wait, std::move(options.clock)) {}

QNDatabaseService::~QNDatabaseService() {
  CloseConnection();
  notifier_.Stop();
}

// ---------------------------------------------------------------------------
// Set-up

bool QNDatabaseService::Initialize() {
  return InitializeWith([this] { return SetupUserDatabase(); });
}

bool QNDatabaseService::Initialize(const std::string& userDatabasePath, const std::string& modelDatabasePath) {
  return InitializeWith([&] { return SetupUserDatabase(userDatabasePath, modelDatabasePath, nullptr); });
}

bool QNDatabaseService::InitializeWith(const std::function<bool()>& setupUserDatabase) {
  if (weak_from_this().expired()) {
    QN_LOG_ERROR("The database service must be owned by a shared pointer");
    return false;
  }
  if (!UseDatabaseAtPath(":memory:")) {
    QN_LOG_ERROR("Could not open memory database.");
    return false;
  }
  QN_LOG_INFO("Memory database opened.");
  if (!Execute(kCreateScratchTable)) {
    QN_LOG_ERROR("Could not create memory table.");
    return false;
  }
  if (!Execute(kCreateScratchIndex)) {
    QN_LOG_ERROR("Could not create memory table index.");
    return false;
  }
  QN_LOG_INFO("Memory table created.");
  if (!setupUserDatabase()) {
    QN_LOG_ERROR("Could not setup the user's database");
    return false;
  }
  QN_LOG_INFO("User's database setup done");
  // Every LIKE of the statements compares paths, which are case-sensitive.
  if (!Execute("PRAGMA case_sensitive_like = ON")) {
    QN_LOG_ERROR("Could not enable case sensitive LIKE.");
    return false;
  }
  return true;
}

bool QNDatabaseService::SetupUserDatabase() {
  auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  if (!preferences) {
    QN_LOG_ERROR("No preferences service to find the user's database");
    return false;
  }
  // From here on the version is the library version of the running daemon.
  return SetupUserDatabase(preferences->current_user_database_path(), preferences->database_model_path(),
                           [&preferences](const std::string& version) { (void)preferences->set_db_version(version); });
}

bool QNDatabaseService::SetupUserDatabase(const std::string& userDatabasePath, const std::string& modelDatabasePath,
                                          const std::function<void(const std::string&)>& versionSink) {
  std::error_code error;
  const bool present = fs::exists(userDatabasePath, error);
  if (error) {
    QN_LOG_ERROR("E: Could not copy model database from [" << QNLogText(modelDatabasePath) << "] " << error.message());
    return false;
  }
  if (!present) {
    QN_LOG_DEBUG("Copying empty database");
    if (!CopyModel(modelDatabasePath, userDatabasePath, error)) {
      QN_LOG_ERROR("E: Could not copy model database from [" << QNLogText(modelDatabasePath) << "] "
                                                             << error.message());
      return false;
    }
  }

  const std::string modelVersion = getUnattachedDatabaseVersion(modelDatabasePath);
  if (modelVersion.empty()) {
    QN_LOG_ERROR("Model database at path [" << QNLogText(modelDatabasePath) << "] doesn't have a version");
    return false;
  }
  if (!attachDatabase(userDatabasePath, kLibraryAlias)) {
    QN_LOG_ERROR("Error attaching user database at path [" << QNLogText(userDatabasePath) << "] as [" << kLibraryAlias
                                                           << "]");
    return false;
  }

  // Versions are only equal or different; an unreadable one is different.
  if (getAttachedDatabaseVersion(kLibraryAlias) != modelVersion) {
    QN_LOG_INFO("Database version changed, need to reset user db");
    (void)detachDatabase(kLibraryAlias);
    // The old library is kept beside the new one, never deleted: it holds the
    // owner's favourites, and a version mix-up must not cost them.
    if (!SetAsideOldLibrary(userDatabasePath)) {
      return false;
    }
    if (!CopyModel(modelDatabasePath, userDatabasePath, error)) {
      QN_LOG_ERROR("E: Could not copy model database from [" << QNLogText(modelDatabasePath) << "] to ["
                                                             << QNLogText(userDatabasePath) << "] " << error.message());
      return false;
    }
    if (!attachDatabase(userDatabasePath, kLibraryAlias)) {
      QN_LOG_ERROR("Error attaching fresh user database at path [" << QNLogText(userDatabasePath) << "] as ["
                                                                   << kLibraryAlias << "]");
      return false;
    }
  }
  if (!CheckLibraryUsable(userDatabasePath)) {
    return false;
  }
  UseWriteAheadLog();

  {
    QNMutexLock lock(statements_mutex_);
    library_version_ = modelVersion;
  }
  if (versionSink) {
    versionSink(modelVersion);
  }
  if (!notifier_.Start()) {
    return false;
  }
  // Installed last, so nothing of the set-up raises a change event.
  sqlite3_update_hook(connection_.load(), &QNDatabaseService::databaseNotificationCallback, nullptr);
  return true;
}

bool QNDatabaseService::CopyModel(const std::string& modelPath, const std::string& userPath, std::error_code& error) {
  if (userPath.empty()) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  // A log left beside a library that is gone belongs to no file here: beside
  // the fresh copy SQLite would play it into the copy.
  for (const char* suffix : kCompanionSuffixes) {
    std::error_code ignored;
    fs::remove(userPath + suffix, ignored);
  }
  // Copied beside the target and renamed over it, so a failed copy never
  // leaves half a library under the library's name.
  const fs::path partial = userPath + ".new";
  std::error_code ignored;
  if (!fs::copy_file(modelPath, partial, fs::copy_options::overwrite_existing, error) || error) {
    fs::remove(partial, ignored);
    return false;
  }
  fs::rename(partial, userPath, error);
  if (error) {
    fs::remove(partial, ignored);
    return false;
  }
  return true;
}

bool QNDatabaseService::SetAsideOldLibrary(const std::string& userPath) {
  const std::string oldPath = userPath + ".old";
  std::error_code error;
  fs::rename(userPath, oldPath, error);
  if (error) {
    QN_LOG_ERROR("Could not keep the old user database as [" << QNLogText(oldPath) << "]: " << error.message());
    return false;
  }
  // A journal left beside the old file belongs to it; beside the fresh copy it
  // would be played into the copy.
  for (const char* suffix : kCompanionSuffixes) {
    std::error_code companion;
    if (fs::exists(userPath + suffix, companion)) {
      fs::rename(userPath + suffix, oldPath + suffix, companion);
      if (companion) {
        QN_LOG_ERROR("Could not move [" << QNLogText(userPath) << suffix
                                        << "] beside the old user database: " << companion.message());
        return false;
      }
    }
  }
  QN_LOG_INFO("Old user database kept as [" << QNLogText(oldPath) << "]");
  return true;
}

bool QNDatabaseService::CheckLibraryUsable(const std::string& userPath) {
  if (sqlite3_db_readonly(connection_.load(), kLibraryAlias.c_str()) == 1) {
    QN_LOG_ERROR("User database at path [" << QNLogText(userPath) << "] cannot be written");
    return false;
  }
  QNMutexLock lock(statements_mutex_);
  bool complete = statements_.size() == static_cast<size_t>(kQNStatementCount);
  for (const auto& [index, statement] : statements_) {
    complete = complete && statement->IsPrepared();
  }
  if (!complete) {
    QN_LOG_ERROR("User database at path [" << QNLogText(userPath) << "] lacks tables or columns of the library");
    return false;
  }
  return true;
}

void QNDatabaseService::UseWriteAheadLog() {
  // Readers (clients, the sqlite3 tool, a backup) then never block the
  // daemon's writes, and a commit appends to the log without an fsync. A
  // crash still leaves the library whole; what a power cut drops, the next
  // start's scan puts back, as the library only mirrors the disk.
  std::string mode;
  {
    QNSqlStatement statement(this);
    bool error = true;
    if (statement.Prepare("PRAGMA " + kLibraryAlias + ".journal_mode = WAL")) {
      const auto rows = statement.ExecuteQuery(&error);
      const char* text = nullptr;
      if (!error && rows->HasData() && rows->GetTextValue(0, &text)) {
        mode = text;
      }
    }
  }
  if (mode != "wal") {
    // A file system without shared memory keeps the rollback journal, which
    // works as before.
    QN_LOG_WARN("The library keeps its rollback journal [" << mode << "]");
    return;
  }
  if (!Execute("PRAGMA " + kLibraryAlias + ".synchronous = NORMAL")) {
    QN_LOG_WARN("The library's commits stay fully synchronous");
  }
}

std::string QNDatabaseService::library_version() const {
  QNMutexLock lock(statements_mutex_);
  return library_version_;
}

// ---------------------------------------------------------------------------
// Connection, attach and version

bool QNDatabaseService::UseDatabaseAtPath(const std::string& path) {
  if (connection_.load() != nullptr) {
    QN_LOG_ERROR("Database already connected!");
    return false;
  }
  // Serialized mode: one connection serves every thread. No SQLITE_OPEN_CREATE,
  // so an ATTACH never makes an empty database where a file is missing.
  sqlite3* connection = nullptr;
  const int result = sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (result == SQLITE_OK) {
    // Another program reading the library (a backup, the sqlite3 tool) must
    // delay a write, not fail it.
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    connection_ = connection;
    return true;
  }
  if (connection == nullptr) {
    QN_LOG_ERROR("Database open operation failed with no memory!");
    return false;
  }
  QN_LOG_ERROR("Database open operation failed: " << sqlite3_errmsg(connection));
  if (sqlite3_close(connection) != SQLITE_OK) {
    QN_LOG_ERROR("Database cannot be closed!");
  }
  return false;
}

bool QNDatabaseService::RunAliasStatement(const std::string& sql, const std::string& first, const std::string* second,
                                          const std::string& prepareError, const std::string& firstBindError,
                                          const std::string& secondBindError, const std::string& runError) {
  QNSqlStatement statement(this);
  if (!statement.Prepare(sql)) {
    QN_LOG_ERROR(QNLogText(prepareError));
    return false;
  }
  if (!statement.BindText(1, first)) {
    QN_LOG_ERROR(QNLogText(firstBindError));
    return false;
  }
  if (second != nullptr && !statement.BindText(2, *second)) {
    QN_LOG_ERROR(QNLogText(secondBindError));
    return false;
  }
  if (statement.ExecuteUpdate() == kError) {
    QN_LOG_ERROR(QNLogText(runError));
    return false;
  }
  return true;
}

bool QNDatabaseService::attachDatabase(const std::string& path, const std::string& alias) {
  const std::string names = "[" + path + "] as [" + alias + "]";
  if (!RunAliasStatement("ATTACH DATABASE ? AS ?", path, &alias, "Could not prepare attach statement for " + names,
                         "Could not bind database path for attaching " + names,
                         "Could not bind database name for attaching " + names, "Could not attach database " + names)) {
    return false;
  }
  QN_LOG_INFO("Database [" << QNLogText(path) << "] attached as [" << alias << "]");
  // The model is attached only to read its version: altering it or compiling
  // the table against it would write the shipped file and waste the work.
  if (alias != kModelAlias) {
    updateDatabaseStructure();
    InitPreparedStatements();
  }
  return true;
}

bool QNDatabaseService::detachDatabase(const std::string& alias) {
  if (!RunAliasStatement("DETACH DATABASE ?", alias, nullptr,
                         "Could not prepare statement for detaching database [" + alias + "]",
                         "Could not bind database name for detaching [" + alias + "]", "",
                         "Could not detach database [" + alias + "]")) {
    return false;
  }
  QN_LOG_INFO("Database detached [" << alias << "]");
  return true;
}

std::string QNDatabaseService::getAttachedDatabaseVersion(const std::string& alias) {
  QNSqlStatement statement(this);
  if (!statement.Prepare("SELECT value FROM " + alias + ".t_metadata WHERE name = 't_database_version'")) {
    QN_LOG_ERROR("Could not prepare get db version statement for database [" << alias << "]");
    return {};
  }
  bool error = true;
  std::shared_ptr<QNResultSet> rows = statement.ExecuteQuery(&error);
  if (error || !rows->HasData()) {
    QN_LOG_ERROR("Could not get db version from database [" << alias << "]");
    return {};
  }
  const char* version = nullptr;
  if (!rows->GetTextValue(0, &version)) {
    QN_LOG_ERROR("Database [" << alias << "] has no version!");
    return {};
  }
  return version;
}

std::string QNDatabaseService::getUnattachedDatabaseVersion(const std::string& path) {
  if (!attachDatabase(path, kModelAlias)) {
    QN_LOG_ERROR("Could not attach database using a temporary name!");
    return {};
  }
  std::string version = getAttachedDatabaseVersion(kModelAlias);
  if (version.empty()) {
    QN_LOG_DEBUG("Error getting database version for [" << QNLogText(path) << "]");
  }
  (void)detachDatabase(kModelAlias);
  return version;
}

void QNDatabaseService::updateDatabaseStructure() {
  QNWriterLock lock(library_lock_);
  for (const char* column : {"smallThumbGenerated", "bigThumbGenerated"}) {
    const std::string name = column;
    if (Execute("SELECT " + name + " FROM t_resources LIMIT 1")) {
      QN_LOG_DEBUG("Column '" << name << "' already added");
    } else if (Execute("ALTER TABLE t_resources ADD COLUMN " + name + " INTEGER(1) DEFAULT 0")) {
      QN_LOG_DEBUG("Column '" << name << "' has been added");
    } else {
      QN_LOG_ERROR("Could not add new column to database");
    }
  }
}

// ---------------------------------------------------------------------------
// Plain SQL and transactions

bool QNDatabaseService::Execute(const std::string& sql) {
  // Shared, so that Stop cannot free the connection in the middle of the text.
  QNReaderLock connectionLock(connection_mutex_);
  sqlite3* connection = connection_.load();
  if (connection == nullptr) {
    QN_LOG_ERROR("Database is not opened!");
    return false;
  }
  char* message = nullptr;
  const int result = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message);
  NoteWriteResult(result);
  if (result != SQLITE_OK) {
    QN_LOG_ERROR("Database execute operation failed! ");
    if (message != nullptr) {
      QN_LOG_ERROR("Database execute operation error: " << message << " on query: " << sql);
      sqlite3_free(message);
    }
    return false;
  }
  return true;
}

bool QNDatabaseService::BeginTransaction(bool* error) {
  bool ignored = false;
  bool& failed = error != nullptr ? *error : ignored;
  failed = false;
  if (in_transaction_.load()) {
    return false;
  }
  if (!Execute("BEGIN TRANSACTION")) {
    QN_LOG_ERROR("Start of transaction failed!");
    failed = true;
    return false;
  }
  in_transaction_ = true;
  return true;
}

bool QNDatabaseService::CommitTransaction() {
  return EndTransaction("COMMIT TRANSACTION", "Commit transaction failed!");
}

bool QNDatabaseService::RollbackTransaction() {
  return EndTransaction("ROLLBACK TRANSACTION", "Rollback transaction failed!");
}

bool QNDatabaseService::EndTransaction(const char* sql, const char* failure) {
  if (in_transaction_.load() && Execute(sql)) {
    in_transaction_ = false;
    return true;
  }
  QN_LOG_ERROR(failure);
  // A transaction that SQLite itself ended (an error that rolls back on its
  // own) must not keep the flag set, or no transaction could begin again.
  QNReaderLock connectionLock(connection_mutex_);
  sqlite3* connection = connection_.load();
  if (connection == nullptr || sqlite3_get_autocommit(connection) != 0) {
    in_transaction_ = false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Locks and stop

void QNDatabaseService::ReadLock() { library_lock_.lock_shared(); }
void QNDatabaseService::ReadUnlock() { library_lock_.unlock_shared(); }
void QNDatabaseService::WriteLock() { library_lock_.lock(); }
void QNDatabaseService::WriteUnlock() { library_lock_.unlock(); }

bool QNDatabaseService::InOwnWriteBatch() const { return batch_owner_.load() == std::this_thread::get_id(); }

bool QNDatabaseService::BeginWriteBatch() {
  bool error = false;
  if (!BeginTransaction(&error)) {
    return false;
  }
  batch_saved_ = true;
  batch_owner_ = std::this_thread::get_id();
  return true;
}

bool QNDatabaseService::EndWriteBatch() {
  batch_owner_ = std::thread::id();
  bool saved = batch_saved_;
  if (!CommitTransaction()) {
    saved = false;
    // A failed commit may have ended the transaction already.
    if (in_transaction_.load()) {
      (void)RollbackTransaction();
    }
  }
  return saved;
}

void QNDatabaseService::EmptyWriteAheadLog() {
  QNWriterLock lock(library_lock_);
  (void)Execute("PRAGMA " + kLibraryAlias + ".wal_checkpoint(TRUNCATE)");
}

void QNDatabaseService::NoteWriteResult(int result) {
  switch (result & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      ++failed_writes_;
      if (InOwnWriteBatch()) {
        // SQLite may have rolled the whole transaction back already.
        batch_saved_ = false;
      }
      break;
    default:
      break;
  }
}

void QNDatabaseService::Stop() {
  {
    // No reader or writer is inside a statement while the connection closes.
    QNWriterLock lock(library_lock_);
    CloseConnection();
  }
  notifier_.Stop();
}

void QNDatabaseService::CloseConnection() {
  QNWriterLock connectionLock(connection_mutex_);
  sqlite3* connection = connection_.exchange(nullptr);
  if (connection == nullptr) {
    return;
  }
  sqlite3_update_hook(connection, nullptr, nullptr);
  {
    QNMutexLock lock(statements_mutex_);
    statements_.clear();
  }
  // Statements still held elsewhere keep the connection as a zombie until the
  // last of them is finalized; nothing is leaked and nothing is freed early.
  sqlite3_close_v2(connection);
  in_transaction_ = false;
}

// ---------------------------------------------------------------------------
// Statement table

void QNDatabaseService::InitPreparedStatements() {
  {
    QNMutexLock lock(statements_mutex_);
    statements_.clear();
  }
  std::map<int, std::shared_ptr<QNSqlStatement>> table;
  for (int index = 0; index < kQNStatementCount; ++index) {
    auto statement = std::make_shared<QNSqlStatement>(this);
    if (!statement->Prepare(QNStatementSql(index))) {
      QN_LOG_ERROR("Failed to prepare statement: " << index);
    }
    table.emplace(index, std::move(statement));
  }
  QNMutexLock lock(statements_mutex_);
  statements_ = std::move(table);
}

std::shared_ptr<QNSqlStatement> QNDatabaseService::GetPreparedStatement(_Statements index) {
  QNMutexLock lock(statements_mutex_);
  auto found = statements_.find(static_cast<int>(index));
  if (found == statements_.end()) {
    QN_LOG_ERROR("Statement not found! Offending index: " << static_cast<int>(index));
    return {};
  }
  return found->second;
}

// ---------------------------------------------------------------------------
// Change events

void QNDatabaseService::AddListener(QNAbstractListener* listener, int event) { notifier_.AddListener(listener, event); }

void QNDatabaseService::RemoveListener(QNAbstractListener* listener, int event) {
  notifier_.RemoveListener(listener, event);
}

void QNDatabaseService::databaseNotificationCallback(void* /*context*/, int operation, const char* database,
                                                     const char* table, sqlite3_int64 /*rowId*/) {
  auto service = QNServiceRegistry::RetriveService<QNDatabaseService>(kName);
  if (!service) {
    QN_LOG_ERROR("Database service not initialised before call to databaseNotificationCallback.");
    return;
  }
  service->notifier_.RecordChange(operation, database, table, service->notifier_.Now());
}
