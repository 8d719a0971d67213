#pragma once
// A log sink: receives each piece of text that a QNLogBuffer flushes.
// Sinks are called with the buffer's mutex held, one piece at a time, so a
// sink needs no lock of its own as long as only one buffer feeds it.

#include <string>

class QNLog {
 public:
  QNLog() = default;
  QNLog(const QNLog&) = delete;
  QNLog& operator=(const QNLog&) = delete;
  virtual ~QNLog() = default;

  virtual void DoLog(const std::string& piece) = 0;
};
