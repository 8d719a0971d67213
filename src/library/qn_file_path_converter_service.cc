/*
 * Keeps an enabled flag and a condition to signal; enabling the service and database events both
 * end in refresh, while the remaining calls only log or read the flag.
 */
#include "library/qn_file_path_converter_service.h"

#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"

QNFilePathConverterService::QNFilePathConverterService(const std::shared_ptr<QNDatabaseService>& db) : db_(db) {}

QNFilePathConverterService::~QNFilePathConverterService() = default;

bool QNFilePathConverterService::Initialize() {
  QN_METHOD_SCOPE();
  QN_LOG_INFO("FilePathConverterService initializing.");
  return true;
}

void QNFilePathConverterService::setEnabled(bool enabled) {
  QNMutexLock lock(flag_mutex_);
  // Setting the same value again signals nothing; only the change from false to true reaches
  // refresh.
  if (enabled_ == enabled) {
    return;
  }
  enabled_ = enabled;
  if (enabled_) {
    // Runs with flag_mutex_ held and takes wake_mutex_ inside it, so refresh must never take
    // flag_mutex_ itself.
    refresh();
  }
}

bool QNFilePathConverterService::enabled() const {
  QNMutexLock lock(flag_mutex_);
  return enabled_;
}

void QNFilePathConverterService::refresh() {
  QN_METHOD_SCOPE();
  QNMutexLock lock(wake_mutex_);
  wake_condition_.SignalAll();
}

void QNFilePathConverterService::onEvent(QNEventSource source, unsigned int /*event*/) {
  if (source == kQNEventSourceDatabase) {
    refresh();
  }
}

void QNFilePathConverterService::Stop() {
  QN_METHOD_SCOPE();
  QN_LOG_ERROR("FilePathConverter service thread not running.");
}
