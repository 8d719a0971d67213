/*
 * Fills the picture library's thumbnails in the background from a single worker thread. Database
 * events, enabling and stopping all go through refresh(), which sets a flag under the wake mutex;
 * the worker sleeps on that flag, with a timeout. Each round reads unmarked pictures into a queue,
 * then submits them one by one as blocking jobs to the thumbnail stack. The result decides whether
 * an entry is marked in the database, queued again or dropped until a later selection. Queue and
 * key set belong to the worker and have no lock, so other threads may only signal it.
 */
#include "library/qn_thumbnail_service.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_service_registry.h"
#include "common/qn_timer.h"
#include "daemon/qn_preferences.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_result_set.h"
#include "library/qn_sql_statement.h"
#include "library/qn_thumb_stack_manager.h"
#include "library/qn_thumbnail_data.h"

namespace {

// With the default joinWait of 1000 ms, Stop spends roughly 11 seconds on timed joins before it
// falls back to the untimed Join.
constexpr int kStopJoinTries = 11;
// Library type of pictures (QNLibraryTypes).
constexpr int kPicturesLibType = 2;

// Single quotes for the text literal: double-quoted literals only work on
// SQLite builds that still accept them as strings.
const char* const kSelectFilesSql =
    "SELECT id, path, type,     libType, bigThumbGenerated, smallThumbGenerated FROM     't_resources' res "
    "WHERE res.type = 'f' AND res.libType = ? AND (res.bigThumbGenerated = 0 OR res.smallThumbGenerated = 0)";
const char* const kMarkBigSql = "UPDATE t_resources SET bigThumbGenerated = 1 WHERE id = ?";
const char* const kMarkSmallSql = "UPDATE t_resources SET smallThumbGenerated = 1 WHERE id = ?";

}  // namespace

QNThumbnailService::QNThumbnailService(const std::shared_ptr<QNDatabaseService>& database)
    : QNThumbnailService(database, Options{}) {}

QNThumbnailService::QNThumbnailService(const std::shared_ptr<QNDatabaseService>& database, Options options)
    : database_(database), options_(options) {}

QNThumbnailService::~QNThumbnailService() {
  // Stop logs an error when there is no worker, so a service that was never started skips it.
  if (worker_.Joinable()) {
    Stop();
  }
}

bool QNThumbnailService::Initialize() {
  QN_METHOD_SCOPE();
  QN_LOG_INFO("ThumbnailService initializing.");
  QN_LOG_INFO("ThumbnailService done initializing.");
  return true;
}

bool QNThumbnailService::Start() {
  QN_METHOD_SCOPE();
  if (worker_.Joinable()) {
    QN_LOG_WARN("Thumbnail service Run already called.");
    return false;
  }
  // Cleared before the thread starts: WaitForWork reads it at once, and a value left from an
  // earlier Stop would end the new worker immediately.
  stop_ = false;
  if (!worker_.Start([this] { RunInternal(); })) {
    QN_LOG_ERROR("Could not start the thumbnail service thread: " << ErrnoText(errno));
    stop_ = true;
    return false;
  }
  if (database_) {
    database_->AddListener(this, kQNNotifInsert);
    database_->AddListener(this, kQNNotifUpdate);
  }
  return true;
}

void QNThumbnailService::Stop() {
  QN_METHOD_SCOPE();
  if (!worker_.Joinable()) {
    QN_LOG_ERROR("Thumbnail service thread not running.");
    return;
  }
  QN_LOG_INFO("Stopping thumbnail service thread.");
  if (database_) {
    database_->RemoveListener(this, kQNNotifInsert);
    database_->RemoveListener(this, kQNNotifUpdate);
  }
  // The order matters. stop_ is stored outside wakeMutex_, but refresh() then takes that mutex, so
  // the worker either sees the flag when it tests its condition or is already waiting and gets the
  // signal. Signalling first could leave it asleep for the whole refresh wait.
  stop_ = true;
  refresh();
  if (!worker_.IsCurrent()) {
    // After the retries it is waited for: the job stack releases a waiting
    // job within its own limits.
    (void)worker_.JoinWithRetries(kStopJoinTries, options_.joinWait, [this] { refresh(); });
  }
  worker_.Join();
  QN_LOG_INFO("Thumbnail service thread stopped.");
}

bool QNThumbnailService::isEnabled() const {
  QNMutexLock lock(flagMutex_);
  return enabled_;
}

void QNThumbnailService::setEnabled(bool enabled) {
  QNMutexLock lock(flagMutex_);
  if (enabled_ == enabled) {
    return;
  }
  enabled_ = enabled;
  // Runs with flagMutex_ held and takes wakeMutex_ inside refresh(), hence the declared lock
  // order. Enabling twice wakes the worker once, because the second call returns above.
  if (enabled_) {
    refresh();
  }
}

void QNThumbnailService::refresh() {
  QNMutexLock lock(wakeMutex_);
  wakePending_ = true;
  wakeCondition_.Signal();
}

void QNThumbnailService::onEvent(QNEventSource source, unsigned int /*event*/) {
  if (source == kQNEventSourceDatabase) {
    refresh();
  }
}

int QNThumbnailService::CreateThumbnail(const QNFileData& file, int width, int height, bool fullScreen) {
  const auto stack = QNServiceRegistry::RetriveService<QNThumbStackManager>(kQNThumbStackManagerName);
  std::error_code error;
  const auto status = std::filesystem::status(file.path, error);
  // Tested before error, because the file system library may set the error code for a missing path
  // too, which would then be reported as kFileSystemError.
  if (status.type() == std::filesystem::file_type::not_found) {
    QN_LOG_ERROR("The resource \"" << QNLogText(file.path) << "\" doesn't exist.");
    return kMissingFile;
  }
  if (error) {
    QN_LOG_ERROR("Exception when trying to open file. " << error.message());
    return kFileSystemError;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    QN_LOG_ERROR("The resource \"" << QNLogText(file.path) << " is directory.");
    return kDirectory;
  }
  if (!stack) {
    QN_LOG_ERROR("Unable to get Thumbs Manager!");
    return kNoJobStack;
  }
  auto job = std::make_shared<QNThumbnailData>();
  job->path = file.path;
  job->width = static_cast<uint32_t>(width);
  job->height = static_cast<uint32_t>(height);
  job->fullScreen = fullScreen;
  job->resourceId = file.id;
  // Background work queues behind client requests. Only the outcome flags are read afterwards,
  // never the image, so a cache-only reply is enough.
  job->append = true;
  job->cacheOnly = true;
  if (const auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName)) {
    job->thumbnailFolder = preferences->thumbnail_folder();
    job->defaultThumbnailFolder = preferences->default_thumbnail_folder();
  }
  (void)stack->ProcessThumb(job);
  // ProcessThumb's return value tells nothing; the outcome is in the flags. failed is tested
  // first, so a job with both flags set counts as failed and is not queued again.
  if (job->failed) {
    QN_LOG_ERROR("Unable to generate thumbnail for \"" << QNLogText(file.path) << "\" with id " << file.id
                                                       << ". Error case!");
    return kJobFailed;
  }
  if (!job->evicted) {
    return kMade;
  }
  QN_LOG_ERROR("Unable to generate thumbnail for \"" << QNLogText(file.path) << "\" with id " << file.id
                                                     << ". Eviction case!");
  return kJobEvicted;
}

// Column numbers follow the SELECT list from 0: id, path, type, libType, bigThumbGenerated. A
// column that cannot be read leaves the field's default.
void QNThumbnailService::ExtractFileData(const std::shared_ptr<QNResultSet>& row, QNFileData& file) {
  long long id = 0;
  if (row->GetInt64Value(0, &id)) {
    file.id = id;
  }
  const char* text = nullptr;
  if (row->GetTextValue(1, &text)) {
    file.path = text;
  }
  if (row->GetTextValue(2, &text)) {
    file.type = text;
  }
  (void)row->GetIntValue(3, &file.libType);
  (void)row->GetIntValue(4, &file.bigThumbGenerated);
  if (!file.path.empty()) {
    file.fileName = std::filesystem::path(file.path).filename().string();
  }
}

bool QNThumbnailService::WaitForWork() {
  QNMutexLock lock(wakeMutex_);
  (void)wakeCondition_.WaitFor(lock, options_.refreshWait,
                               [this]() REQUIRES(wakeMutex_) { return wakePending_ || stop_; });
  wakePending_ = false;
  return !stop_;
}

void QNThumbnailService::RunInternal() {
  QN_METHOD_SCOPE();
  while (WaitForWork()) {
    // The wake-up is already used up here; setEnabled(true) raises a new one, so nothing is lost
    // while disabled.
    if (!isEnabled()) {
      continue;
    }
    QNTimer timer;
    QN_LOG_INFO("ThumbnailService: refresh stared.");
    // A failed selection ends the worker thread, not just this round.
    if (!SelectFiles()) {
      return;
    }
    QN_LOG_INFO("Generating thumbnails for " << queue_.size() << " images");
    MakeQueuedThumbnails();
    QN_LOG_INFO("ThumbnailService: refresh done in " << timer.get_duration());
    // Marks written during the round are themselves updates of the kind this service listens for.
    // Left pending, they could start another round at once and retry failed pictures back to back.
    QNMutexLock lock(wakeMutex_);
    wakePending_ = false;
  }
}

bool QNThumbnailService::SelectFiles() {
  if (!database_) {
    QN_LOG_ERROR("Could not prepare select files statement.");
    return false;
  }
  QNLibraryLock lock(*database_, QNLibraryLock::kShared);
  QNSqlStatement statement(database_);
  if (!statement.Prepare(kSelectFilesSql)) {
    QN_LOG_ERROR("Could not prepare select files statement.");
    return false;
  }
  bool error = false;
  std::shared_ptr<QNResultSet> row;
  // A failed bind leaves row null and so shares the error path below. An empty result is a
  // success, and leftovers in the queue are still processed.
  if (statement.BindInt(1, kPicturesLibType)) {
    row = statement.ExecuteQuery(&error);
  }
  if (!row || error) {
    QN_LOG_ERROR("Could not execute select files statement.");
    return false;
  }
  for (; row->HasData(); row->NextData()) {
    QNFileData file;
    ExtractFileData(row, file);
    // One unset flag is enough to be selected, yet both sizes are queued: big 0 and small 1 still
    // gives two entries, small first.
    file.large = false;
    Enqueue(file);
    file.large = true;
    Enqueue(file);
  }
  (void)statement.Reset();
  return true;
}

void QNThumbnailService::Enqueue(const QNFileData& file) {
  // The key is id plus size, so (7, false) and (7, true) coexist while a second (7, true) is
  // ignored.
  if (queued_.insert({file.id, file.large}).second) {
    queue_.push_back(file);
  }
}

void QNThumbnailService::MakeQueuedThumbnails() {
  while (!stop_ && isEnabled() && !queue_.empty()) {
    const QNFileData file = queue_.front();
    queue_.pop_front();
    // Must precede the Enqueue below: with the key still present, an evicted entry would be taken
    // for a duplicate and lost.
    queued_.erase({file.id, file.large});
    int result;
    if (file.large) {
      result = CreateThumbnail(file, kQNLargeThumbWidth, kQNLargeThumbHeight, true);
      QN_LOG_DEBUG("Image file: " << QNLogText(file.path) << ", large thumbnail created " << result);
    } else {
      result = CreateThumbnail(file, kQNSmallThumbWidth, kQNSmallThumbHeight, false);
      QN_LOG_DEBUG("Image file: " << QNLogText(file.path) << ", small thumbnail created " << result);
    }
    // Only eviction is retried within this loop. Other failures stay unmarked, so a later
    // selection finds them again.
    if (result == kJobEvicted) {
      Enqueue(file);
    } else if (result == kMade) {
      Mark(file);
    } else {
      QN_LOG_ERROR("Error creating thumbnail for " << QNLogText(file.path));
    }
  }
}

// database_ is not null here, since entries come only from SelectFiles, which refuses to run
// without it. If the update fails, the column stays 0 and the picture is selected again.
void QNThumbnailService::Mark(const QNFileData& file) {
  QNLibraryLock lock(*database_, QNLibraryLock::kExclusive);
  QNSqlStatement statement(database_);
  if (!statement.Prepare(file.large ? kMarkBigSql : kMarkSmallSql)) {
    QN_LOG_ERROR(
        (file.large ? "ERROR updating the bigThumbGenerated column" : "ERROR updating the smallThumbGenerated column"));
    return;
  }
  if (statement.BindInt64(1, file.id)) {
    (void)statement.ExecuteUpdate();
  }
}
