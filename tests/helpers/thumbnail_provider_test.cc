// The thumbnail provider in-process: its extension map, the cache file rule,
// scaling and cropping, and the orientation operations on real libgd
// pictures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "helpers/picture_fixtures.h"
#include "helpers/qn_gd_image.h"
#include "helpers/qn_thumbnail_cache.h"
#include "helpers/qn_thumbnail_provider.h"
#include "library/qn_thumbnail_data.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qn_helpers_test {
namespace {

namespace fs = std::filesystem;
using Provider = QNThumbnailProvider;

// Runs the thumbnail provider, its cache and its picture operations on small pictures built in
// memory. A QNThumbnailData record carries the request in (source path, size, mode, folders) and
// the result out (image bytes, their length, whether they may be cached). The provider picks a
// handler by file extension, and the cache stores a finished PNG under a name made from the record
// and the source's modification time. Results are decoded again and judged by their size and by
// the colours at known places, so no reference pictures are needed.
TEST(ThumbnailProvider, ExtensionMapHasEveryTableWithLaterTablesWinning) {
  Provider provider;
  auto count = [&provider](Provider::Handler handler) {
    int n = 0;
    for (const auto& [extension, entry] : provider.extension_map()) n += entry == handler ? 1 : 0;
    return n;
  };
  // The ten counts below add up to exactly 1117, so every entry has one of these handlers. An
  // extension moved from one table to another changes two counts but not the total.
  EXPECT_EQ(provider.extension_map().size(), 1117U);
  EXPECT_EQ(count(&Provider::HandleImgGeneric), 343);
  EXPECT_EQ(count(&Provider::HandleImgJpg), 2);
  EXPECT_EQ(count(&Provider::HandleImgPng), 1);
  EXPECT_EQ(count(&Provider::HandleImgWBMP), 1);
  EXPECT_EQ(count(&Provider::HandleImgBmp), 1);
  EXPECT_EQ(count(&Provider::HandleImgGif), 1);
  EXPECT_EQ(count(&Provider::HandleAudioMp3), 1);
  EXPECT_EQ(count(&Provider::HandleAudioGeneric), 441);
  EXPECT_EQ(count(&Provider::HandleVideoGeneric), 319);
  EXPECT_EQ(count(&Provider::HandleDoc), 7);
}

TEST(ThumbnailProvider, HandlerIsChosenByTheLowerCasedExtension) {
  Provider provider;
  // The last three rows have no handler for different reasons: an extension that is not in the
  // map, a dot that belongs to the folder and not to the file name, and a name that ends in its
  // dot. A name that is nothing but an extension, such as ".png", still counts as having one.
  const std::pair<const char*, Provider::Handler> cases[] = {
      {"/p/Photo.JPG", &Provider::HandleImgJpg},
      {"/p/scan.raw", &Provider::HandleAudioGeneric},
      {"/p/clip.mts", &Provider::HandleVideoGeneric},
      {"/p/x.ivr", &Provider::HandleVideoGeneric},
      {"/p/song.mp3", &Provider::HandleAudioMp3},
      {"/p/report.pdf", &Provider::HandleDoc},
      {"/p/.png", &Provider::HandleImgPng},
      {"/p/img.tiff", &Provider::HandleImgGeneric},
      {"/p.d/archive.tar", nullptr},
      {"/p.jpg/README", nullptr},
      {"/p/name.", nullptr},
  };
  for (const auto& [path, handler] : cases) {
    EXPECT_EQ(provider.HandlerFor(Provider::ExtensionOf(path)), handler) << path;
  }
}

// Fills in the request half of a record and leaves the image for the code under test. The fixed id
// 2748 is 0xabc, so cache files made from these records start with "abc". Two records with equal
// arguments lead to the same cache file for an unchanged source.
QNThumbnailData Record(const fs::path& source, const fs::path& thumbs, const fs::path& defaults, uint32_t width,
                       uint32_t height, bool fullScreen) {
  QNThumbnailData data;
  data.path = source.string();
  data.width = width;
  data.height = height;
  data.fullScreen = fullScreen;
  data.resourceId = 2748;
  data.thumbnailFolder = thumbs.string();
  data.defaultThumbnailFolder = defaults.string();
  return data;
}

TEST(ThumbnailCache, FileNameIsHexIdSizeModeAndHexModificationTime) {
  QNThumbnailData data;
  data.resourceId = 2748;
  data.width = data.height = 190;
  EXPECT_EQ(QNThumbnailCache::CacheFileName(data, 0x4d7c6d00), "abc_190x190_0_4d7c6d00.png");
  // An id that needs more than 32 bits: a prefix built from a narrower integer would lose its
  // leading digits.
  data.resourceId = 0x1FFFFFFFFFFFFF;
  data.width = 480;
  data.height = 800;
  data.fullScreen = true;
  EXPECT_EQ(QNThumbnailCache::CachePrefix(data), "1fffffffffffff_480x800_1");
}

TEST(ThumbnailCache, SaveCreatesTheFolderAndAFileThatIsNoPngIsNotServed) {
  qn_test::TempDir dir;
  const fs::path source = dir / "photo.jpg";
  qn_test::WriteFile(source, "source bytes");
  // None of the three folder levels exists yet, so Save has to make the whole chain before it can
  // write.
  QNThumbnailData data = Record(source, dir / "deep" / "er" / "thumbs", dir / "defaults", 190, 190, false);
  const std::string png = EncodePng(SolidPicture(4, 4, kTopLeft).get());
  // The array deleter is needed because the bytes come from new[]; a plain shared_ptr<unsigned
  // char> would release them with delete, which is undefined.
  data.image = std::shared_ptr<unsigned char>(new unsigned char[png.size()], std::default_delete<unsigned char[]>());
  std::copy(png.begin(), png.end(), data.image.get());
  data.imageSize = static_cast<int64_t>(png.size());
  QNThumbnailCache::Save(data);

  // A fresh record without an image: whatever Read puts in it must come from the file, found again
  // through the same id, size, mode and source time.
  QNThumbnailData again = Record(source, data.thumbnailFolder, dir / "defaults", 190, 190, false);
  ASSERT_TRUE(QNThumbnailCache::Read(again));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.image.get()), again.imageSize), png);

  // Something else wrote a cut file under the cache name.
  struct stat info {};
  // The modification time is part of the cache name, so it is read from the source here to hit the
  // very file that Save wrote. The source must not be rewritten in between, or the damaged file
  // would get another name and Read would not see it.
  ASSERT_EQ(::stat(source.c_str(), &info), 0);
  qn_test::WriteFile(fs::path(data.thumbnailFolder) / QNThumbnailCache::CacheFileName(data, info.st_mtime), "\x89P");
  qn_test::LogCapture log;
  EXPECT_FALSE(QNThumbnailCache::Read(again));
  EXPECT_TRUE(log.Contains("Cannot open saved thumbnail file for \"" + source.string() + "\""));
}

// Sets the process's umask for the test's life, so that what a save makes
// does not depend on the caller's.
class ScopedUmask {
 public:
  // umask() can't be read without being set: it installs the new mask and returns the old one,
  // which is kept for the destructor. The mask belongs to the whole process, so it also affects
  // files that other threads make meanwhile.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Masking with 07777 drops the file type bits, so the result compares directly with a value such
// as 0600. A path that can't be read gives 0, which none of the expected modes equals.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

struct PrivacyCase {
  const char* name;
  bool folderExistsWide;  // left 0755 by an older version
};

class ThumbnailCachePrivacyTest : public ::testing::TestWithParam<PrivacyCase> {};

TEST_P(ThumbnailCachePrivacyTest, CacheFolderIs0700AndItsFiles0600) {
  // Under this mask a plain mkdir gives 0755 and a plain new file 0644, so 0700 and 0600 below can
  // only come from modes that Save asks for itself.
  ScopedUmask umask(022);
  qn_test::TempDir dir;
  const fs::path source = dir / "private.jpg";
  qn_test::WriteFile(source, "source bytes");
  ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
  const fs::path parent = dir / "made";
  const fs::path thumbs = parent / "thumbs";
  // Here both folders exist before the save. The parent gets 0755 from the mask (0777 without 022)
  // and must keep it, while the cache folder itself must be narrowed to 0700.
  if (GetParam().folderExistsWide) {
    fs::create_directories(thumbs);
    ASSERT_EQ(::chmod(thumbs.c_str(), 0755), 0);
  }
  QNThumbnailData data = Record(source, thumbs, dir / "defaults", 190, 190, false);
  const std::string png = EncodePng(SolidPicture(4, 4, kTopLeft).get());
  data.image = std::shared_ptr<unsigned char>(new unsigned char[png.size()], std::default_delete<unsigned char[]>());
  std::copy(png.begin(), png.end(), data.image.get());
  data.imageSize = static_cast<int64_t>(png.size());
  QNThumbnailCache::Save(data);

  // The name of the saved file holds the source's modification time, so the source is read again
  // to work out where the file must be.
  struct stat info {};
  ASSERT_EQ(::stat(source.c_str(), &info), 0);
  const fs::path saved = thumbs / QNThumbnailCache::CacheFileName(data, info.st_mtime);
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(ModeOf(saved), 0600U);
  EXPECT_EQ(ModeOf(thumbs), 0700U);
  // A parent made for the cache is private too; one that existed is left.
  EXPECT_EQ(ModeOf(parent), GetParam().folderExistsWide ? 0755U : 0700U);
}

INSTANTIATE_TEST_SUITE_P(Folders, ThumbnailCachePrivacyTest,
                         ::testing::Values(PrivacyCase{"MadeBySaving", false}, PrivacyCase{"LeftWideBefore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThumbnailProvider, DefaultPicturesAreNeverCached) {
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "defaults" / "any_file.jpg", EncodeJpeg(SolidPicture(30, 30, kTopRight).get()));
  qn_test::WriteFile(dir / "notes.xyz", "text");
  Provider provider;
  QNThumbnailData data = Record(dir / "notes.xyz", dir / "thumbs", dir / "defaults", 190, 190, false);
  ASSERT_TRUE(provider.GetThumbnailFor(data));
  EXPECT_FALSE(data.cacheable);
  EXPECT_FALSE(fs::exists(dir / "thumbs"));
}

struct ResizeCase {
  const char* name;
  int sourceWidth, sourceHeight;
  uint32_t width, height;
  bool fullScreen;
  int expectedWidth, expectedHeight;
};

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeTest, ThumbnailHasTheExpectedSize) {
  const ResizeCase& c = GetParam();
  Provider provider;
  // The provider works on a borrowed picture: source keeps ownership and frees it at the end of
  // the test, so ResizeImage must not destroy it.
  Image source = QuadrantPicture(c.sourceWidth, c.sourceHeight);
  QNThumbnailData data;
  data.width = c.width;
  data.height = c.height;
  data.fullScreen = c.fullScreen;
  ASSERT_TRUE(provider.ResizeImage(source.get(), data, 1));
  EXPECT_TRUE(data.cacheable);
  Image thumbnail = DecodePng(std::string(reinterpret_cast<const char*>(data.image.get()), data.imageSize));
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(gdImageSX(thumbnail.get()), c.expectedWidth);
  EXPECT_EQ(gdImageSY(thumbnail.get()), c.expectedHeight);
}

// In full-screen mode the picture keeps its proportions and its longer side becomes the longer
// requested side, whichever way round the request is: 4000x3000 asked for as 480x800 is scaled by
// 800/4000 to 800x600, and 100x50 is enlarged eight times to 800x400. Without full screen the
// result has exactly the requested size, and the parts that don't fit are cut off.
INSTANTIATE_TEST_SUITE_P(Sizes, ResizeTest,
                         ::testing::Values(ResizeCase{"LandscapePhoto", 4000, 3000, 480, 800, true, 800, 600},
                                           ResizeCase{"PortraitPhoto", 3000, 4000, 480, 800, true, 600, 800},
                                           ResizeCase{"SmallPictureEnlarged", 100, 50, 480, 800, true, 800, 400},
                                           ResizeCase{"SquareCrop", 4000, 3000, 190, 190, false, 190, 190},
                                           ResizeCase{"CropReachingOutside", 3000, 4000, 480, 800, false, 480, 800}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResizeImage, CropTakesTheCentredPart) {
  // Left and right bands of another colour fall outside a square crop.
  Image source = SolidPicture(400, 200, kTopLeft);
  // The centred square of a 400x200 picture spans columns 100 to 299. The bands fill exactly the
  // columns on both sides of it, 0 to 99 and 300 to 399.
  const int band = gdImageColorAllocate(source.get(), kBottomRight.r, kBottomRight.g, kBottomRight.b);
  gdImageFilledRectangle(source.get(), 0, 0, 99, 199, band);
  gdImageFilledRectangle(source.get(), 300, 0, 399, 199, band);
  Provider provider;
  QNThumbnailData data;
  data.width = data.height = 190;
  ASSERT_TRUE(provider.ResizeImage(source.get(), data, 1));
  Image thumbnail = DecodePng(std::string(reinterpret_cast<const char*>(data.image.get()), data.imageSize));
  ASSERT_NE(thumbnail, nullptr);
  // Columns 0 and 189 are the outermost of the thumbnail, so a crop shifted to either side, or no
  // crop at all, would show the band colour in one of them.
  EXPECT_EQ(ColourAt(thumbnail.get(), 0, 95), kTopLeft);
  EXPECT_EQ(ColourAt(thumbnail.get(), 189, 95), kTopLeft);
}

// Fitting 10000 columns into 190 scales by 0.019, which leaves the single row with a height of 0.
// Full-screen mode is needed for this, as a crop has the requested size whatever the source is.
// The zero area is also why the message speaks of 0 bytes.
TEST(ResizeImage, AScaleThatLeavesNoPixelFailsWithTheAllocationLine) {
  Image source = QuadrantPicture(10000, 1);
  Provider provider;
  QNThumbnailData data;
  data.width = data.height = 190;
  data.fullScreen = true;
  qn_test::LogCapture log;
  EXPECT_FALSE(provider.ResizeImage(source.get(), data, 1));
  EXPECT_TRUE(log.Contains("Unable to allocate image buffer for thumbnail. Required about 0 bytes Out of memory?"))
      << log.Text();
}

// The four colours are those expected after the operation, named by the corner they end up in; the
// constants name the corner each colour had in the source.
struct OrientCase {
  int orientation;
  bool exchangesSides;
  Rgb topLeft, topRight, bottomLeft, bottomRight;
};

class OrientImageTest : public ::testing::TestWithParam<OrientCase> {};

TEST_P(OrientImageTest, CornersEndWhereTheOrientationSays) {
  const OrientCase& c = GetParam();
  // The sides differ, so an operation that should exchange them and doesn't is caught by the size,
  // even before the corners are compared.
  Image source = QuadrantPicture(80, 40);
  gdImagePtr oriented = nullptr;
  ASSERT_TRUE(OrientImage(source.get(), &oriented, c.orientation));
  // OrientImage hands over a new picture through the pointer, and this wrapper takes ownership so
  // that it is freed even when a check fails.
  Image result(oriented);
  EXPECT_EQ(gdImageSX(result.get()), c.exchangesSides ? 40 : 80);
  EXPECT_EQ(gdImageSY(result.get()), c.exchangesSides ? 80 : 40);
  EXPECT_EQ(TopLeftOf(result.get()), c.topLeft);
  EXPECT_EQ(TopRightOf(result.get()), c.topRight);
  EXPECT_EQ(BottomLeftOf(result.get()), c.bottomLeft);
  EXPECT_EQ(BottomRightOf(result.get()), c.bottomRight);
}

// Orientation 6 is a quarter turn to the right: the source's bottom left corner moves to the top
// left and its top left to the top right. Values 5 to 8 exchange the sides, 2 to 4 keep them.
// Value 1, an upright picture, has no row.
INSTANTIATE_TEST_SUITE_P(ExifValues, OrientImageTest,
                         ::testing::Values(OrientCase{2, false, kTopRight, kTopLeft, kBottomRight, kBottomLeft},
                                           OrientCase{3, false, kBottomRight, kBottomLeft, kTopRight, kTopLeft},
                                           OrientCase{4, false, kBottomLeft, kBottomRight, kTopLeft, kTopRight},
                                           OrientCase{5, true, kTopLeft, kBottomLeft, kTopRight, kBottomRight},
                                           OrientCase{6, true, kBottomLeft, kTopLeft, kBottomRight, kTopRight},
                                           OrientCase{7, true, kBottomRight, kTopRight, kBottomLeft, kTopLeft},
                                           OrientCase{8, true, kTopRight, kBottomRight, kTopLeft, kBottomLeft}),
                         [](const auto& info) { return "Orientation" + std::to_string(info.param.orientation); });

// A missing source and a missing place for the result are both refused with false, and the result
// pointer stays null, so a caller has nothing to free after a failure.
TEST(OrientImage, NullPicturesMakeNothing) {
  Image source = QuadrantPicture(8, 8);
  gdImagePtr result = nullptr;
  EXPECT_FALSE(OrientImage(nullptr, &result, 6));
  EXPECT_FALSE(RotateImageRight90(source.get(), nullptr));
  EXPECT_FALSE(FlipImageVertical(nullptr, &result));
  EXPECT_FALSE(FlipImageHorizontal(source.get(), nullptr));
  EXPECT_EQ(result, nullptr);
}

}  // namespace
}  // namespace qn_helpers_test
