// Digest and encoding vectors come from independent sources: RFC 4648 (Base64),
// RFC 1321 (MD5), RFC 2202 (HMAC-SHA1), and `openssl dgst` / `openssl base64`
// run by hand for the binary cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qn_encoding.h"

namespace {

// Holds the digest, Base64, URL, hex and byte-order helpers to fixed expected values, so a change
// in their output shows up here. Digests are raw bytes, which the tests turn into upper-case hex
// for comparison or pass on to Base64. Texts with embedded NUL bytes are built with an explicit
// length, since a plain literal would be cut at the first NUL.
std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Hex(const std::vector<unsigned char>& bytes) { return to_hex_string(bytes); }

struct Base64Case {
  std::string plain;
  std::string encoded;
};

class OpenSslBase64 : public testing::TestWithParam<Base64Case> {};

TEST_P(OpenSslBase64, MatchesRfc4648WithoutLineBreaks) {
  EXPECT_EQ(Base64Encode(Bytes(GetParam().plain), false), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, OpenSslBase64,
                         testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                                         Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                                         Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"}));

// A line holds 64 characters, which is 48 input bytes. 100 bytes therefore fill two lines and
// leave 4 bytes for "eHh4eA==", and with breaks on, that short last line ends in a newline too.
TEST(OpenSslBase64Layout, LineBreaksFollowOpenSslAndNoneWithoutThem) {
  const auto data = Bytes(std::string(100, 'x'));
  // openssl base64 of 100 'x' bytes.
  const std::string line = "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4";
  EXPECT_EQ(Base64Encode(data, true), line + "\n" + line + "\n" + "eHh4eA==\n");
  EXPECT_EQ(Base64Encode(data, false), line + line + "eHh4eA==");
}

TEST(OpenSslBase64Layout, AllByteValuesSurviveWithoutNewlines) {
  std::vector<unsigned char> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
  const std::string text = Base64Encode(all, false);
  // 256 bytes are 85 full groups and one byte over, so 86 groups of 4 characters make 344. The
  // single last byte, 0xFF, becomes "/w==".
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
}

TEST(Md5, MatchesRfc1321AndOpensslDgst) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {std::string("a\0b", 3), "70350F6027BCE3713F6B76473084309B"},  // bytes after a NUL count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Md5(c.input)), c.hex) << c.input;
  }
}

// The Base64 is taken over the 16 raw digest bytes, giving 6 groups or 24 characters. Encoding the
// 32-digit hex text instead would give 44, and line breaks would add a newline at the end.
TEST(Md5, PasswordDigestIsTwentyFourBase64Characters) {
  // The account's password digest: Base64 of the MD5 of the password.
  EXPECT_EQ(Base64Encode(Md5("abc"), false), "kAFQmDzST7DWlj99KOF/cg==");
}

// The 80-byte key exceeds SHA-1's 64-byte block and so takes the path that hashes the key first.
// An empty message with an empty key is valid input and still has a digest.
TEST(HmacSha1, MatchesRfc2202AndOpensslDgst) {
  const struct {
    std::string message;
    std::string key;
    const char* hex;
  } cases[] = {
      {"Hi There", std::string(20, '\x0b'), "B617318655057264E28BC0B6FB378C8EF146BE00"},
      {"what do ya want for nothing?", "Jefe", "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79"},
      {std::string(50, '\xdd'), std::string(20, '\xaa'), "125D7342B9AC11CD91A39AF48AA17B4F63F175D3"},
      // Key longer than the block: hashed first.
      {"Test Using Larger Than Block-Size Key - Hash Key First", std::string(80, '\xaa'),
       "AA4AE5E15272D00E95705637CE8A3B55ED402112"},
      {"", "", "FBDB1D1B18AA6C08324B7D64B71FB76370690E1D"},
      // NUL bytes inside message and key are data (openssl dgst -mac HMAC -macopt hexkey:6b00790a).
      {std::string("msg\0with nul", 12), std::string("k\0y\n", 4), "4E9B1B2393673C26EA0E2745D535708F831EBFB1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(HmacSHA1(c.message, c.key)), c.hex) << c.message;
  }
}

// Both parameters take strings, so swapped arguments would compile and quietly give another
// digest.
TEST(HmacSha1, MessageComesFirstAndKeySecond) {
  EXPECT_NE(HmacSHA1("Jefe", "what do ya want for nothing?"), HmacSHA1("what do ya want for nothing?", "Jefe"));
}

// A space becomes %20 and not the plus sign of form encoding, while a literal plus becomes %2B.
// The byte 0xE9 must give just two digits, which a sign-extended char would not.
TEST(UrlEncode, KeepsUnreservedAndPercentEncodesTheRest) {
  EXPECT_EQ(UrlEncode("a b&c=d"), "a%20b%26c%3Dd");
  EXPECT_EQ(UrlEncode("\xe9"), "%E9");
  EXPECT_EQ(UrlEncode("-_.~AZaz09"), "-_.~AZaz09");
  EXPECT_EQ(UrlEncode(std::string("\0+/%", 4)), "%00%2B%2F%25");
  EXPECT_EQ(UrlEncode(""), "");
}

TEST(HexText, UpperCaseTwoDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(to_hex_string({0x00, 0x0F, 0xA5, 0xFF}), "000FA5FF");
  EXPECT_EQ(to_hex_string({}), "");
}

// The most significant byte comes first whatever the machine's own order, so 0x11223344 starts
// with 0x11.
TEST(ByteOrder, BigEndianIntegersRoundTrip) {
  unsigned char out[4];
  intToByteArray(0x11223344u, out);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[3], 0x44);
  EXPECT_EQ(intFromByteArray(out), 0x11223344u);

  char signedOut[4];
  intToByteArray(0xFFFFFFFEu, signedOut);
  EXPECT_EQ(intFromByteArray(signedOut), 0xFFFFFFFEu) << "bytes above 0x7F must not sign-extend";

  char shortOut[2];
  shortToByteArray(0xABCD, shortOut);
  // Plain char may be signed, and 0xAB would then compare as a negative number without the cast.
  EXPECT_EQ(static_cast<unsigned char>(shortOut[0]), 0xAB);
  EXPECT_EQ(static_cast<unsigned char>(shortOut[1]), 0xCD);

  // Swapping reverses all eight bytes, so doing it twice returns the original value.
  EXPECT_EQ(swap64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(swap64(swap64(0xDEADBEEFCAFEF00Dull)), 0xDEADBEEFCAFEF00Dull);
}

}  // namespace
