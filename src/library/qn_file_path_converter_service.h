#pragma once
// The path converter: a registered service that the run loop creates and
// leaves disabled, and that the stop sequence stops. It has no worker and
// does no work: it never touches the library or a file; what it does is log.
// Any thread may call it; the enabled flag has its own mutex.

#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread_annotations.h"
#include "library/qn_abstract_listener.h"

class QNDatabaseService;

class QNFilePathConverterService : public QNService, public QNAbstractListener {
 public:
  static inline const std::string kName = "QNFilePathConverterService";

  explicit QNFilePathConverterService(const std::shared_ptr<QNDatabaseService>& db);
  ~QNFilePathConverterService() override;

  bool Initialize();
  void setEnabled(bool enabled);
  bool enabled() const;
  // Wakes the waiters of the converter's condition (there are none).
  void refresh();
  void onEvent(QNEventSource source, unsigned int event) override;
  void Stop();

 private:
  std::shared_ptr<QNDatabaseService> db_;
  // Enabling wakes the waiters with the flag held.
  mutable QNMutex flag_mutex_ ACQUIRED_BEFORE(wake_mutex_);
  bool enabled_ GUARDED_BY(flag_mutex_) = false;
  QNMutex wake_mutex_;
  QNCondVar wake_condition_;
};
