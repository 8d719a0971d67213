// quarnel_gd as the daemon meets it: the real program in a temporary folder,
// asked over its real socket with the daemon's own request text.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helpers/helper_program.h"
#include "helpers/picture_fixtures.h"
#include "helpers/qn_gd_helper.h"
#include "library/qn_gd_client.h"
#include "library/qn_thumbnail_data.h"
#include "support/temp_dir.h"

namespace qn_helpers_test {
namespace {

namespace fs = std::filesystem;

// Each default picture in its own colour, to tell them apart in replies.
constexpr Rgb kAnyColour{128, 128, 128};
constexpr Rgb kDocColour{0, 0, 160};
constexpr Rgb kAudioColour{0, 220, 220};
constexpr Rgb kVideoColour{240, 128, 0};
constexpr Rgb kImageColour{220, 0, 220};

// The whole reply when there is no picture to send. The count and character form is needed because
// a string built from the literal "\0" would be empty, and an empty reply is something else than
// one zero byte.
std::string NoThumbnail() { return std::string(1, '\0'); }

// A folder that does not exist gives an empty list through the error code instead of an exception,
// so tests can ask about the cache folder before anything was stored. The order is whatever the
// file system returns; callers therefore compare a single entry, the count or emptiness.
std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
  return files;
}

// Lower case and without padding, as the cache file names carry the modification time: 1000 gives
// 3e8 and 2000 gives 7d0.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Sets access and modification time to whole seconds. The assertion leaves only this helper when
// it fails; the calling test is marked failed but runs on.
void SetModificationTime(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A picture whose PNG does not compress much.
Image NoisePicture(int width, int height) {
  Image image(gdImageCreateTrueColor(width, height));
  // A fixed start value gives the same picture in every run, so the size of its PNG does not vary
  // between runs.
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps at 32 bits, which is the modulus this generator relies on. Its
      // lowest bits repeat after short periods, so the shift below drops eight of them and keeps
      // 24 for one true colour pixel.
      state = state * 1103515245 + 12345;
      gdImageSetPixel(image.get(), x, y, static_cast<int>((state >> 8) & 0xFFFFFF));
    }
  }
  return image;
}

// Gives each test its own temporary folder, a running program and one open connection to it. Tests
// build a request with Request, send it with Ask and look at the reply, the files in thumbs_ and
// the program's log.
class GdProgramTest : public ::testing::Test {
 protected:
  // The default pictures are in place before the program starts. A failed assertion here keeps the
  // test body from running, so tests may use socket_ without checking it.
  void SetUp() override {
    WriteDefaultPictures(defaults_);
    ASSERT_TRUE(program_.StartAndWait()) << program_.Log();
    socket_ = program_.Connect();
    ASSERT_NE(socket_, nullptr);
  }

  static void WriteDefaultPictures(const fs::path& folder) {
    const std::pair<const char*, Rgb> pictures[] = {{"any_file.jpg", kAnyColour},
                                                    {"doc.jpg", kDocColour},
                                                    {"audio.jpg", kAudioColour},
                                                    {"video.jpg", kVideoColour},
                                                    {"image.jpg", kImageColour}};
    for (const auto& [name, colour] : pictures) {
      qn_test::WriteFile(folder / name, EncodeJpeg(SolidPicture(64, 48, colour).get()));
    }
  }

  // Builds the text with the daemon's own client code, so a change of the request format there is
  // met by the program here. The id 2748 is abc in hexadecimal, which is the "abc_" that cache
  // file names in these tests begin with.
  std::string Request(const fs::path& source, uint32_t width, uint32_t height, bool fullScreen,
                      uint64_t resourceId = 2748) const {
    QNGDClient::Request request;
    request.path = source.string();
    request.width = width;
    request.height = height;
    request.fullScreen = fullScreen;
    request.resourceId = resourceId;
    request.thumbnailFolder = thumbs_.string();
    request.defaultThumbnailFolder = defaults_.string();
    request.cacheOnly = true;  // read by nobody: every request is answered in full
    return QNGDClient::RequestText(request);
  }

  // A missing reply is recorded as a failure with the program's log, yet the test goes on with an
  // empty string. That string equals neither a picture nor the single zero byte, so later
  // comparisons fail too instead of passing by accident.
  std::string Ask(const std::string& request) {
    auto reply = Exchange(*socket_, request);
    EXPECT_TRUE(reply.has_value()) << program_.Log();
    return reply.value_or("");
  }

  // The colour of a default picture's thumbnail, or of the reply's middle.
  Rgb MiddleColour(const std::string& reply) {
    Image image = DecodePng(reply);
    // A colour no pixel can have, so a reply that is no PNG is not taken for one of the expected
    // colours.
    if (!image) return {-1, -1, -1};
    return ColourAt(image.get(), gdImageSX(image.get()) / 2, gdImageSY(image.get()) / 2);
  }

  // Has to stay the first member: the paths and the program below are initialised from it.
  // Destruction runs the other way, so the connection and the program go before the folder they
  // use.
  qn_test::TempDir dir_;
  fs::path defaults_ = dir_ / "defaults";
  // Only a path; the fixture does not create it, and FilesIn reports it as empty until the first
  // thumbnail is stored.
  fs::path thumbs_ = dir_ / "cache" / "thumbs";
  HelperProgram program_{dir_, "quarnel_gd", QNProcessHelperSocket::kQNGDSocketName};
  std::shared_ptr<QNProcessHelperSocket> socket_;
};

// One source picture, the size and mode asked for, and the size the thumbnail must have. The
// requested and the expected size differ in full screen mode.
struct ShapeCase {
  const char* name;
  const char* format;
  int sourceWidth, sourceHeight;
  uint32_t width, height;
  bool fullScreen;
  int expectedWidth, expectedHeight;
};

class GdThumbnailShapeTest : public GdProgramTest, public ::testing::WithParamInterface<ShapeCase> {};

// Checks one request from three sides: the size of the returned picture, the colours of its four
// corners, and the one cache file with its name and content.
TEST_P(GdThumbnailShapeTest, ThumbnailHasTheShapeAndIsCachedUnderItsName) {
  const ShapeCase& c = GetParam();
  Image source = QuadrantPicture(c.sourceWidth, c.sourceHeight);
  const std::string format = c.format;
  const fs::path path = dir_ / ("photo." + format);
  qn_test::WriteFile(path, format == "png"   ? EncodePng(source.get())
                           : format == "gif" ? EncodeGif(source.get())
                                             : EncodeJpeg(source.get()));
  // A known time makes the last part of the cache file name predictable: this value appears there
  // as 4d7c6d00.
  SetModificationTime(path, 0x4d7c6d00);

  const std::string reply = Ask(Request(path, c.width, c.height, c.fullScreen));
  Image thumbnail = DecodePng(reply);
  ASSERT_NE(thumbnail, nullptr) << "reply of " << reply.size() << " bytes";
  EXPECT_EQ(gdImageSX(thumbnail.get()), c.expectedWidth);
  EXPECT_EQ(gdImageSY(thumbnail.get()), c.expectedHeight);
  // No turn, no mirror: each corner keeps its colour.
  EXPECT_TRUE(Near(TopLeftOf(thumbnail.get()), kTopLeft));
  EXPECT_TRUE(Near(TopRightOf(thumbnail.get()), kTopRight));
  EXPECT_TRUE(Near(BottomLeftOf(thumbnail.get()), kBottomLeft));
  EXPECT_TRUE(Near(BottomRightOf(thumbnail.get()), kBottomRight));

  // The name is made of the resource id in hexadecimal, the size asked for, the mode and the
  // source's modification time. It holds the requested size, not the resulting one: the
  // JpegFullScreen row gives abc_480x800_1_4d7c6d00.png although the picture inside is 800x600.
  const std::string name = "abc_" + std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                           (c.fullScreen ? "1" : "0") + "_4d7c6d00.png";
  // Comparing the whole list also shows that no temporary file stays beside the stored thumbnail.
  EXPECT_EQ(FilesIn(thumbs_), std::vector<fs::path>{thumbs_ / name});
  EXPECT_EQ(qn_test::ReadFile(thumbs_ / name), reply);
}

// Without full screen the result has exactly the size asked for. In the full screen rows the
// picture keeps its proportions and its longer side becomes 800, whichever way it lies: 400x300
// doubles to 800x600, 300x400 to 600x800, and 100x50 grows eightfold to 800x400. The width of 480
// is thus no upper bound for an upright picture.
INSTANTIATE_TEST_SUITE_P(Shapes, GdThumbnailShapeTest,
                         ::testing::Values(ShapeCase{"JpegCrop", "jpg", 400, 300, 190, 190, false, 190, 190},
                                           ShapeCase{"JpegFullScreen", "jpg", 400, 300, 480, 800, true, 800, 600},
                                           ShapeCase{"PngFullScreenUpright", "png", 300, 400, 480, 800, true, 600, 800},
                                           ShapeCase{"GifEnlarged", "gif", 100, 50, 480, 800, true, 800, 400},
                                           ShapeCase{"PngCropToTall", "png", 300, 400, 480, 800, false, 480, 800}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdProgramTest, CacheServesTheSameVersionAndReplacesAChangedOne) {
  const fs::path path = dir_ / "photo.jpg";
  qn_test::WriteFile(path, EncodeJpeg(QuadrantPicture(320, 240).get()));
  SetModificationTime(path, 1000);
  const std::string first = Ask(Request(path, 190, 190, false));
  ASSERT_NE(DecodePng(first), nullptr);
  const std::string large = Ask(Request(path, 480, 800, true));
  ASSERT_NE(DecodePng(large), nullptr);
  EXPECT_EQ(FilesIn(thumbs_).size(), 2U) << "another size and mode is kept beside";

  // Equal bytes alone would not prove a cache hit, since making the thumbnail again could give the
  // same PNG. The log line decides it, and its spelling has to match the program's message letter
  // for letter.
  EXPECT_EQ(Ask(Request(path, 190, 190, false)), first);
  EXPECT_NE(program_.Log().find("Sending cached thumbanil for \"" + path.string() + "\"."), std::string::npos);

  // A new version of the source: a new file, and the old one of that size
  // and mode goes.
  qn_test::WriteFile(path, EncodeJpeg(SolidPicture(320, 240, kTopRight).get()));
  // The modification time is what tells versions apart in the cache name, so it is set to another
  // value and not left to the clock.
  SetModificationTime(path, 2000);
  const std::string changed = Ask(Request(path, 190, 190, false));
  EXPECT_TRUE(Near(MiddleColour(changed), kTopRight));
  EXPECT_FALSE(fs::exists(thumbs_ / ("abc_190x190_0_" + Hex(1000) + ".png")));
  EXPECT_EQ(qn_test::ReadFile(thumbs_ / ("abc_190x190_0_" + Hex(2000) + ".png")), changed);
  // Replacement is limited to the same size and mode: the full screen thumbnail of the old
  // version, with time 3e8, is still there after the small one was replaced.
  EXPECT_TRUE(fs::exists(thumbs_ / ("abc_480x800_1_" + Hex(1000) + ".png")));
}

// A source file name, what is put on disk under it, and the colour of the default picture that
// must come back. The extension of the name decides the expected kind, not the content.
struct DefaultCase {
  const char* name;
  const char* fileName;
  enum Content { kMissing, kJunk, kHugeHeader, kFifo, kAnyBytes } content;
  Rgb expected;
};

class GdDefaultPictureTest : public GdProgramTest, public ::testing::WithParamInterface<DefaultCase> {};

// Each source here yields no thumbnail of its own. The reply must be a picture in the colour of
// the right default, and the cache must stay empty, so a default is not stored under the source's
// name.
TEST_P(GdDefaultPictureTest, AnsweredWithTheDefaultPictureOfItsKindAndNeverCached) {
  const DefaultCase& c = GetParam();
  const fs::path path = dir_ / c.fileName;
  switch (c.content) {
    case DefaultCase::kMissing:
      break;
    case DefaultCase::kJunk:
      qn_test::WriteFile(path, "this is no picture at all");
      break;
    case DefaultCase::kHugeHeader:
      // The header announces 20000 by 20000, which is 400000000 and so above the 100000000 named
      // in the log line checked below.
      qn_test::WriteFile(path, PngHeaderOnly(20000, 20000));
      break;
    case DefaultCase::kFifo:
      // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever
      // does here. The row therefore also shows that the program answers instead of hanging on
      // such a source.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case DefaultCase::kAnyBytes:
      qn_test::WriteFile(path, std::string(100, 'x'));
      break;
  }
  const std::string reply = Ask(Request(path, 190, 190, false));
  EXPECT_TRUE(Near(MiddleColour(reply), c.expected)) << program_.Log();
  EXPECT_TRUE(FilesIn(thumbs_).empty());
  if (c.content == DefaultCase::kHugeHeader) {
    EXPECT_NE(program_.Log().find("above the limit of 100000000"), std::string::npos);
  }
}

// A missing or corrupt .jpg still counts as an image and gets the image default. Only an unknown
// extension or none at all falls back to any_file.jpg, and an .mp3 without an attached picture
// gets the audio default.
INSTANTIATE_TEST_SUITE_P(Kinds, GdDefaultPictureTest,
                         ::testing::Values(DefaultCase{"Unknown", "notes.xyz", DefaultCase::kAnyBytes, kAnyColour},
                                           DefaultCase{"NoExtension", "README", DefaultCase::kAnyBytes, kAnyColour},
                                           DefaultCase{"Missing", "missing.jpg", DefaultCase::kMissing, kImageColour},
                                           DefaultCase{"Corrupt", "corrupt.jpg", DefaultCase::kJunk, kImageColour},
                                           DefaultCase{"CorruptPng", "corrupt.png", DefaultCase::kJunk, kImageColour},
                                           DefaultCase{"Oversized", "huge.png", DefaultCase::kHugeHeader, kImageColour},
                                           DefaultCase{"Fifo", "pipe.jpg", DefaultCase::kFifo, kImageColour},
                                           DefaultCase{"Audio", "tone.wav", DefaultCase::kAnyBytes, kAudioColour},
                                           DefaultCase{"Mp3WithoutTag", "song.mp3", DefaultCase::kAnyBytes,
                                                       kAudioColour},
                                           DefaultCase{"Video", "clip.mts", DefaultCase::kAnyBytes, kVideoColour},
                                           DefaultCase{"Document", "report.pdf", DefaultCase::kAnyBytes, kDocColour}),
                         [](const auto& info) { return std::string(info.param.name); });

// The defaults are removed while the program is already running, so this holds only as long as
// they are looked up per request and not kept from the start. The second source, notes.xyz, is
// never created.
TEST_F(GdProgramTest, WithoutDefaultPicturesAnUndecodableFileGetsTheZeroByte) {
  fs::remove_all(defaults_);
  const fs::path path = dir_ / "corrupt.jpg";
  qn_test::WriteFile(path, "junk");
  EXPECT_EQ(Ask(Request(path, 190, 190, false)), NoThumbnail());
  EXPECT_EQ(Ask(Request(dir_ / "notes.xyz", 190, 190, false)), NoThumbnail());
}

TEST_F(GdProgramTest, EveryMalformedRequestGetsOneZeroByteAndTheConnectionStaysUsable) {
  const fs::path path = dir_ / "photo.jpg";
  qn_test::WriteFile(path, EncodeJpeg(QuadrantPicture(200, 100).get()));
  std::string withoutId = Request(path, 190, 190, false);
  // The key with its quotes is 14 characters long, so the text stays valid JSON and lacks nothing
  // but the id. If the key were spelled differently, find would return npos and replace would
  // throw, so the test cannot pass with an unchanged request.
  withoutId.replace(withoutId.find("\"_resource_id\""), 14, "\"_other_key\"");
  std::string widthAsText = Request(path, 190, 190, false);
  // Replaces 13 characters, the key, colon, one space and 190, by the same number as a JSON
  // string. This depends on RequestText writing exactly one space after the colon.
  widthAsText.replace(widthAsText.find("\"_width\": 190"), 13, "\"_width\": \"190\"");
  const std::string requests[] = {"hello", "", "{\"_path\": ", withoutId, widthAsText, Request(path, 0, 190, false),
                                  Request(path, 190, 20000, true),
                                  // The daemon asks for 190 and 480x800 and
                                  // itself refuses sides above 4096.
                                  Request(path, 4097, 190, false), Request(path, 480, 4097, true)};
  // All requests go over the same connection, so one answered twice or not at all would disturb
  // the ones after it. The default pictures exist in this test; the zero byte shows that a
  // malformed request is not answered with one of them.
  for (const std::string& request : requests) {
    EXPECT_EQ(Ask(request), NoThumbnail()) << request;
  }
  EXPECT_NE(program_.Log().find("ERROR:"), std::string::npos);
  EXPECT_NE(program_.Log().find("(QNHandleGetResources) invalid JSON input."), std::string::npos);
  EXPECT_NE(DecodePng(Ask(Request(path, 190, 190, false))), nullptr);
}

// A NUL in a path: libgd and the file system see the text before it, while
// the handler was picked by the text after it ("q.jpg\u0000.png" opens
// q.jpg as PNG). Refused like any request that does not decode, in each of
// the request's paths.
TEST_F(GdProgramTest, PathsHoldingNulAreRefused) {
  const fs::path path = dir_ / "q.jpg";
  qn_test::WriteFile(path, EncodeJpeg(QuadrantPicture(200, 100).get()));
  // The length is given because the constructor without it would stop at the leading NUL and yield
  // an empty string.
  const std::string withNul = std::string("\0.png", 5);
  QNGDClient::Request request;
  request.path = path.string();
  request.width = request.height = 190;
  request.resourceId = 2748;
  request.thumbnailFolder = thumbs_.string();
  request.defaultThumbnailFolder = defaults_.string();
  // Pointers to members let the same check run over the three path fields in turn.
  for (std::string QNGDClient::Request::*field : {&QNGDClient::Request::path, &QNGDClient::Request::thumbnailFolder,
                                                  &QNGDClient::Request::defaultThumbnailFolder}) {
    // Starts again from the good request each time, so exactly one path holds the NUL and a
    // refusal can be put down to that field.
    QNGDClient::Request refused = request;
    refused.*field += withNul;
    EXPECT_EQ(Ask(QNGDClient::RequestText(refused)), NoThumbnail()) << QNGDClient::RequestText(refused);
  }
  EXPECT_NE(program_.Log().find("(QNHandleGetResources) invalid JSON input."), std::string::npos);
  EXPECT_TRUE(FilesIn(thumbs_).empty());
  // The same request without the NUL is served, so the refusals above come from the NUL and not
  // from another field.
  EXPECT_NE(DecodePng(Ask(QNGDClient::RequestText(request))), nullptr);
}

// The orientation written into the file, and what the thumbnail must look like afterwards. Two
// neighbouring corners are enough to tell all eight turns and mirrorings of a rectangle apart.
struct OrientationCase {
  const char* name;
  const char* fileName;
  uint16_t orientation;
  bool fullScreen;
  int expectedWidth, expectedHeight;
  Rgb topLeft, topRight;
};

class GdOrientationTest : public GdProgramTest, public ::testing::WithParamInterface<OrientationCase> {};

TEST_P(GdOrientationTest, ThumbnailIsTurnedUpright) {
  const OrientationCase& c = GetParam();
  const fs::path path = dir_ / c.fileName;
  // The content is JPEG data whatever the file name says; the row named h.png relies on that.
  qn_test::WriteFile(path, WithExifOrientation(EncodeJpeg(QuadrantPicture(400, 300).get()), c.orientation));
  Image thumbnail = DecodePng(Ask(Request(path, c.fullScreen ? 480 : 190, c.fullScreen ? 800 : 190, c.fullScreen)));
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(gdImageSX(thumbnail.get()), c.expectedWidth);
  EXPECT_EQ(gdImageSY(thumbnail.get()), c.expectedHeight);
  EXPECT_TRUE(Near(TopLeftOf(thumbnail.get()), c.topLeft));
  EXPECT_TRUE(Near(TopRightOf(thumbnail.get()), c.topRight));
}

// Orientation 6 asks for a quarter turn clockwise: the stored bottom left corner becomes the top
// left one, the stored top left becomes the top right, and 800x600 becomes 600x800. Orientation 8
// turns the other way, 3 by half a turn, and 2 swaps left and right. The value 9 lies outside the
// range of 1 to 8 and leaves the picture as stored.
INSTANTIATE_TEST_SUITE_P(
    Exif, GdOrientationTest,
    ::testing::Values(OrientationCase{"Upright", "a.jpg", 1, true, 800, 600, kTopLeft, kTopRight},
                      OrientationCase{"OutOfRange", "b.jpg", 9, true, 800, 600, kTopLeft, kTopRight},
                      OrientationCase{"QuarterTurnClockwise", "c.jpg", 6, true, 600, 800, kBottomLeft, kTopLeft},
                      OrientationCase{"QuarterTurnCounterClockwise", "d.jpg", 8, true, 600, 800, kTopRight,
                                      kBottomRight},
                      OrientationCase{"HalfTurn", "e.jpg", 3, true, 800, 600, kBottomRight, kBottomLeft},
                      OrientationCase{"Mirrored", "f.jpeg", 2, true, 800, 600, kTopRight, kTopLeft},
                      // A crop is cut from the stored picture, then turned.
                      OrientationCase{"CropTurned", "g.jpg", 6, false, 190, 190, kBottomLeft, kTopLeft},
                      // JPEG data named .png is decoded as JPEG, orientation included.
                      OrientationCase{"JpegNamedPng", "h.png", 3, true, 800, 600, kBottomRight, kBottomLeft}),
    [](const auto& info) { return std::string(info.param.name); });

// Three files in turn: a junk picture is skipped in favour of the next one, JPEG data declared as
// image/png is decoded all the same, and a file with nothing but junk ends with the audio default.
TEST_F(GdProgramTest, Mp3GivesTheFirstAttachedPictureThatDecodes) {
  const std::string green = EncodeJpeg(SolidPicture(120, 90, kTopRight).get());
  const fs::path junkFirst = dir_ / "junk_first.mp3";
  qn_test::WriteFile(junkFirst, Mp3WithPictures({{"image/jpeg", "no picture in here"}, {"image/jpeg", green}}));
  EXPECT_TRUE(Near(MiddleColour(Ask(Request(junkFirst, 190, 190, false))), kTopRight)) << program_.Log();

  const fs::path wrongType = dir_ / "wrong_type.mp3";
  qn_test::WriteFile(wrongType, Mp3WithPictures({{"image/png", green}}));
  // Ids 7 and 8 differ from the default id on purpose of the cache: its file names hold id, size,
  // mode and time but not the path. Files written within the same second under one id would share
  // a name, and the green thumbnail could be returned for the wrong file.
  EXPECT_TRUE(Near(MiddleColour(Ask(Request(wrongType, 190, 190, false, 7))), kTopRight));

  const fs::path undecodable = dir_ / "undecodable.mp3";
  qn_test::WriteFile(undecodable, Mp3WithPictures({{"image/jpeg", "junk"}}));
  EXPECT_TRUE(Near(MiddleColour(Ask(Request(undecodable, 190, 190, false, 8))), kAudioColour));
}

TEST_F(GdProgramTest, TwoConnectionsAskingAtOnceAreBothAnswered) {
  const fs::path path = dir_ / "photo.jpg";
  qn_test::WriteFile(path, EncodeJpeg(QuadrantPicture(640, 480).get()));
  auto other = program_.Connect();
  ASSERT_NE(other, nullptr);
  std::optional<std::string> otherReply;
  // The thread only stores its reply, on a connection of its own. The result is read after join,
  // so it needs no lock, and no assertion that could leave the test stands between start and join,
  // where destroying a running thread would end the process.
  std::thread asker([&] { otherReply = Exchange(*other, Request(path, 480, 800, true, 1)); });
  const std::string reply = Ask(Request(path, 190, 190, false, 2));
  asker.join();
  EXPECT_NE(DecodePng(reply), nullptr);
  ASSERT_TRUE(otherReply.has_value());
  EXPECT_NE(DecodePng(*otherReply), nullptr);
}

// Follows a stop from outside: the lock file exists while the program runs, the process exits
// normally with status 0, the lock file is gone, the open connection no longer answers, and both
// stop messages are logged.
TEST_F(GdProgramTest, SigtermEndsTheProgramPromptlyAndReleasesTheLock) {
  EXPECT_TRUE(fs::exists(program_.locks() / "quarnel_gd.pid"));
  program_.Signal(SIGTERM);
  const auto status = program_.WaitExit();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(fs::exists(program_.locks() / "quarnel_gd.pid"));
  // The open connection was closed by the stop.
  EXPECT_FALSE(Exchange(*socket_, "{}").has_value());
  const std::string log = program_.Log();
  // 15 is the number of SIGTERM. The search texts, "stoped" included, must match the program's
  // messages exactly.
  EXPECT_NE(log.find("quarnel_gd helper process stopping(15)..."), std::string::npos);
  EXPECT_NE(log.find("quarnel_gd helper process stoped"), std::string::npos);
}

// The second program runs on the same folder and so meets the first one's lock. It logs to a
// folder of its own, which keeps its message apart from the log of the first.
TEST_F(GdProgramTest, ASecondInstanceEndsWithStatusTwoAndLeavesTheFirstServing) {
  qn_test::TempDir otherLog;
  HelperProgram second(dir_, "quarnel_gd", QNProcessHelperSocket::kQNGDSocketName);
  second.Start({.arguments = {"-o", otherLog.str()}});
  const auto status = second.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_NE(qn_test::ReadFile(otherLog / "gd.log").find("Process quarnel_gd already running!"), std::string::npos);
  // The source does not exist, but the first program still answers with a default picture. The
  // four bytes are the start of the PNG signature; the hexadecimal escape ends before P, which is
  // no hexadecimal digit.
  EXPECT_EQ(Ask(Request(dir_ / "missing.jpg", 190, 190, false)).substr(0, 4), "\x89PNG");
}

// Sides up to 4096 are served, as the daemon's own limit; one pixel more is
// refused before any picture is decoded.
TEST(GdRequest, SidesDecodeUpToTheLimit) {
  const struct {
    uint32_t width, height;
    bool decodes;
  } cases[] = {{1, 1, true}, {4096, 4096, true}, {4097, 190, false}, {190, 4097, false}, {0, 190, false}};
  for (const auto& c : cases) {
    QNGDClient::Request request;
    request.path = "/photo.jpg";
    request.width = c.width;
    request.height = c.height;
    const std::string text = QNGDClient::RequestText(request);
    // A fresh record for each case, so nothing decoded earlier can influence the next result.
    QNThumbnailData record;
    EXPECT_EQ(QNGDHelper::DecodeRequest(reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<unsigned>(text.size()), record),
              c.decodes)
        << c.width << "x" << c.height;
  }
}

// The text abc is read as level 0. A malformed request produces an error line to find, and the log
// is read only after the program has ended, so its stop messages are covered by the check for
// missing INFO and DEBUG lines as well.
TEST(GdProgram, LogLevelTextThatIsNoNumberLogsErrorsOnly) {
  qn_test::TempDir dir;
  HelperProgram program(dir, "quarnel_gd", QNProcessHelperSocket::kQNGDSocketName);
  ASSERT_TRUE(program.StartAndWait({.arguments = {"-l", "abc"}}));
  auto socket = program.Connect();
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(Exchange(*socket, "hello"), NoThumbnail());
  program.Signal(SIGTERM);
  ASSERT_TRUE(program.WaitExit().has_value());
  const std::string log = program.Log();
  EXPECT_NE(log.find("ERROR:"), std::string::npos);
  EXPECT_EQ(log.find("DEBUG:"), std::string::npos);
  EXPECT_EQ(log.find("INFO: "), std::string::npos);
}

TEST(GdProgram, ACacheFileThatCannotBeWrittenIsNotLeftBehindAndTheThumbnailIsStillSent) {
  qn_test::TempDir dir;
  const fs::path path = dir / "noise.png";
  qn_test::WriteFile(path, EncodePng(NoisePicture(300, 300).get()));
  HelperProgram program(dir, "quarnel_gd", QNProcessHelperSocket::kQNGDSocketName);
  // Thumbnail PNGs of noise are far above the limit; the log at level 0 and
  // the lock file stay below it.
  ASSERT_TRUE(program.StartAndWait({.arguments = {"-l", "0"}, .fileSizeLimit = 4096}));
  auto socket = program.Connect();
  ASSERT_NE(socket, nullptr);
  QNGDClient::Request request;
  request.path = path.string();
  request.width = request.height = 190;
  request.resourceId = 99;
  request.thumbnailFolder = (dir / "thumbs").string();
  // No default pictures are written in this test, so a reply that decodes can only be the
  // thumbnail itself.
  request.defaultThumbnailFolder = (dir / "defaults").string();
  const auto reply = Exchange(*socket, QNGDClient::RequestText(request));
  ASSERT_TRUE(reply.has_value());
  Image thumbnail = DecodePng(*reply);
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(gdImageSX(thumbnail.get()), 190);
  // The save has to fail without a trace: a truncated file left under the final name could later
  // be taken for a valid cache entry.
  EXPECT_TRUE(FilesIn(dir / "thumbs").empty()) << "a cut cache file or a temporary file was left";
  EXPECT_NE(program.Log().find("Problems when trying to save thumbnail for \"" + path.string() + "\"."),
            std::string::npos);
}

}  // namespace
}  // namespace qn_helpers_test
