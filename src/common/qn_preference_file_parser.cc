/*
 * Loads a settings file line by line into a key map and a separate folder list, from which later
 * lookups are answered. Each parse empties both first, so they hold the result of the latest call
 * alone, and a file that cannot be opened leaves them empty. Lines are sorted into valid, without
 * a value and malformed; the counts of the last two choose the log level and the result.
 */
#include "common/qn_preference_file_parser.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_preference_keys.h"

namespace {

// The cast is needed because std::isspace is undefined for negative values, which bytes above 127
// become where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trimmed(const std::string& line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && IsSpace(line[begin])) ++begin;
  while (end > begin && IsSpace(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

}  // namespace

bool QNPreferenceFileParser::ParsePreferencesFile(const std::string& path, bool stopOnError) {
  values_.clear();
  folders_.clear();
  std::error_code ec;
  // On Linux a directory can be opened for reading, so it is turned away before the open.
  if (std::filesystem::is_directory(path, ec)) {
    return false;
  }
  std::ifstream in(path);
  if (!in.is_open()) {
    return false;
  }
  unsigned emptyValues = 0;
  unsigned malformed = 0;
  std::string line;
  while (in.good() && std::getline(in, line)) {
    const LineKind kind = ParseLine(line);
    if (kind == LineKind::kValid) {
      continue;
    }
    ++(kind == LineKind::kEmptyValue ? emptyValues : malformed);
    if (stopOnError) {
      break;
    }
  }
  // The normal end of the file sets eofbit and failbit; badbit alone stands for a read error.
  if (in.bad()) {
    QN_LOG_WARN("Cannot read settings file " << QNLogText(path));
    return false;
  }
  // The settings files write empty values themselves ("FirstName=" of a user
  // without one), so only other invalid lines are worth a warning.
  if (malformed > 0) {
    QN_LOG_WARN("Settings file " << QNLogText(path) << ": " << malformed + emptyValues << " invalid line(s) ignored");
  } else if (emptyValues > 0) {
    QN_LOG_DEBUG("Settings file " << QNLogText(path) << ": " << emptyValues << " line(s) without a value ignored");
  }
  return malformed + emptyValues == 0;
}

QNPreferenceFileParser::LineKind QNPreferenceFileParser::ParseLine(const std::string& rawLine) {
  if (rawLine.size() > kMaxLineLength || rawLine.find('\0') != std::string::npos) {
    return LineKind::kMalformed;
  }
  const std::string line = Trimmed(rawLine);
  if (line.empty() || line.front() == '#') {
    return LineKind::kValid;
  }
  const auto equals = line.find('=');
  if (equals == std::string::npos || equals == 0) {
    return LineKind::kMalformed;
  }
  // "Name=" has its '=' at 4 and a size of 5, so it counts as empty and stores nothing: an earlier
  // value of the key stays.
  if (equals + 1 == line.size()) {
    return LineKind::kEmptyValue;
  }
  // Only the ends of the line were trimmed: "a = b" gives the key "a " and the value " b".
  std::string key = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  if (key == QNPreferenceKeys::kRootFolder) {
    folders_.push_back(std::move(value));
  } else {
    values_[std::move(key)] = std::move(value);
  }
  return LineKind::kValid;
}

std::string QNPreferenceFileParser::value(const std::string& key) const { return value(key, ""); }

std::string QNPreferenceFileParser::value(const std::string& key, const std::string& defaultValue) const {
  const auto it = values_.find(key);
  return it == values_.end() ? defaultValue : it->second;
}
