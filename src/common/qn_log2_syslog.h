#pragma once
// Log sink on the system log, with the C library's default identity.

#include "common/qn_log.h"

class QNLog2Syslog : public QNLog {
 public:
  explicit QNLog2Syslog(int priority);
  ~QNLog2Syslog() override;

  void DoLog(const std::string& piece) override;

 private:
  int priority_;
};
