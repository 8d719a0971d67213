#pragma once
// The path converter: a registered service that the run loop creates and
// leaves disabled, and that the stop sequence stops. It has no worker and
// does no work: it never touches the library or a file; what it does is log.
// Any thread may call it; the enabled flag has its own mutex.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/qn_service.h"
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
  mutable std::mutex flag_mutex_;
  bool enabled_ = false;  // guarded by flag_mutex_
  std::mutex wake_mutex_;
  std::condition_variable wake_condition_;
};
