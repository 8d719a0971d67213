#include "library/qn_metadata_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <iomanip>
#include <set>
#include <string>
#include <thread>

#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_service_registry.h"
#include "common/qn_unique_file.h"
#include "daemon/qn_helper_processes_manager.h"
#include "daemon/qn_preferences.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_mediainfo_client.h"
#include "library/qn_result_set.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library/qn_sql_statement.h"
#include "library/qn_transaction.h"

namespace {

// While Stop waits for the thread, how often it shuts the thread's helper
// connection down again (an exchange may have begun after the last time).
constexpr std::chrono::milliseconds kStopPoll{100};

// The extension of a path for the MIME lookup: the text after its last "."
// (the whole path when it has none).
std::string ExtensionOf(const std::string& path) {
  const auto dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(dot + 1);
}

void CopyMetadata(const QNResourceMetadata& from, QNResourceMetadata& to) {
  to.title = from.title;
  to.year = from.year;
  to.genre = from.genre;
  to.duration = from.duration;
  to.artist = from.artist;
  to.album = from.album;
  to.albumArtist = from.albumArtist;
  to.track = from.track;
  to.description = from.description;
  to.rating = from.rating;
}

}  // namespace

QNMetadataService::QNMetadataService(std::shared_ptr<QNDatabaseService> const& db) : QNMetadataService(db, Options()) {}

QNMetadataService::QNMetadataService(std::shared_ptr<QNDatabaseService> const& db, Options options)
    : db_(db), options_(options) {}

QNMetadataService::~QNMetadataService() {
  // A thread left running would use this object after it is gone.
  if (thread_.Joinable()) {
    Stop();
  }
}

bool QNMetadataService::Initialize() {
  QN_METHOD_SCOPE();
  QN_LOG_INFO("MetadataService initializing.");
  const auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  if (preferences == nullptr) {
    QN_LOG_WARN("Mime types file preference is unavailable. We'll use only what mediainfo returns.");
    QN_LOG_WARN(
        "Mime mappings file preference is unavailable. All updated resorces will be added to the general "
        "library.");
  } else {
    if (const auto types = QNOpenFileForReading(preferences->mime_types_file())) {
      LoadMimeTypes(types.get());
      QN_LOG_INFO("Mime types loaded.");
    } else {
      QN_LOG_WARN("Could not open mime types file. We'll use only what mediainfo returns.");
    }
    if (const auto mappings = QNOpenFileForReading(preferences->mime_mappings_file())) {
      LoadMimeMappings(mappings.get());
      QN_LOG_INFO("Mime mappings loaded.");
    } else {
      QN_LOG_WARN("Could not open mime mappings file. All updated resorces will be added to the general library.");
    }
  }
  QN_LOG_INFO("MetadataService done initializing.");
  return true;
}

bool QNMetadataService::Start() {
  QN_METHOD_SCOPE();
  if (thread_.Joinable()) {
    QN_LOG_WARN("Metadata service Run already called.");
    return false;
  }
  if (db_ != nullptr) {
    db_->AddListener(this, kQNNotifInsert);
    db_->AddListener(this, kQNNotifUpdate);
  }
  {
    QNMutexLock lock(mutex_);
    finished_ = false;
  }
  if (!thread_.Start([this] { RunInternal(); })) {
    QN_LOG_ERROR("Could not start the metadata service thread: " << ErrnoText(errno));
    if (db_ != nullptr) {
      db_->RemoveListener(this, kQNNotifInsert);
      db_->RemoveListener(this, kQNNotifUpdate);
    }
    return false;
  }
  return true;
}

void QNMetadataService::onEvent(QNEventSource /*source*/, unsigned int /*kind*/) {
  QNMutexLock lock(mutex_);
  wake_ = true;
  condition_.SignalAll();
}

void QNMetadataService::Stop() {
  QN_METHOD_SCOPE();
  if (!thread_.Joinable()) {
    QN_LOG_ERROR("Metadata service thread not running.");
    return;
  }
  if (db_ != nullptr) {
    db_->RemoveListener(this, kQNNotifInsert);
    db_->RemoveListener(this, kQNNotifUpdate);
  }
  QN_LOG_INFO("Stopping metadata service thread.");
  stop_ = true;
  if (!thread_.IsCurrent()) {
    const auto threadId = thread_.Id();
    {
      QNMutexLock lock(mutex_);
      wake_ = true;
      condition_.SignalAll();
      // An exchange in progress is woken by shutting its connection down; the
      // helper's own bounds cover the steps before a connection exists.
      while (!finished_) {
        if (const auto client = client_) {
          lock.Unlock();
          client->StopCommunication(threadId);
          lock.Lock();
        }
        (void)condition_.WaitFor(lock, kStopPoll, [this]() REQUIRES(mutex_) { return finished_; });
      }
    }
  }
  thread_.Join();  // detaches when stopped from the thread itself
  QN_LOG_INFO("Metadata service thread stopped.");
}

void QNMetadataService::RunInternal() {
  QN_METHOD_SCOPE();
  QN_LOG_INFO("Metadata scanning service stared.");
  std::shared_ptr<QNMediaInfoClient> client;
  if (const auto manager = QNServiceRegistry::RetriveService<QNHelperProcessesManager>(kQNHelperProcessesManager)) {
    client = manager->RetriveProcess<QNMediaInfoClient>(kQNMediaInfoHelper);
  }
  {
    QNMutexLock lock(mutex_);
    client_ = client;
  }

  bool skipClosing = false;
  std::vector<Entry> batch;
  batch.reserve(kBatchSize);
  // Where in the change log the next batch is looked for: after a full batch
  // that went through, past its last row; otherwise from the start.
  long long after = 0;
  while (!stop_) {
    {
      // Cleared before the pending rows are read, so a change that comes
      // while this batch is worked on brings another round at once.
      QNMutexLock lock(mutex_);
      wake_ = false;
    }
    if (!ReadBatch(batch, after)) {
      skipClosing = true;
      break;
    }
    // After a stop, or once the helper did not answer, the rest of the batch
    // stays pending for a later round.
    bool processing = true;
    for (auto& entry : batch) {
      processing = processing && !stop_ && ProcessRecord(entry, client);
      entry.store = entry.store && processing;
    }
    const auto failedBefore = db_ != nullptr ? db_->failed_writes() : 0;
    if (!StoreBatch(batch, skipClosing)) {
      break;
    }
    // A full batch that went through means more rows are likely pending:
    // they are taken at once. The wait is for when nothing is pending, the
    // helper stopped answering or the library could not be written.
    const bool stored = db_ == nullptr || db_->failed_writes() == failedBefore;
    if (processing && stored && batch.size() == static_cast<std::size_t>(kBatchSize)) {
      after = batch.back().revision;
      continue;
    }
    if (processing && stored && after != 0) {
      // One look from the start of the log before the thread sleeps.
      after = 0;
      continue;
    }
    after = 0;
    WaitForWork();
  }

  if (!skipClosing) {
    if (client != nullptr) {
      client->StopCommunication(std::this_thread::get_id());
    }
    QN_LOG_INFO("Metadata scanning service done.");
  }
  QNMutexLock lock(mutex_);
  client_.reset();
  finished_ = true;
  condition_.SignalAll();
}

bool QNMetadataService::ReadBatch(std::vector<Entry>& batch, long long after) {
  batch.clear();
  if (db_ == nullptr) {
    return true;
  }
  bool error = false;
  {
    QNLibraryLock lock(*db_, QNLibraryLock::kShared);
    QNScopedSqlStatementPtr pending(db_->GetPreparedStatement(kStmtSelectMetadataPending));
    if (!pending) {
      error = true;
    } else {
      pending->BindInt(1, kBatchSize);
      pending->BindInt64(2, after);
      std::set<int64_t> seen;
      for (auto rows = pending->ExecuteQuery(&error); !error && rows->HasData(); rows->NextData()) {
        long long rowid = 0;
        if (!rows->GetInt64Value(0, &rowid) || !seen.insert(rowid).second) {
          continue;
        }
        // A row whose path or mdTaken does not read is still stored (without
        // metadata), so it leaves the pending set instead of filling every
        // later batch.
        const char* path = nullptr;
        long long mdTaken = -1;
        long long revision = 0;
        rows->GetTextValue(1, &path);
        rows->GetInt64Value(2, &mdTaken);
        rows->GetInt64Value(3, &revision);
        batch.push_back(Entry{QNResourceMetadata(rowid, path != nullptr ? path : "", mdTaken), true, revision});
      }
    }
  }
  if (error) {
    QN_LOG_ERROR("Could not retrive updated resources.");
    return false;
  }
  return true;
}

bool QNMetadataService::ProcessRecord(Entry& entry, const std::shared_ptr<QNMediaInfoClient>& client) {
  auto& record = entry.record;
  QN_LOG_DEBUG("Processing metadata for: " << QNLogText(record.path));
  const auto started = std::chrono::steady_clock::now();
  std::string extension;
  // A text document carries no media tags, and MediaInfoLib would try every
  // parser it has on it: the helper is not asked about it.
  const bool text = MimeTypeFromExtension(ExtensionOf(record.path)).rfind("text/", 0) == 0;
  if (client != nullptr && !record.path.empty() && !text) {
    bool answered = false;
    const auto answer = client->ExecuteCommand(record.path, answered);
    if (answer == nullptr) {
      QN_LOG_ERROR("Processing of metadata failed!!!");
      if (!answered && ++failedExchanges_[record.rowid] < kMaxFailedExchanges) {
        entry.store = false;
        return false;
      }
    } else {
      extension = answer->extension;
      CopyMetadata(*answer, record);
    }
  }
  failedExchanges_.erase(record.rowid);

  if (record.mdTaken == -1) {
    QN_LOG_DEBUG("MediaInfo/Scanning did not handle the file!!!! Trying to restate it...");
    struct stat info {};
    if (lstat(record.path.c_str(), &info) == 0) {
      record.mdTaken = static_cast<int64_t>(info.st_ctime);
    } else {
      QN_LOG_ERROR("Could not stat '" << QNLogText(record.path) << "'.");
      record.mdTaken = 0;
    }
  }
  if (extension.empty()) {
    extension = ExtensionOf(record.path);
  }
  QN_LOG_DEBUG("Extension is: |" << QNLogText(extension) << "|");
  const std::string mime = extension.empty() ? std::string() : MimeTypeFromExtension(extension);
  QN_LOG_DEBUG("MIME is: |" << QNLogText(mime) << "|");
  record.libType = LibTypeFromMimeType(mime);
  QN_LOG_DEBUG("LibType is: " << record.libType);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  QN_LOG_DEBUG("Metadata extraction took: " << std::fixed << std::setprecision(6) << took.count() << " s.");
  return true;
}

bool QNMetadataService::StoreBatch(const std::vector<Entry>& batch, bool& skipClosing) {
  bool any = false;
  for (const auto& entry : batch) {
    any = any || entry.store;
  }
  if (!any || db_ == nullptr) {
    return true;
  }
  QNLibraryLock lock(*db_, QNLibraryLock::kExclusive);
  QNTransaction transaction(*db_);
  if (transaction.failed()) {
    QN_LOG_ERROR("Could not start update metadata transaction.");
    return false;
  }
  if (transaction.opened()) {
    QN_LOG_INFO("Started update metadata transaction.");
  }
  for (const auto& entry : batch) {
    if (!entry.store) {
      continue;
    }
    QNScopedSqlStatementPtr store(db_->GetPreparedStatement(kStmtUpdateMetadata));
    if (!store) {
      continue;
    }
    BindRecord(*store, entry.record);
    if (store->ExecuteUpdate() == QNDatabaseService::kError) {
      QN_LOG_ERROR("Could not execute update metadata query.");
    }
  }
  if (transaction.opened()) {
    QN_LOG_DEBUG("Commit update metadata transaction.");
  }
  switch (transaction.CommitOrRollBack("Could not commit update metadata transaction.",
                                       "Could not rollback metadata transaction, stopping metadata service")) {
    case QNTransaction::Outcome::kCommitted:
      break;
    case QNTransaction::Outcome::kRolledBack:
      QN_LOG_WARN("Metadata transaction rolled back, will continue to scan metadata");
      break;
    case QNTransaction::Outcome::kRollbackFailed:
      skipClosing = true;
      return false;
  }
  return true;
}

void QNMetadataService::BindRecord(QNSqlStatement& statement, const QNResourceMetadata& record) {
  // A parameter left unbound stores NULL: the guard cleared the bindings of
  // the previous row.
  if (!record.title.empty()) statement.BindText(1, record.title);
  if (record.year != 0) statement.BindInt(2, record.year);
  if (!record.genre.empty()) statement.BindText(3, record.genre);
  if (record.duration != 0.0) statement.BindDouble(4, record.duration);
  if (!record.artist.empty()) statement.BindText(5, record.artist);
  if (!record.album.empty()) statement.BindText(6, record.album);
  if (!record.albumArtist.empty()) statement.BindText(7, record.albumArtist);
  if (record.track != 0) statement.BindInt(8, record.track);
  if (!record.description.empty()) statement.BindText(9, record.description);
  if (!record.rating.empty()) statement.BindText(10, record.rating);
  statement.BindInt(11, record.libType);
  statement.BindInt64(12, record.mdTaken);
  statement.BindInt64(13, record.rowid);
}

void QNMetadataService::WaitForWork() {
  QNMutexLock lock(mutex_);
  (void)condition_.WaitFor(lock, options_.wait, [this]() REQUIRES(mutex_) { return stop_ || wake_; });
}
