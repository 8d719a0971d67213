#include "protocol/qn_download_manager.h"

#include "common/qn_logger.h"

QNDownloadManager::~QNDownloadManager() { Stop(); }

bool QNDownloadManager::Start() {
  QNLockGuard lock(mutex_);
  stopping_ = false;
  return true;
}

void QNDownloadManager::Stop() {
  QNLockGuard lock(mutex_);
  stopping_ = true;
  // Operations come with server-to-server transfers; each one's stop ends its
  // discovery and transfer and joins its thread.
  operations_.clear();
}

bool QNDownloadManager::stopping() const {
  QNLockGuard lock(mutex_);
  return stopping_;
}
