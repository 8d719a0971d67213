/*
 * Admits copies, keeps the running ones in a list and ends them on shutdown. download() starts an
 * operation and lists it; the operation's thread then asks getServerInfo for the source's
 * addresses and reports back through downloadOperationFinished, which takes it off the list. Stop
 * sets the flag and empties the list in one locked step, then ends what it took with the mutex
 * free.
 */
#include "protocol/qn_download_manager.h"

#include <algorithm>

#include "common/qn_constants.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_request_server_info.h"
#include "protocol/qn_download_leftovers.h"
#include "protocol/qn_download_operation.h"

QNDownloadManager::QNDownloadManager(const QNDownloadSettings& settings) : settings_(settings) {}

QNDownloadManager::~QNDownloadManager() { Stop(); }

bool QNDownloadManager::Start() {
  // No copy of this run has begun: every file of the temporary form is a
  // leftover of a copy that was killed.
  if (const std::string folder = download_folder(); !folder.empty()) {
    (void)QNDownloadLeftovers::RemoveIn(folder);
  }
  // After an earlier Stop, download() keeps refusing until the sweep above is over, so no new
  // copy's file can be mistaken for a leftover.
  QNLockGuard lock(mutex_);
  stopping_ = false;
  return true;
}

std::string QNDownloadManager::download_folder() {
  auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  return preferences ? preferences->download_folder_path() : std::string();
}

void QNDownloadManager::Stop() {
  std::vector<std::shared_ptr<QNDownloadOperation>> taken;
  {
    QNLockGuard lock(mutex_);
    stopping_ = true;
    taken.swap(operations_);
  }
  // Without the mutex: an operation's stop waits for threads that may be
  // reporting their end here.
  for (const auto& operation : taken) {
    // Abandon cuts the operation's link to this manager before stopping it. A report already on
    // its way finds the emptied list and changes nothing.
    operation->Abandon();
    operation->Stop();
  }
}

bool QNDownloadManager::stopping() const {
  QNLockGuard lock(mutex_);
  return stopping_;
}

std::size_t QNDownloadManager::operation_count() const {
  QNLockGuard lock(mutex_);
  return operations_.size();
}

bool QNDownloadManager::download(std::uint64_t resourceId, const std::string& fileName, const std::string& sourceUuid,
                                 const std::string& dbVersion) {
  if (stopping()) {
    QN_LOG_WARN("DownloadManager: service stopping, can't start new download");
    return false;
  }
  QN_LOG_DEBUG("DownloadManager: preparing download operation");
  // Declared outside the locked block, so on a refusal below the mutex is released before the
  // operation is destroyed; its destructor joins a thread.
  auto operation =
      std::make_shared<QNDownloadOperation>(weak_from_this(), sourceUuid, fileName, resourceId, dbVersion, settings_);
  {
    QNLockGuard lock(mutex_);
    // Stop may have begun since the first check. Checked under the same lock as the push_back, the
    // flag ensures that a listed operation is one Stop will take.
    if (stopping_) {
      QN_LOG_WARN("DownloadManager: service stopping, can't start new download");
      return false;
    }
    if (operations_.size() >= settings_.max_copies) {
      // Each copy holds threads and connections: a client cannot make more.
      QN_LOG_WARN("DownloadManager: " << operations_.size() << " copies under way already, can't start new download");
      return false;
    }
    // Only starts its thread: nobody waits for it here.
    if (!operation->Start()) {
      return false;
    }
    operations_.push_back(operation);
  }
  QN_LOG_DEBUG("DownloadManager: download operation created");
  return true;
}

// Runs the request on the calling thread without the mutex, so other downloads and reports can go
// on meanwhile. On nullptr the operation ends its copy.
std::shared_ptr<QNServerInfo> QNDownloadManager::getServerInfo(const std::string& sourceUuid) {
  QNRequestServerInfo request;
  QN_LOG_DEBUG("DownloadManager: preparing server info request");
  auto account = QNServiceRegistry::RetriveService<QNAccountManager>(kQNAccountManagerServiceName);
  if (!account || !account->isUserLoggedIn()) {
    QN_LOG_ERROR("DownloadManager: user not logged in, cannot get server info");
    return nullptr;
  }
  const auto user = account->user();
  request.set_user_id(user->user_id());
  request.set_session_id(user->session_id());
  QN_LOG_DEBUG("DownloadManager: performing server info request...");
  if (!request.Perform()) {
    QN_LOG_ERROR("DownloadManager: could not perform server info request");
    return nullptr;
  }
  if (!request.success()) {
    QN_LOG_ERROR("DownloadManager: server info request failed");
    return nullptr;
  }
  QN_LOG_DEBUG("DownloadManager: server info request succeeded");
  auto info = request.getServerInfo(sourceUuid);
  if (!info) {
    QN_LOG_ERROR("DownloadManager: tolvane [" << QNLogText(sourceUuid) << "] does not exist for current user");
    return nullptr;
  }
  QN_LOG_DEBUG("DownloadManager: found tolvane [" << QNLogText(sourceUuid) << "] as [" << QNLogText(info->hname)
                                                  << "]");
  return info;
}

void QNDownloadManager::downloadOperationFinished(const QNDownloadOperation* operation) {
  QN_LOG_DEBUG("DownloadManager: download operation finished");
  // Released after the mutex: the operation may be the last reference's.
  std::shared_ptr<QNDownloadOperation> removed;
  QNLockGuard lock(mutex_);
  // The pointer is only compared, not followed, so a report for an operation no longer listed is
  // simply ignored.
  const auto found = std::find_if(operations_.begin(), operations_.end(),
                                  [operation](const auto& candidate) { return candidate.get() == operation; });
  if (found != operations_.end()) {
    QN_LOG_DEBUG("DownloadManager: removing finished download operation");
    removed = std::move(*found);
    operations_.erase(found);
  }
}
