#include "common/qn_log_text.h"

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends the escape of one control character to out (a string or a stream).
template <typename Out>
void AppendEscaped(Out& out, unsigned char c) {
  switch (c) {
    case '\n':
      out << "\\n";
      return;
    case '\r':
      out << "\\r";
      return;
    case '\t':
      out << "\\t";
      return;
    default: {
      static constexpr char kDigits[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xf], '\0'};
      out << escaped;
    }
  }
}

// Writes the text in runs of plain bytes between the escapes.
template <typename Out>
void WriteEscaped(Out& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsControl(c)) {
      out << text.substr(plain, i - plain);
      AppendEscaped(out, c);
      plain = i + 1;
    }
  }
  out << text.substr(plain);
}

// Lets WriteEscaped append to a string with the stream's operator.
struct StringAppender {
  std::string& text;
  StringAppender& operator<<(std::string_view piece) {
    text.append(piece);
    return *this;
  }
};

}  // namespace

std::string QNLogText::str() const {
  std::string escaped;
  escaped.reserve(text_.size());
  StringAppender appender{escaped};
  WriteEscaped(appender, text_);
  return escaped;
}

std::ostream& operator<<(std::ostream& out, const QNLogText& text) {
  WriteEscaped(out, text.text_);
  return out;
}
