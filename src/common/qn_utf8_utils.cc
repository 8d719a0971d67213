#include "common/qn_utf8_utils.h"

#include <utf8.h>

#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

constexpr unsigned char kHighBit = 0x80;

// Where the text stops being valid UTF-8 (its end when it is valid). The
// daemon's JSON is almost all ASCII, so ASCII is skipped eight bytes at a
// time and UTF8-CPP only looks at the runs of other bytes. A run can be judged
// on its own: every byte of a multi-byte sequence has the high bit set, so an
// ASCII byte always ends a sequence, valid or not.
std::string::const_iterator FirstInvalid(const std::string& text) {
  const char* const begin = text.data();
  const size_t size = text.size();
  size_t at = 0;
  while (at < size) {
    while (at + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, begin + at, sizeof(word));
      if ((word & 0x8080808080808080ULL) != 0) break;
      at += 8;
    }
    while (at < size && (static_cast<unsigned char>(begin[at]) & kHighBit) == 0) ++at;
    size_t runEnd = at;
    while (runEnd < size && (static_cast<unsigned char>(begin[runEnd]) & kHighBit) != 0) ++runEnd;
    const char* invalid = utf8::find_invalid(begin + at, begin + runEnd);
    if (invalid != begin + runEnd) return text.begin() + (invalid - begin);
    at = runEnd;
  }
  return text.end();
}

}  // namespace

std::string convert_to_utf8(std::string text) {
  const auto firstInvalid = FirstInvalid(text);
  if (firstInvalid == text.cend()) return text;
  std::string repaired(text.cbegin(), firstInvalid);
  repaired.reserve(text.size() + 16);
  utf8::replace_invalid(firstInvalid, text.cend(), std::back_inserter(repaired), 0xFFFD);
  return repaired;
}
