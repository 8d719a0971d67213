#include "protocol/qn_plain_name.h"

#include <climits>
#include <cstddef>

namespace {

// A UTF-8 character is at most four bytes: its first byte and three
// continuation bytes.
constexpr std::size_t kMaxContinuationBytes = 3;

bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The first bytes of text, at most size of them, not ending inside a UTF-8
// character. Bytes that are no UTF-8 are cut where the size says.
std::string Shortened(const std::string& text, std::size_t size) {
  if (text.size() <= size) {
    return text;
  }
  std::size_t cut = size;
  for (std::size_t back = 0; back < kMaxContinuationBytes && cut > 0 && IsContinuationByte(text[cut]); ++back) {
    --cut;
  }
  if (IsContinuationByte(text[cut])) {
    cut = size;
  }
  return text.substr(0, cut);
}

}  // namespace

bool QNPlainName::Component(const std::string& name) {
  return !name.empty() && name.size() <= NAME_MAX && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool QNPlainName::IsDotName(const std::string& name) { return name == "." || name == ".."; }

bool QNPlainName::Valid(const std::string& name) { return Component(name) && !IsDotName(name); }

std::string QNPlainName::Numbered(const std::string& name, unsigned long n) {
  const std::size_t dot = name.rfind('.');
  std::string stem = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::string number = " (" + std::to_string(n) + ")";
  if (number.size() + extension.size() > NAME_MAX) {
    stem = name;
    extension.clear();
  }
  return Shortened(stem, NAME_MAX - number.size() - extension.size()) + number + extension;
}
