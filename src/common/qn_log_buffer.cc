#include "common/qn_log_buffer.h"

#include <exception>

QNLogBuffer::QNLogBuffer(unsigned size) : buffer_(size + 1, '\0') { ResetPutArea(); }

QNLogBuffer::~QNLogBuffer() {
  // Pending text is dropped on purpose: a flush here could run sinks whose
  // resources are already gone at exit.
  QNRecursiveLock lock(mutex_);
  loggers_.clear();
}

void QNLogBuffer::AddLogger(std::shared_ptr<QNLog> logger) {
  QNRecursiveLock lock(mutex_);
  loggers_.push_back(std::move(logger));
}

void QNLogBuffer::WriteLine(std::string_view line) {
  QNRecursiveLock lock(mutex_);
  sputn(line.data(), static_cast<std::streamsize>(line.size()));
  pubsync();
}

std::streamsize QNLogBuffer::xsputn(const char* s, std::streamsize n) {
  QNRecursiveLock lock(mutex_);
  return std::streambuf::xsputn(s, n);
}

QNLogBuffer::int_type QNLogBuffer::overflow(int_type c) {
  QNRecursiveLock lock(mutex_);
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    // pptr() stands on the spare byte behind the put area.
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    DoLogAndFlush();
  }
  return traits_type::not_eof(c);
}

int QNLogBuffer::sync() {
  QNRecursiveLock lock(mutex_);
  DoLogAndFlush();
  return 0;
}

void QNLogBuffer::DoLogAndFlush() {
  const char* begin = pbase();
  const char* end = pptr();
  // First, whatever fails below: the next write must start inside the
  // buffer again, never past its end.
  ResetPutArea();
  std::string piece;
  try {
    piece.assign(begin, end);
  } catch (const std::exception&) {
    // No memory for the piece: it is dropped.
    return;
  }
  for (const auto& logger : loggers_) {
    try {
      logger->DoLog(piece);
    } catch (const std::exception&) {
      // A sink that fails loses this piece; the others still get it.
    }
  }
}

void QNLogBuffer::ResetPutArea() { setp(buffer_.data(), buffer_.data() + buffer_.size() - 1); }
