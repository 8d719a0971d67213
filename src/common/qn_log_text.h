#pragma once
// A text from outside the program as a log line or a shared-log line quotes
// it: a file or folder name (a local user names files, a peer names uploads
// and folders), a path built from one, a JSON field, a peer's address, or a
// text that a relay, the agent, the cloud or the control port sent. Every
// control character (0x00-0x1F and 0x7F) is written escaped: "\n", "\r",
// "\t", and "\x" with two lower-case hexadecimal digits for the others, so no
// such text can end a line and start one of its own, or hide what follows it
// behind a carriage return or a terminal sequence. Every other byte passes
// unchanged (backslashes and non-ASCII bytes included): a plain text is
// written byte for byte as it is.
//
//   QN_LOG_INFO("Upload of " << QNLogText(name) << " done");
//   line += QNLogText(path).str();
//
// Holds a view of the text, which must outlive the expression. Reentrant.

#include <ostream>
#include <string>
#include <string_view>

class QNLogText {
 public:
  explicit QNLogText(std::string_view text) : text_(text) {}

  // The escaped text.
  std::string str() const;

  friend std::ostream& operator<<(std::ostream& out, const QNLogText& text);

 private:
  std::string_view text_;
};
