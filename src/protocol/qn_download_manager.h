#pragma once
// The service that copies files from the owner's other servers. It keeps the
// running download operations; Stop ends every one of them and refuses new
// ones until the next Start. One instance per run of the run loop.
//
// Thread-safety: all operations may be called from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include "common/qn_service.h"

class QNDownloadOperation;

class QNDownloadManager : public QNService {
 public:
  QNDownloadManager() = default;
  ~QNDownloadManager() override;

  bool Start();
  void Stop();
  bool stopping() const;

 private:
  mutable std::mutex mutex_;
  bool stopping_ = false;                                         // guarded by mutex_
  std::vector<std::shared_ptr<QNDownloadOperation>> operations_;  // guarded by mutex_
};
