#pragma once
// Log sink on the NAS firmware's logger command: each piece runs
// `kvlogger -s S -p P -f F <piece>` (found through PATH) and waits for it.
// No shell takes part, so the piece arrives as one unchanged argument.
// A missing or failing command is ignored: logging never fails its caller.

#include "common/qn_log.h"

class QNLog2Kvlogger : public QNLog {
 public:
  QNLog2Kvlogger();
  ~QNLog2Kvlogger() override;

  void DoLog(const std::string& piece) override;

 private:
  int s_ = 1;
  int p_ = 1;
  int f_ = 1;
};
