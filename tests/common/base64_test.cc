// The own Base64 codec: RFC 4648 vectors, the estimators' sizes, and what the
// decoder does with text that is not Base64 (it reads the relay agent's
// challenge, which is outside input).
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qn_encoding.h"

namespace {

// Checks the codec through two helpers that size their buffers with the estimators, so each round
// trip tests the estimates as well. The length argument works both ways: it goes in as the
// buffer's capacity and comes back as the number of bytes produced, without the encoder's closing
// NUL. Parameterized cases cover good vectors and malformed text, and the remaining tests pin down
// small buffers and the estimators' arithmetic.
std::string Encode(const std::string& plain) {
  std::vector<char> buffer(EstimateBase64EncodedDataSize(static_cast<unsigned>(plain.size())) + 1, 'X');
  unsigned length = static_cast<unsigned>(buffer.size());
  EXPECT_TRUE(Base64EncodeData(plain.data(), static_cast<unsigned>(plain.size()), buffer.data(), &length));
  EXPECT_EQ(buffer[length], '\0');
  EXPECT_EQ(std::strlen(buffer.data()), length);
  return std::string(buffer.data(), length);
}

struct Decoded {
  bool ok;
  std::string bytes;
};

// Decodes into a buffer of the estimated size with a guard zone behind it, so
// a write past the estimate fails the test.
Decoded Decode(const std::string& text) {
  // The estimate is also the capacity passed in, so a decoder that keeps to it leaves the 16 guard
  // bytes at 0xAB. Empty text gives an estimate of 0 and a buffer of guard bytes alone.
  const unsigned estimate = EstimateBase64DecodedDataSize(static_cast<unsigned>(text.size()));
  std::vector<unsigned char> buffer(estimate + 16, 0xAB);
  unsigned length = estimate;
  const bool ok = Base64DecodeData(text.data(), static_cast<unsigned>(text.size()), buffer.data(), &length);
  EXPECT_LE(length, estimate);
  for (unsigned i = estimate; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], 0xAB) << "write past the estimate at " << i;
  }
  // Built from the returned length even after a failure, which lets the bad-input cases see what
  // was decoded before the stop.
  return {ok, std::string(buffer.begin(), buffer.begin() + length)};
}

struct Vector {
  std::string plain;
  std::string encoded;
};

class OwnBase64 : public testing::TestWithParam<Vector> {};

TEST_P(OwnBase64, EncodesAndDecodesRfc4648Vectors) {
  EXPECT_EQ(Encode(GetParam().plain), GetParam().encoded);
  const Decoded back = Decode(GetParam().encoded);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.bytes, GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, OwnBase64,
                         testing::Values(Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="},
                                         Vector{"foo", "Zm9v"}, Vector{"foob", "Zm9vYg=="}, Vector{"fooba", "Zm9vYmE="},
                                         Vector{"foobar", "Zm9vYmFy"}, Vector{"a", "YQ=="}, Vector{"ab", "YWI="},
                                         Vector{"abc", "YWJj"}));

// The lengths leave remainders of 0, 1 and 2 bytes after division by three, so each form of
// padding occurs. Counting down from 255 puts bytes above 0x7F into even the shortest input, and
// length 256 holds each byte value once.
TEST(OwnBase64Codec, AgreesWithOpenSslOnAllByteValuesAndRoundTrips) {
  for (std::size_t length : {1u, 2u, 3u, 64u, 255u, 256u}) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<unsigned char>(255 - i));
    const std::string text = Encode(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(text, Base64Encode(bytes, false)) << length;
    const Decoded back = Decode(text);
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.bytes, std::string(bytes.begin(), bytes.end()));
  }
}

// A success clears the unused capacity as well: "a" gives four characters, and the other four of
// the eight bytes become zero. A failure reports length 0 and clears the stated capacity, so no
// partial text is left behind.
TEST(OwnBase64Codec, EncoderZeroFillsAndRefusesATooSmallBuffer) {
  char buffer[8];
  std::memset(buffer, 'X', sizeof(buffer));
  unsigned length = 8;
  ASSERT_TRUE(Base64EncodeData("a", 1, buffer, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(buffer, 8), std::string("YQ==\0\0\0\0", 8));

  unsigned tight = 4;  // the text fits, its NUL does not
  std::memset(buffer, 'X', sizeof(buffer));
  EXPECT_FALSE(Base64EncodeData("abc", 3, buffer, &tight));
  EXPECT_EQ(tight, 0u);
  EXPECT_EQ(std::string(buffer, 8), std::string("\0\0\0\0XXXX", 8)) << "nothing beyond the capacity";
}

// A rest of fewer than four characters is dropped without an error, so true does not mean that all
// the text was used. A full group that does not fit is an error, and none of its bytes are
// written.
TEST(OwnBase64Codec, DecoderIgnoresAShortRestAndStopsAtAFullBuffer) {
  EXPECT_EQ(Decode("YWJjYW").bytes, "abc") << "a text of 6 characters decodes only its first group";
  EXPECT_TRUE(Decode("YWJjYW").ok);

  unsigned char out[4] = {};
  unsigned length = 2;  // room for less than one group
  EXPECT_FALSE(Base64DecodeData("YWJj", 4, out, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(out[0], 0);
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
struct BadText {
  const char* name;
  std::string text;
  std::string keptBytes;  // the groups before the bad one
};

class Base64BadInput : public testing::TestWithParam<BadText> {};

TEST_P(Base64BadInput, StopsWithFalseKeepingEarlierGroups) {
  const Decoded result = Decode(GetParam().text);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.bytes, GetParam().keptBytes);
}

// A bad group adds no bytes, even when its first characters are valid: "YW=j" keeps nothing.
// Padding ends the text, so in "YQ==YWJj" the second group fails although it is well formed, and
// "a" stays. The Nul case states its length of 8 because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    OutsideTheAlphabet, Base64BadInput,
    testing::Values(BadText{"Space", "YWJj YWI=", "abc"}, BadText{"Newline", "YWJj\nYWI=", "abc"},
                    BadText{"UrlSafeAlphabet", "YWJj-_8=", "abc"}, BadText{"HighByte", "YW\xffj", ""},
                    BadText{"Nul", std::string("YWJjYW\0j", 8), "abc"}, BadText{"PadInFirstPlace", "=WJj", ""},
                    BadText{"PadInSecondPlace", "Y=Jj", ""}, BadText{"PadThenData", "YW=j", ""},
                    BadText{"TripleEquals", "Y===", ""}, BadText{"GroupAfterPadding", "YQ==YWJj", "a"},
                    BadText{"EqualsMidText", "YWJj=WJj", "abc"}),
    [](const testing::TestParamInfo<BadText>& info) { return info.param.name; });

TEST(Base64Estimates, EncodedSizeLeavesRoomForLineBreaks) {
  // 54 bytes make 18 groups, or 72 characters, and the estimate adds 2 to reach 74. One byte more
  // starts a 19th group: 76 + 2 = 78. Short inputs get no extra room, as 4 bytes give exactly 8.
  const struct { unsigned n, expected; } cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 8}, {54, 74}, {55, 78}, {64, 90}};
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateBase64EncodedDataSize(c.n), c.expected) << c.n;
  }
}

TEST(Base64Estimates, DecodedSizeIsThreePerStartedGroup) {
  // Padding is not looked at, so the estimate is an upper bound: 5 characters start two groups and
  // count as 6 bytes, and 88 characters count as 22 * 3 = 66.
  const struct { unsigned n, expected; } cases[] = {{0, 0}, {1, 3}, {4, 3}, {5, 6}, {88, 66}};
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateBase64DecodedDataSize(c.n), c.expected) << c.n;
  }
}

// Four characters for every three bytes no longer fit in 32 bits, so the encoded size stays at the
// maximum. The decoded size does fit: 2^30 started groups times 3 is 3221225472. Rounding up by
// adding 3 first would wrap round to a tiny size.
TEST(Base64Estimates, HugeSizesSaturateInsteadOfWrapping) {
  EXPECT_EQ(EstimateBase64EncodedDataSize(0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(EstimateBase64DecodedDataSize(0xFFFFFFFFu), 3221225472u);
}

}  // namespace
