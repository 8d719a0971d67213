#pragma once
// The process-wide log stream and the log-site macros.
//
// Every thread logs through `qnloggeros`. A log site tests `qn_log_level`
// first, so a suppressed line costs one comparison and formats nothing; an
// enabled line is formatted whole ("DEBUG:[tid] [time] text\n") and handed to
// the stream's buffer in one locked write, so lines never interleave.
//
// The streams are set up by each program's start-up before its first thread
// and are not replaced afterwards; until then they log nowhere.

#include <sys/time.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/qn_log_buffer.h"

// 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG; a negative level logs nothing.
extern std::atomic<int> qn_log_level;
extern std::shared_ptr<std::ostream> qnloggeros;
extern std::shared_ptr<std::ostream> qnsharelogger;

enum QNLogLevel { kQNLogError = 0, kQNLogWarn = 1, kQNLogInfo = 2, kQNLogDebug = 3 };

// How the two helper programs differ from the daemon in a line's prefix.
struct QNLogLineFormat {
  bool thread_id_as_pointer = false;  // "0x7f..." instead of plain hex
  bool time_without_date = false;     // HH:MM:SS.mmm only
};
extern QNLogLineFormat qn_log_line_format;

// An ostream that keeps its QNLogBuffer alive.
class QNLogStream : public std::ostream {
 public:
  explicit QNLogStream(std::shared_ptr<QNLogBuffer> buffer);
  QNLogBuffer& buffer() { return *buffer_; }

 private:
  std::shared_ptr<QNLogBuffer> buffer_;
};

// Builds a stream over a new buffer of the given size; the caller adds sinks.
std::shared_ptr<QNLogStream> QNMakeLogStream(unsigned bufferSize = 128);

// Local time of the log lines: "YYYY.MM.DD HH:MM:SS.mmm" (or the time part
// only, per qn_log_line_format).
std::string CurrentTime();
std::string FormatLogTime(const timeval& tv, bool withDate);

// Writes one whole line to a log stream: the stream's buffer takes it in one
// locked write followed by a flush.
void QNWriteLogText(std::ostream& stream, std::string_view text);

// Formats "<token>[<tid>] [<time>] <message>\n" and writes it to qnloggeros.
void QNWriteLogLine(const char* token, const std::string& message);

// Flushes both streams (shutdown path).
void QNFlushLogs();

#define QN_LOG_AT(level, token, expr)               \
  do {                                              \
    if (qn_log_level >= (level)) {                  \
      std::ostringstream qn_log_message_;           \
      qn_log_message_ << expr;                      \
      QNWriteLogLine(token, qn_log_message_.str()); \
    }                                               \
  } while (0)

#define QN_LOG_ERROR(expr) QN_LOG_AT(kQNLogError, "ERROR:", expr)
#define QN_LOG_WARN(expr) QN_LOG_AT(kQNLogWarn, "WARN: ", expr)
#define QN_LOG_INFO(expr) QN_LOG_AT(kQNLogInfo, "INFO: ", expr)
#define QN_LOG_DEBUG(expr) QN_LOG_AT(kQNLogDebug, "DEBUG:", expr)
