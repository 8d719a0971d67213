#include "common/qn_utf8_utils.h"

#include <utf8.h>

#include <iterator>

std::string convert_to_utf8(const std::string& text) {
  std::string repaired;
  repaired.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired), 0xFFFD);
  return repaired;
}
