// Declared picture sizes read before decoding, so that a small file that
// declares a huge picture is never decoded.

#include <gtest/gtest.h>

#include <string>

#include "helpers/picture_fixtures.h"
#include "helpers/qn_picture_size.h"
#include "support/log_capture.h"

namespace qn_helpers_test {
namespace {

// Checks that a picture's pixel size can be taken from its header bytes alone. Each table row
// pairs a format and some bytes, either encoded by a fixture or written out by hand, with the size
// to expect, and the parameterised test passes them through QNPictureSize::FromBytes to
// QNPictureSize::Declared. The last test gives the same kind of reader to
// QNPictureSize::Acceptable, which turns a declared size into a yes or no and a log line.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct SizeCase {
  const char* name;
  QNPictureFormat format;
  std::string bytes;
  bool found;
  uint64_t width, height;
};

class PictureSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PictureSizeTest, DeclaredSizeIsRead) {
  const SizeCase& c = GetParam();
  const auto size = QNPictureSize::Declared(
      c.format, QNPictureSize::FromBytes(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
  ASSERT_EQ(size.has_value(), c.found);
  // Rows that expect no size stop here: their 0 by 0 is a filler, and reading through an empty
  // optional would be undefined.
  if (!c.found) return;
  EXPECT_EQ(size->width, c.width);
  EXPECT_EQ(size->height, c.height);
}

std::string RealJpegWithExif() { return WithExifOrientation(EncodeJpeg(QuadrantPicture(321, 123).get()), 6); }

// A JPEG frame header after stray bytes and an APP segment, as libjpeg
// still reads it.
std::string JpegWithStrayBytes() {
  // The repeated pair 0xB3 0xB0 is 46000 in big-endian order, the width and height that the
  // JpegStrayBytes row expects.
  return Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x11, 0x22, 0x00, 0x13, 0xFF, 0xFF,
                0xC2, 0x00, 0x0B, 0x08, 0xB3, 0xB0, 0xB3, 0xB0, 0x01, 0x01, 0x11, 0x00});
}

// Some rows test how numbers are stored. In BmpTopDown, F0 D8 FF FF is -10000 as a little-endian
// signed value, and the size must come out as 10000. In WbmpMultiByte, 82 80 00 carries seven bits
// a byte, so 2 * 128 * 128 gives 32768.
INSTANTIATE_TEST_SUITE_P(
    Formats, PictureSizeTest,
    ::testing::Values(
        SizeCase{"Jpeg", QNPictureFormat::kJpeg, RealJpegWithExif(), true, 321, 123},
        SizeCase{"JpegStrayBytes", QNPictureFormat::kJpeg, JpegWithStrayBytes(), true, 46000, 46000},
        SizeCase{"JpegWithoutFrame", QNPictureFormat::kJpeg, Bytes({0xFF, 0xD8, 0xFF, 0xDA, 0, 2}), false, 0, 0},
        SizeCase{"NotJpeg", QNPictureFormat::kJpeg, "GIF89a", false, 0, 0},
        SizeCase{"Png", QNPictureFormat::kPng, PngHeaderOnly(70000, 3), true, 70000, 3},
        SizeCase{"Gif", QNPictureFormat::kGif, EncodeGif(QuadrantPicture(77, 55).get()), true, 77, 55},
        SizeCase{"BmpTopDown", QNPictureFormat::kBmp,
                 "BM" + std::string(12, '\0') + Bytes({40, 0, 0, 0, 0x10, 0x27, 0, 0, 0xF0, 0xD8, 0xFF, 0xFF}), true,
                 10000, 10000},
        SizeCase{"BmpCoreHeader", QNPictureFormat::kBmp,
                 "BM" + std::string(12, '\0') + Bytes({12, 0, 0, 0, 0x20, 0x00, 0x10, 0x00, 1, 0, 24, 0}), true, 32,
                 16},
        SizeCase{"WbmpMultiByte", QNPictureFormat::kWbmp, Bytes({0, 0x80, 0x00, 0x82, 0x80, 0x00, 0x03}), true, 32768,
                 3},
        SizeCase{"WbmpOtherType", QNPictureFormat::kWbmp, Bytes({1, 0, 5, 5}), false, 0, 0},
        SizeCase{"Gd2", QNPictureFormat::kGd2, std::string("gd2\0", 4) + Bytes({0, 2, 0xFF, 0xFF, 0xFF, 0xFF}), true,
                 65535, 65535}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit itself is allowed: 10000x10000 is exactly 100,000,000 pixels and passes, while one
// more column makes 100,010,000 and is refused.
TEST(PictureSize, PicturesAboveOneHundredMegapixelsAreRefused) {
  const std::string huge = PngHeaderOnly(10001, 10000);
  const std::string limit = PngHeaderOnly(10000, 10000);
  // The reader is built on a pointer into the string, so callers pass named strings that live
  // until the test ends.
  auto read = [](const std::string& bytes) {
    return QNPictureSize::FromBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  };
  qn_test::LogCapture log;
  EXPECT_TRUE(QNPictureSize::Acceptable(QNPictureFormat::kPng, read(limit), "\"limit.png\""));
  EXPECT_FALSE(QNPictureSize::Acceptable(QNPictureFormat::kPng, read(huge), "\"huge.png\""));
  EXPECT_TRUE(log.Contains("\"huge.png\" declares a PNG picture of 10001x10000 pixels")) << log.Text();
  // Data of another format is left to its decoder, which refuses it.
  EXPECT_TRUE(QNPictureSize::Acceptable(QNPictureFormat::kJpeg, read(huge), "\"huge.png\""));
}

}  // namespace
}  // namespace qn_helpers_test
