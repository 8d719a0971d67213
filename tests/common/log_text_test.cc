/*
 * Checks that QNLogText makes control characters visible and leaves other bytes alone. A table of
 * texts goes through both ways of getting the result, as a string and written to a stream, and the
 * two must agree. A last test sends a text that imitates a log line through the real logging macro
 * and counts the lines that arrive.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "support/log_capture.h"

namespace {

struct Case {
  const char* what;
  std::string text;
  std::string logged;
};

const std::vector<Case>& Cases() {
  // Line feed, carriage return and tab get their short escapes, other control characters \x and
  // two digits, so 0x1b becomes \x1b. A backslash is not doubled: a typed \n and a real line feed
  // look the same in the log.
  static const std::vector<Case> cases = {
      {"plain name", "IMG_0001.JPG", "IMG_0001.JPG"},
      {"empty", "", ""},
      {"quotes, ampersand, backslash and blanks stay", "a \"b\" & c\\n 'd'", "a \"b\" & c\\n 'd'"},
      {"UTF-8 stays byte for byte", "F\xc3\xb6to \xe2\x82\xac.jpg", "F\xc3\xb6to \xe2\x82\xac.jpg"},
      {"bytes that are not UTF-8 stay", std::string("\xff\xfe\x80", 3), std::string("\xff\xfe\x80", 3)},
      {"line feed", "a\nSHARE_LOG:[x]", "a\\nSHARE_LOG:[x]"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"NUL inside and at the ends", std::string("\0a\0b\0", 5), "\\x00a\\x00b\\x00"},
      {"escape sequence of a terminal", "\x1b[2Jhidden", "\\x1b[2Jhidden"},
      {"DEL and the last control character", "\x7f\x1f", "\\x7f\\x1f"},
      {"every control character", std::string("\x01\x02\x07\x08\x0b\x0c\x0e"), "\\x01\\x02\\x07\\x08\\x0b\\x0c\\x0e"},
  };
  return cases;
}

TEST(LogText, EscapesControlCharactersAndKeepsEveryOtherByte) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QNLogText(c.text).str(), c.logged);
    std::ostringstream stream;
    stream << "<" << QNLogText(c.text) << ">";
    EXPECT_EQ(stream.str(), "<" + c.logged + ">");
  }
}

TEST(LogText, QuotedTextCannotStartALineOfItsOwn) {
  qn_test::LogCapture capture;
  static constexpr char kName[] = "x\nERROR:[1] [2026.01.01 00:00:00.000] forged\r\0tail";
  // The length comes from the array, less its closing NUL, so the NUL before "tail" stays part of
  // the name.
  const std::string name(kName, sizeof(kName) - 1);
  QN_LOG_INFO("Upload of \"" << QNLogText(name) << "\" done");
  const auto lines = capture.Lines();
  // A line feed passed on as it is would have split the message in two.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("INFO: [", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"x\\nERROR:[1] [2026.01.01 00:00:00.000] forged\\r\\x00tail\" done"), std::string::npos)
      << lines[0];
}

}  // namespace
