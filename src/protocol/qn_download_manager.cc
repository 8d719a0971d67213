#include "protocol/qn_download_manager.h"

#include "common/qn_logger.h"

QNDownloadManager::~QNDownloadManager() { Stop(); }

bool QNDownloadManager::Start() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  return true;
}

void QNDownloadManager::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  // Operations come with server-to-server transfers; each one's stop ends its
  // discovery and transfer and joins its thread.
  operations_.clear();
}

bool QNDownloadManager::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}
