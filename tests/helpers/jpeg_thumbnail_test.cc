// JPEG thumbnails made from a picture decoded at a fraction of its size:
// the same size, orientation and (near enough) the same pixels as the
// thumbnail made from the picture decoded whole, around every scale step;
// and the decoder itself at full size gives libgd's own picture.

#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/picture_fixtures.h"
#include "helpers/qn_jpeg_decoder.h"
#include "helpers/qn_thumbnail_geometry.h"
#include "helpers/qn_thumbnail_provider.h"
#include "library/qn_thumbnail_data.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qn_helpers_test {
namespace {

namespace fs = std::filesystem;

// Quadrants that show where each corner went, and gradients across the
// whole picture, so that a thumbnail taken from a slightly different part
// of the picture differs measurably.
Image GradientQuadrants(int width, int height) {
  Image image(gdImageCreateTrueColor(width, height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      const int red = static_cast<int>(int64_t{x} * 255 / width);
      const int green = static_cast<int>(int64_t{y} * 255 / height);
      const int blue = right ? (bottom ? 230 : 150) : (bottom ? 70 : 0);
      image->tpixels[y][x] = gdTrueColor(red, green, blue);
    }
  }
  return image;
}

std::string Bytes(const QNThumbnailData& data) {
  return std::string(reinterpret_cast<const char*>(data.image.get()), static_cast<size_t>(data.imageSize));
}

// Mean absolute difference per channel, 0 to 255.
double MeanDifference(gdImagePtr a, gdImagePtr b) {
  double sum = 0;
  for (int y = 0; y < gdImageSY(a); ++y) {
    for (int x = 0; x < gdImageSX(a); ++x) {
      const Rgb p = ColourAt(a, x, y);
      const Rgb q = ColourAt(b, x, y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
    }
  }
  return sum / (3.0 * gdImageSX(a) * gdImageSY(a));
}

struct ThumbnailSize {
  uint32_t width, height;
  bool fullScreen;
};
constexpr ThumbnailSize kThumbnailSizes[] = {{190, 190, false}, {480, 800, true}};

struct ScaledCase {
  const char* name;
  int width, height;
  uint16_t orientation;
};

class ScaledJpegTest : public ::testing::TestWithParam<ScaledCase> {};

// The reference is the thumbnail made the way it always was: the picture
// decoded whole by libgd, then scaled, cropped and turned.
TEST_P(ScaledJpegTest, ThumbnailMatchesTheOneFromTheWholePicture) {
  const ScaledCase& c = GetParam();
  qn_test::TempDir dir;
  const std::string jpeg = EncodeJpeg(GradientQuadrants(c.width, c.height).get());
  const fs::path path = dir / "photo.jpg";
  qn_test::WriteFile(path, WithExifOrientation(jpeg, c.orientation));
  Image whole(gdImageCreateFromJpegPtr(static_cast<int>(jpeg.size()), const_cast<char*>(jpeg.data())));
  ASSERT_NE(whole, nullptr);

  for (const ThumbnailSize& size : kThumbnailSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    QNThumbnailProvider provider;
    QNThumbnailData reference;
    reference.width = size.width;
    reference.height = size.height;
    reference.fullScreen = size.fullScreen;
    ASSERT_TRUE(provider.ResizeImage(whole.get(), reference, c.orientation));
    Image expected = DecodePng(Bytes(reference));

    QNThumbnailData data = reference;
    data.image.reset();
    data.imageSize = 0;
    data.path = path.string();
    data.resourceId = 7;
    data.thumbnailFolder = (dir / "thumbs").string();
    data.defaultThumbnailFolder = (dir / "defaults").string();
    ASSERT_TRUE(provider.GetThumbnailFor(data));
    EXPECT_TRUE(data.cacheable);
    Image made = DecodePng(Bytes(data));
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(gdImageSX(made.get()), gdImageSX(expected.get()));
    ASSERT_EQ(gdImageSY(made.get()), gdImageSY(expected.get()));
    EXPECT_LE(MeanDifference(made.get(), expected.get()), 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, ScaledJpegTest,
                         ::testing::Values(
                             // Every orientation, on pictures that both thumbnails shrink.
                             ScaledCase{"Upright", 1700, 1275, 1}, ScaledCase{"Mirrored", 1700, 1275, 2},
                             ScaledCase{"HalfTurn", 1700, 1275, 3}, ScaledCase{"MirroredTopToBottom", 1700, 1275, 4},
                             ScaledCase{"Transposed", 1700, 1275, 5}, ScaledCase{"QuarterTurnClockwise", 1700, 1275, 6},
                             ScaledCase{"Transversed", 1700, 1275, 7},
                             ScaledCase{"QuarterTurnCounterClockwise", 1700, 1275, 8},
                             ScaledCase{"OutOfRange", 1700, 1275, 9}, ScaledCase{"Portrait", 1275, 1700, 1},
                             ScaledCase{"PortraitTurned", 1275, 1700, 6}, ScaledCase{"Panorama", 3201, 1000, 1},
                             ScaledCase{"PanoramaBelowStep", 3199, 1000, 8}, ScaledCase{"TallPanorama", 1000, 3201, 3},
                             // Just above and just below each step of the crop (the shorter side
                             // against 2, 4 and 8 times 190) and of the full-screen picture (the
                             // longer side against 2 times 800).
                             ScaledCase{"CropEighth", 1521, 1520, 1}, ScaledCase{"CropBelowEighth", 1520, 1519, 1},
                             ScaledCase{"CropQuarter", 761, 760, 6}, ScaledCase{"CropBelowQuarter", 760, 759, 1},
                             ScaledCase{"CropHalf", 381, 380, 1}, ScaledCase{"CropBelowHalf", 380, 379, 3},
                             ScaledCase{"FullScreenHalf", 1600, 1200, 1},
                             ScaledCase{"FullScreenBelowHalf", 1599, 1199, 1}, ScaledCase{"OddSides", 1333, 1001, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DenominatorCase {
  int width, height;
  ThumbnailSize size;
  int expected;
};

TEST(ThumbnailGeometry, ScaleIsTheSmallestThatLeavesEveryThumbnailPixelASourcePixel) {
  const DenominatorCase cases[] = {
      {1521, 1520, {190, 190, false}, 8},
      {1520, 1519, {190, 190, false}, 4},
      {760, 760, {190, 190, false}, 4},
      {759, 1000, {190, 190, false}, 2},
      {379, 380, {190, 190, false}, 1},
      {100, 50, {190, 190, false}, 1},
      {6400, 4800, {480, 800, true}, 8},
      {6399, 4800, {480, 800, true}, 4},
      {1600, 1200, {480, 800, true}, 2},
      {1599, 1199, {480, 800, true}, 1},
      {100, 50, {480, 800, true}, 1},
      {8000, 6000, {190, 190, false}, 8},
      // The crop of a tall request reaches past the picture's top and
      // bottom: its height counts, not the picture's.
      {3000, 4000, {480, 800, false}, 4},
      // No thumbnail can be made: decode whole, as before.
      {10000, 1, {190, 190, true}, 1},
  };
  for (const DenominatorCase& c : cases) {
    EXPECT_EQ(QNThumbnailGeometry::ScaleDenominator(c.width, c.height, c.size.width, c.size.height, c.size.fullScreen),
              c.expected)
        << c.width << "x" << c.height << " for " << c.size.width << "x" << c.size.height;
  }
}

// A JPEG written by libjpeg from rows of the given colour space, for the
// kinds libgd cannot write (grey, CMYK with Adobe's marker).
std::string EncodeWithLibjpeg(int width, int height, J_COLOR_SPACE space, int components) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(width * components));
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < components; ++k) {
        row[static_cast<size_t>(x * components + k)] =
            static_cast<JSAMPLE>((x * (k + 1) * 7 + static_cast<int>(info.next_scanline) * (3 - k % 3) * 5) & 0xFF);
      }
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

std::string Progressive(gdImagePtr image) {
  gdImageInterlace(image, 1);
  return EncodeJpeg(image);
}

struct FullSizeCase {
  const char* name;
  std::string (*make)();
};

class JpegDecoderTest : public ::testing::TestWithParam<FullSizeCase> {};

TEST_P(JpegDecoderTest, AtFullSizeTheDecoderGivesLibgdsPicture) {
  qn_test::TempDir dir;
  const std::string jpeg = GetParam().make();
  qn_test::WriteFile(dir / "p.jpg", jpeg);
  Image expected(gdImageCreateFromJpegPtr(static_cast<int>(jpeg.size()), const_cast<char*>(jpeg.data())));
  ASSERT_NE(expected, nullptr);

  FILE* file = std::fopen((dir / "p.jpg").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  QNJpegDecoder::Picture picture = QNJpegDecoder::Decode(file, [](int, int) { return 1; });
  std::fclose(file);
  ASSERT_NE(picture.image, nullptr);
  ASSERT_EQ(gdImageSX(picture.image.get()), gdImageSX(expected.get()));
  ASSERT_EQ(gdImageSY(picture.image.get()), gdImageSY(expected.get()));
  EXPECT_EQ(picture.fullWidth, gdImageSX(expected.get()));
  EXPECT_EQ(picture.fullHeight, gdImageSY(expected.get()));
  for (int y = 0; y < gdImageSY(expected.get()); ++y) {
    for (int x = 0; x < gdImageSX(expected.get()); ++x) {
      ASSERT_EQ(gdImageGetTrueColorPixel(picture.image.get(), x, y), gdImageGetTrueColorPixel(expected.get(), x, y))
          << "at " << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JpegDecoderTest,
    ::testing::Values(FullSizeCase{"Colour", [] { return EncodeJpeg(GradientQuadrants(203, 101).get()); }},
                      FullSizeCase{"Progressive", [] { return Progressive(GradientQuadrants(203, 101).get()); }},
                      FullSizeCase{"Grey", [] { return EncodeWithLibjpeg(97, 61, JCS_GRAYSCALE, 1); }},
                      FullSizeCase{"AdobeCmyk", [] { return EncodeWithLibjpeg(97, 61, JCS_CMYK, 4); }},
                      // Cut in the middle: libjpeg fills the rest in, and a
                      // cut photo still gets a thumbnail.
                      FullSizeCase{"Cut",
                                   [] {
                                     const std::string whole = EncodeJpeg(GradientQuadrants(203, 101).get());
                                     return whole.substr(0, whole.size() / 2);
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDecoder, WhatIsNoJpegGivesNoPictureAndItsReason) {
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "p.jpg", EncodePng(SolidPicture(8, 8, kTopLeft).get()));
  FILE* file = std::fopen((dir / "p.jpg").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  qn_test::LogCapture log;
  QNJpegDecoder::Picture picture = QNJpegDecoder::Decode(file, [](int, int) { return 8; });
  std::fclose(file);
  EXPECT_EQ(picture.image, nullptr);
  EXPECT_TRUE(log.Contains("libjpeg: Not a JPEG file")) << log.Text();
}

}  // namespace
}  // namespace qn_helpers_test
