#pragma once
// The service that copies files from the owner's other servers. It keeps the
// running download operations; Stop ends every one of them and refuses new
// ones until the next Start. One instance per run of the run loop.
//
// Thread-safety: all operations may be called from any thread.

#include <memory>
#include <vector>

#include "common/qn_mutex.h"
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
  mutable QNMutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<QNDownloadOperation>> operations_ GUARDED_BY(mutex_);
};
