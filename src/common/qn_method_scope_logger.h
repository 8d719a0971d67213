#pragma once
// A scope object that writes a DEBUG line when a method is entered and
// another when it is left by any path, so the log shows the call structure of
// the main sequences. A local object of one thread; not copyable.
//
//   void QNDaemon::Stop() {
//     QN_METHOD_SCOPE();   // [void QNDaemon::Stop()] ENTER ... LEAVE
//
// The message is built whatever the level; only the writing depends on
// qn_log_level reaching DEBUG.

#include <string>

#include "common/qn_logger.h"

class QNMethodScopeLogger {
 public:
  QNMethodScopeLogger(const char* function, const char* extra)
      : function_(function != nullptr ? function : ""), extra_(extra != nullptr ? extra : "") {
    QN_LOG_DEBUG(Message() << "] ENTER");
  }
  QNMethodScopeLogger(const QNMethodScopeLogger&) = delete;
  QNMethodScopeLogger& operator=(const QNMethodScopeLogger&) = delete;
  ~QNMethodScopeLogger() { QN_LOG_DEBUG(Message() << "] LEAVE"); }

 private:
  std::string Message() const { return extra_.empty() ? "[" + function_ : "[" + function_ + " (" + extra_ + ")"; }

  std::string function_;
  std::string extra_;
};

// Traces the enclosing function under its pretty name.
#define QN_METHOD_SCOPE() QNMethodScopeLogger qn_method_scope_logger_(__PRETTY_FUNCTION__, "")
