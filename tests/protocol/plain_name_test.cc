// The numbered forms that stand in for a taken name: the extension kept, and
// a stem shortened between UTF-8 characters when the form would pass the
// file system's limit on names.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "protocol/qn_plain_name.h"

namespace {

// Checks QNPlainName with two tables, one for the numbered forms of a taken name and one for which
// names count as a component or as a plain name. Repeat builds stems of multi-byte characters with
// an exact byte length, so that a cut falls inside a character. The limit throughout is NAME_MAX,
// 255 bytes on Linux, counted in bytes and not in characters.
std::string Repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(PlainNameTest, NumberedFormsKeepTheExtensionAndFitTheLimit) {
  const std::string twoByte = "\xC3\xA9";           // é
  const std::string threeByte = "\xE2\x82\xAC";     // €
  const std::string fourByte = "\xF0\x9F\x93\xB7";  // camera
  struct Case {
    const char* what;
    std::string name;
    unsigned long n;
    std::string expected;
  };
  // With \".jpeg\" and \" (1)\" taking 5 and 4 bytes, 246 remain for the stem; \" (10)\" leaves
  // 245. For the two-byte case, \"a\" and 122 characters make 245 bytes, and the 246th would split
  // the next character, so it is dropped. Stray 0x80 bytes have no character start to go back to
  // and are cut at 246. In the last case the extension alone has 253 bytes, so the name is cut as
  // a whole to 251.
  const std::vector<Case> cases = {
      {"short name", "photo.jpg", 1, "photo (1).jpg"},
      {"no extension", "notes", 2, "notes (2)"},
      {"hidden name: empty stem", ".notes", 1, " (1).notes"},
      {"temporary name", ".photo.jpg", 3, ".photo (3).jpg"},
      {"just fits", std::string(246, 'a') + ".jpeg", 1, std::string(246, 'a') + " (1).jpeg"},
      {"ASCII stem cut", std::string(250, 'a') + ".jpeg", 1, std::string(246, 'a') + " (1).jpeg"},
      {"two-digit number cuts one more", std::string(250, 'a') + ".jpeg", 10, std::string(245, 'a') + " (10).jpeg"},
      {"cut inside a two-byte character", "a" + Repeat(twoByte, 124) + ".jpeg", 1,
       "a" + Repeat(twoByte, 122) + " (1).jpeg"},
      {"cut inside a three-byte character", "ab" + Repeat(threeByte, 82) + ".jpeg", 1,
       "ab" + Repeat(threeByte, 81) + " (1).jpeg"},
      {"cut inside a four-byte character", "abc" + Repeat(fourByte, 62) + ".jpeg", 1,
       "abc" + Repeat(fourByte, 60) + " (1).jpeg"},
      {"bytes that are no UTF-8 are cut where the size says", std::string(250, '\x80') + ".jpeg", 1,
       std::string(246, '\x80') + " (1).jpeg"},
      {"extension longer than the room: the whole name is the stem", "a." + std::string(252, 'x'), 1,
       "a." + std::string(249, 'x') + " (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string numbered = QNPlainName::Numbered(c.name, c.n);
    EXPECT_EQ(numbered, c.expected);
    EXPECT_LE(numbered.size(), static_cast<std::size_t>(NAME_MAX));
  }
}

TEST(PlainNameTest, DotNamesAreComponentsButNotPlainNames) {
  struct Case {
    std::string name;
    bool component;
    bool valid;
  };
  // The name with a NUL is built with its length, because the plain constructor would stop at the
  // NUL and test \"a\". The last two rows stand on either side of the limit, at 255 and 256 bytes.
  const std::vector<Case> cases = {
      {"photo.jpg", true, true},
      {".hidden", true, true},
      {".", true, false},
      {"..", true, false},
      {"...", true, true},
      {"", false, false},
      {"a/b", false, false},
      {std::string("a\0b", 3), false, false},
      {std::string(NAME_MAX, 'n'), true, true},
      {std::string(NAME_MAX + 1, 'n'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QNPlainName::Component(c.name), c.component);
    EXPECT_EQ(QNPlainName::Valid(c.name), c.valid);
  }
}

}  // namespace
