#pragma once
// Log sink on standard error.

#include "common/qn_log.h"

class QNLog2Console : public QNLog {
 public:
  QNLog2Console();
  ~QNLog2Console() override;

  void DoLog(const std::string& piece) override;
};
