#pragma once
// The stream buffer behind every log stream: a put area of `size` bytes plus
// one spare byte, handed to the sinks in the order they were added whenever it
// fills up (a piece of size + 1 characters) or is flushed (the rest).
//
// A piece that cannot be handed on (no memory for it, a sink that throws) is
// dropped; the buffer never writes past its end and never throws at its
// writer.
//
// Thread-safety: every operation takes the buffer's recursive mutex, and the
// sinks run under it. WriteLine puts a whole line and its flush under one hold
// of the mutex, so lines of different threads never interleave.

#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "common/qn_log.h"
#include "common/qn_mutex.h"

class QNLogBuffer : public std::streambuf {
 public:
  explicit QNLogBuffer(unsigned size);
  QNLogBuffer(const QNLogBuffer&) = delete;
  QNLogBuffer& operator=(const QNLogBuffer&) = delete;
  ~QNLogBuffer() override;

  void AddLogger(std::shared_ptr<QNLog> logger);

  // Writes the text and flushes, as one unit with respect to other threads.
  void WriteLine(std::string_view line);

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  void DoLogAndFlush() REQUIRES(mutex_);
  void ResetPutArea() REQUIRES(mutex_);

  // Recursive: WriteLine holds it across the stream calls that take it again.
  QNRecursiveMutex mutex_;
  // The put area's pointers of the base class point into buffer_: they too
  // are used only under the mutex.
  std::vector<char> buffer_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<QNLog>> loggers_ GUARDED_BY(mutex_);
};
