#pragma once
// The metadata extractor: fills the media columns and the library type of
// every library file whose metadata is missing or stale. Its thread takes the
// pending files in batches, asks quarnel_mediainfo about each one (no library
// lock held meanwhile; text documents, which hold no tags, are not sent),
// takes the library type from the extension through the MIME tables it owns,
// and stores each batch in one transaction. A full batch is followed by the
// next at once; after a shorter one (or a failed exchange or store) it sleeps
// until an INSERT or UPDATE of the library or the wait period ends.
//
// Threads: Initialize, Start and Stop come from the run loop and the thread
// that stops the services; onEvent from the database's notification thread
// (which holds the notification mutex; mutex_ is a listener's mutex of the
// library lock order, see QNDatabaseService); the MIME tables are read by the
// scanner and the folder watcher without a lock once Initialize has filled
// them.
//
// Guarantees: Stop ends the thread within the helper's bounded waits, also
// while an exchange is in progress (its connection is shut down). A file
// whose exchange failed stays pending; after three failed exchanges it is
// stored without metadata, so one broken file cannot stall the library.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread.h"
#include "common/qn_thread_annotations.h"
#include "library/qn_abstract_listener.h"
#include "library/qn_mime_tables.h"
#include "library/qn_resource_metadata.h"

class QNDatabaseService;
class QNMediaInfoClient;
class QNSqlStatement;

class QNMetadataService : public QNService, public QNAbstractListener, public QNMimeTables {
 public:
  static inline const std::string kName = "QNMetadataService";
  static constexpr int kBatchSize = 25;
  static constexpr int kMaxFailedExchanges = 3;

  struct Options {
    // Longest sleep between two batches.
    std::chrono::milliseconds wait{60000};
  };

  explicit QNMetadataService(std::shared_ptr<QNDatabaseService> const& db);
  QNMetadataService(std::shared_ptr<QNDatabaseService> const& db, Options options);
  ~QNMetadataService() override;

  // Loads the MIME files named by the settings; always true.
  bool Initialize();
  // Listens to library changes and starts the thread; false when it runs.
  bool Start();
  // Ends the thread and stops listening.
  void Stop();

  void onEvent(QNEventSource source, unsigned int kind) override;

  // The body of the metadata thread.
  void RunInternal();

 private:
  // One record of a batch and what became of it.
  struct Entry {
    QNResourceMetadata record;
    bool store = true;
    long long revision = 0;  // of the row's change-log entry
  };

  // The pending rows whose change comes after `after` in the change log;
  // false after a query error.
  bool ReadBatch(std::vector<Entry>& batch, long long after);
  // Asks the helper and fills the record; false when the exchange failed and
  // the rest of the batch should wait for the next round.
  bool ProcessRecord(Entry& entry, const std::shared_ptr<QNMediaInfoClient>& client);
  // Stores the records; false when the thread must end (at once when
  // skipClosing is set).
  bool StoreBatch(const std::vector<Entry>& batch, bool& skipClosing);
  static void BindRecord(QNSqlStatement& statement, const QNResourceMetadata& record);
  void WaitForWork() EXCLUDES(mutex_);

  const std::shared_ptr<QNDatabaseService> db_;
  const Options options_;
  QNThread thread_;

  QNMutex mutex_;
  QNCondVar condition_;
  bool wake_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  // The helper client of the running thread, for Stop to wake its exchange.
  std::shared_ptr<QNMediaInfoClient> client_ GUARDED_BY(mutex_);
  std::atomic<bool> stop_{false};

  // Failed exchanges per row, only touched by the metadata thread.
  std::map<int64_t, int> failedExchanges_;
};
