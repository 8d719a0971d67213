/*
 * Formats each log line in a private string stream, without holding the buffer's mutex, then hands
 * it over in one write. QNWriteLogLine adds the prefix and the time from CurrentTime, then calls
 * QNWriteLogText. The line format is a plain global read without a lock, so set it before other
 * threads log.
 */
#include "common/qn_logger.h"

#include <pthread.h>

#include <cstdio>
#include <ctime>

std::atomic<int> qn_log_level{kQNLogDebug};
QNLogLineFormat qn_log_line_format;

// The base class is initialised before the member, so buffer.get() runs before the pointer is
// moved from.
QNLogStream::QNLogStream(std::shared_ptr<QNLogBuffer> buffer)
    : std::ostream(buffer.get()), buffer_(std::move(buffer)) {}

std::shared_ptr<QNLogStream> QNMakeLogStream(unsigned bufferSize) {
  return std::make_shared<QNLogStream>(std::make_shared<QNLogBuffer>(bufferSize));
}

std::shared_ptr<std::ostream> qnloggeros = QNMakeLogStream();
std::shared_ptr<std::ostream> qnsharelogger = QNMakeLogStream();

std::string FormatLogTime(const timeval& tv, bool withDate) {
  tm local{};
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  char text[64];
  // Microseconds are cut, not rounded: 999999 gives 999, so no carry into the seconds is needed.
  const long millis = static_cast<long>(tv.tv_usec) / 1000;
  if (withDate) {
    std::snprintf(text, sizeof text, "%04d.%02d.%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, millis);
  }
  return text;
}

std::string CurrentTime() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return FormatLogTime(now, !qn_log_line_format.time_without_date);
}

void QNWriteLogText(std::ostream& stream, std::string_view text) {
  // Only a QNLogStream offers the single locked write; another ostream gets the text and then a
  // flush.
  if (auto* own = dynamic_cast<QNLogStream*>(&stream)) {
    own->buffer().WriteLine(text);
  } else {
    stream << text << std::flush;
  }
}

void QNWriteLogLine(const char* token, const std::string& message) {
  std::ostringstream line;
  line << token << '[';
  if (qn_log_line_format.thread_id_as_pointer) {
    line << reinterpret_cast<const void*>(pthread_self());
  } else {
    line << std::hex << static_cast<unsigned long>(pthread_self()) << std::dec;
  }
  line << "] [" << CurrentTime() << "] " << message << '\n';
  QNWriteLogText(*qnloggeros, line.str());
}

void QNFlushLogs() {
  qnloggeros->flush();
  qnsharelogger->flush();
}
