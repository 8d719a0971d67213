#pragma once
// Reads one settings file of key=value lines into a map, plus the ordered list
// of "RootFolder" values. Lines are trimmed (so CRLF files read like plain
// ones), '#' starts a comment line, the first '=' splits key from value, a
// later line of the same key wins. A short-lived object of one thread.

#include <map>
#include <string>
#include <vector>

class QNPreferenceFileParser {
 public:
  // Longer lines are invalid: a settings line is never near this size.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;

  QNPreferenceFileParser() = default;

  // True when the file was read and every line was valid. Valid lines are
  // stored even when the result is false.
  [[nodiscard]] bool ParsePreferencesFile(const std::string& path, bool stopOnError);

  std::string value(const std::string& key) const;
  std::string value(const std::string& key, const std::string& defaultValue) const;
  std::vector<std::string> folders() const { return folders_; }

 private:
  enum class LineKind { kValid, kEmptyValue, kMalformed };
  LineKind ParseLine(const std::string& line);

  std::map<std::string, std::string> values_;
  std::vector<std::string> folders_;
};
