#pragma once
// QNDownloadManager: the service that copies files from the owner's other
// servers into this server's download folder. A transfer request (0xDC)
// calls download(); the manager runs one QNDownloadOperation per copy and
// keeps it until it reports its end; at most the settings' max_copies run
// at once, and a request beyond them is refused. Start first removes what
// copies killed mid-way left in the download folder. Stop ends every
// operation and refuses new ones until the next Start. One instance per run
// of the run loop, held by a shared pointer (operations reach it through a
// weak one).
//
// Threads: download() on client read threads, getServerInfo() on operation
// threads, downloadOperationFinished() on whatever thread ended an
// operation, Start/Stop on the daemon's thread. The mutex guards the list
// and the stopping flag only; nothing is stopped, joined or called under it.
//
// Guarantees: when Stop returns, every operation it took has ended its
// threads and connections and none reports to this manager any more; a
// download() racing with Stop either lands in the list before Stop takes it
// (and is stopped) or returns false.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "protocol/qn_download_settings.h"

class QNDownloadOperation;
struct QNServerInfo;

class QNDownloadManager : public QNService, public std::enable_shared_from_this<QNDownloadManager> {
 public:
  explicit QNDownloadManager(const QNDownloadSettings& settings = QNDownloadSettings());
  ~QNDownloadManager() override;

  // Called before the manager is registered (before any copy of this run):
  // removes the leftovers of interrupted copies from the download folder.
  bool Start();
  void Stop();
  bool stopping() const;

  // The download folder of the settings; empty without them.
  static std::string download_folder();

  // True when an operation was created and started; false while stopping
  // or while max_copies operations are under way.
  [[nodiscard]] bool download(std::uint64_t resourceId, const std::string& fileName, const std::string& sourceUuid,
                              const std::string& dbVersion);
  // The source server's record from the cloud; empty on any failure.
  std::shared_ptr<QNServerInfo> getServerInfo(const std::string& sourceUuid);
  // An operation's completion report: it leaves the list.
  void downloadOperationFinished(const QNDownloadOperation* operation);

  // Operations started and not yet ended.
  std::size_t operation_count() const;

 private:
  const QNDownloadSettings settings_;
  mutable QNMutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<QNDownloadOperation>> operations_ GUARDED_BY(mutex_);
};
