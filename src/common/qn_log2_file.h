#pragma once
// Log sink on a file that is rotated by size: before a piece would push the
// file past its maximum, the old files 0<name>..4<name> move up by one
// (5<name>, the oldest, is overwritten) and the live file becomes 0<name>.
// When the file cannot be opened the sink writes to standard error and never
// rotates. The file is made 0640 (and a wider one found on opening, or an
// older log beside it, narrowed to that), since DEBUG lines carry request
// bodies and signatures. Called only under its buffer's mutex.

#include <cstdio>
#include <string>

#include "common/qn_log.h"

class QNLog2FILE : public QNLog {
 public:
  QNLog2FILE(std::string path, long maxSize);
  ~QNLog2FILE() override;

  void DoLog(const std::string& piece) override;

 private:
  // Number of the oldest log kept beside the live file.
  static constexpr unsigned kOldestRotated = 5;

  void OpenForAppend();
  void rotate_log();
  // <folder>/<number><base name> of the path.
  std::string RotatedPath(unsigned number) const;
  bool OnStandardError() const { return stream_ == stderr; }

  FILE* stream_ = stderr;
  std::string path_;
  long max_size_;
};
