/*
 * Checks how a file name is turned into a library type through two text files, one listing the
 * extensions of each MIME type and one grouping MIME types under section headers. Most tests write
 * a short text to a temporary file, load it into a fresh QNMimeTables and query the result. A
 * lookup goes from extension to MIME type to library type, and a step without an entry gives an
 * empty string or kQNLibraryTypeNone. The last tests load the shipped data files instead, classify
 * sample paths with them and check that their lines fit the reader's buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "library/qn_mime_tables.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Lets unique_ptr close the file on every way out of Load. It is not called for a null pointer, so
// a failed fopen is harmless here.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

class MimeTablesTest : public ::testing::Test {
 protected:
  void LoadTypes(const std::string& text) { Load(text, &QNMimeTables::LoadMimeTypes); }
  void LoadMappings(const std::string& text) { Load(text, &QNMimeTables::LoadMimeMappings); }

  // The member pointer selects which table is filled, and the counter gives each input its own
  // file. A failed assertion returns from Load only, so the calling test goes on with the table
  // unfilled.
  void Load(const std::string& text, void (QNMimeTables::*loader)(FILE*)) {
    const auto path = dir_ / ("input" + std::to_string(++files_));
    qn_test::WriteFile(path, text);
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    ASSERT_TRUE(file);
    (tables_.*loader)(file.get());
  }

  qn_test::TempDir dir_;
  int files_ = 0;
  QNMimeTables tables_;
};

TEST_F(MimeTablesTest, TypesLineMapsEveryExtensionInAnyCase) {
  qn_test::LogCapture log;
  LoadTypes("Image/JPEG  jpg JPEG\tjpe\n");
  EXPECT_TRUE(log.Contains("[void QNMimeTables::LoadMimeTypes(FILE*)] LEAVE"));
  for (const char* extension : {"jpg", "JPG", "jpeg", "Jpeg", "jpe"}) {
    EXPECT_EQ(tables_.MimeTypeFromExtension(extension), "image/jpeg") << extension;
  }
  // The first token of a line is the type itself and must not be stored as one of its extensions.
  EXPECT_EQ(tables_.MimeTypeFromExtension("image/jpeg"), "");
  EXPECT_EQ(tables_.MimeTypeFromExtension("png"), "");
}

// A token that begins with "#" ends the line, so aaa is read and bbb is not. A type without
// extensions maps nothing, and for a repeated extension the later line wins.
TEST_F(MimeTablesTest, CommentsAndLaterLines) {
  LoadTypes(
      "# text/plain txt\n"
      "#text/plain txt2\n"
      "text/x-a aaa # bbb\n"
      "text/x-c ccc#d ddd\n"
      "lonely\n"
      "\n"
      "text/x-old dup\n"
      "   text/x-new   dup   \n");
  EXPECT_EQ(tables_.MimeTypeFromExtension("txt"), "");
  EXPECT_EQ(tables_.MimeTypeFromExtension("txt2"), "");
  EXPECT_EQ(tables_.MimeTypeFromExtension("aaa"), "text/x-a");
  EXPECT_EQ(tables_.MimeTypeFromExtension("bbb"), "");
  // A "#" inside a token is an ordinary character.
  EXPECT_EQ(tables_.MimeTypeFromExtension("ccc#d"), "text/x-c");
  EXPECT_EQ(tables_.MimeTypeFromExtension("ddd"), "text/x-c");
  EXPECT_EQ(tables_.MimeTypeFromExtension("lonely"), "");
  EXPECT_EQ(tables_.MimeTypeFromExtension("dup"), "text/x-new");
}

// A header applies to what follows it, on its own line or on later ones, until the next header.
// Entries before the first header or under an unknown one are dropped. Header names match in any
// case, and video/webm, listed twice, keeps the later section.
TEST_F(MimeTablesTest, MappingsSections) {
  LoadMappings(
      "image/early\n"
      "[Pictures]\n"
      "image/png\n"
      "[unknown] image/ignored\n"
      "image/also-ignored\n"
      "   [MUSICS] audio/mpeg\n"
      "#audio/hash\n"
      "[documents]\n"
      "[videos]\n"
      "video/mp4 video/webm\n"
      "[documents]\n"
      "video/webm\n");
  EXPECT_EQ(tables_.LibTypeFromMimeType("image/early"), kQNLibraryTypeNone);
  EXPECT_EQ(tables_.LibTypeFromMimeType("image/png"), kQNLibraryTypePictures);
  EXPECT_EQ(tables_.LibTypeFromMimeType("IMAGE/PNG"), kQNLibraryTypePictures);
  EXPECT_EQ(tables_.LibTypeFromMimeType("image/ignored"), kQNLibraryTypeNone);
  EXPECT_EQ(tables_.LibTypeFromMimeType("image/also-ignored"), kQNLibraryTypeNone);
  EXPECT_EQ(tables_.LibTypeFromMimeType("audio/mpeg"), kQNLibraryTypeMusic);
  // The mappings file has no comment syntax.
  EXPECT_EQ(tables_.LibTypeFromMimeType("#audio/hash"), kQNLibraryTypeMusic);
  EXPECT_EQ(tables_.LibTypeFromMimeType("video/mp4"), kQNLibraryTypeVideos);
  EXPECT_EQ(tables_.LibTypeFromMimeType("video/webm"), kQNLibraryTypeDocuments);
  EXPECT_EQ(tables_.LibTypeFromMimeType(""), kQNLibraryTypeNone);
}

// Lines are read in chunks of 127 characters: a chunk that fills the buffer
// starts an over-long line, dropped with the chunk that ends it.
struct LineLengthCase {
  const char* name;
  std::size_t length;  // characters before the newline
  bool line_read;
  // False when the line after the long one is lost too, because it was taken for the long line's
  // remainder.
  bool next_line_read;
};

class MimeLineLengthTest : public MimeTablesTest, public ::testing::WithParamInterface<LineLengthCase> {};

TEST_P(MimeLineLengthTest, OverLongLines) {
  const LineLengthCase& c = GetParam();
  std::string line = "text/x-long long";
  // The text is 16 characters long, so length must be at least 16 or the unsigned subtraction
  // wraps. The padding is trailing blanks, which don't change what the line means.
  line += std::string(c.length - line.size(), ' ');
  LoadTypes(line + "\ntext/x-next next\ntext/x-third third\n");
  EXPECT_EQ(tables_.MimeTypeFromExtension("long") == "text/x-long", c.line_read);
  EXPECT_EQ(tables_.MimeTypeFromExtension("next") == "text/x-next", c.next_line_read);
  EXPECT_EQ(tables_.MimeTypeFromExtension("third"), "text/x-third");
}

// With the newline, 125 characters make 126 and fit. 126 make 127, which fills the buffer, so the
// next line is dropped as the supposed end. 127 fill it without the newline, which then forms the
// ending chunk alone, so the next line survives. 253 and the newline fill it exactly twice and
// lose the next line again, while 300 leave a short last chunk.
INSTANTIATE_TEST_SUITE_P(Lengths, MimeLineLengthTest,
                         ::testing::Values(LineLengthCase{"fits125", 125, true, true},
                                           LineLengthCase{"exactly127WithNewline", 126, false, false},
                                           LineLengthCase{"newlineAlone", 127, false, true},
                                           LineLengthCase{"twoChunksWithNewline", 253, false, false},
                                           LineLengthCase{"longer", 300, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MimeTablesTest, GarbageNeverBreaksLoading) {
  std::string garbage;
  for (int i = 0; i < 4096; ++i) {
    // 37 and 256 share no factor, so each run of 256 steps yields every byte value once, NUL and
    // newline among them.
    garbage += static_cast<char>((i * 37) % 256);
  }
  // The explicit length keeps the leading NUL, at which a plain literal would end. The closing
  // newline lets the valid line that follows start on its own.
  garbage += std::string("\0abc\r\n", 6);
  LoadTypes(garbage + "text/x-after after\r\n");
  LoadMappings(garbage + "\n[videos]\r\nvideo/x-after\r\n");
  EXPECT_EQ(tables_.MimeTypeFromExtension("after"), "text/x-after");
  EXPECT_EQ(tables_.LibTypeFromMimeType("video/x-after"), kQNLibraryTypeVideos);
}

TEST_F(MimeTablesTest, MissingFilesLeaveTablesEmpty) {
  tables_.LoadMimeFiles((dir_ / "no.types").string(), (dir_ / "no.mappings").string());
  EXPECT_EQ(tables_.MimeTypeFromExtension("jpg"), "");
  EXPECT_EQ(tables_.LibTypeFromPath("/r/a.jpg"), kQNLibraryTypeNone);
}

// The text has blanks at 0 and 1, "ab" at 2 and 3, a tab at 4, "c" at 5 and the NUL at 6. Both
// functions return the index where they stop, so a limit of 1 stops inside the blanks, and the NUL
// ends either kind of run.
TEST(MimeWhitespace, SkipsStopAtNulAndLimit) {
  const char text[] = "  ab\tc";
  EXPECT_EQ(QNMimeTables::SkipWhitespace(text, 0, 128), 2);
  EXPECT_EQ(QNMimeTables::SkipWhitespace(text, 0, 1), 1);
  EXPECT_EQ(QNMimeTables::SkipNonWhitespace(text, 2, 128), 4);
  EXPECT_EQ(QNMimeTables::SkipNonWhitespace(text, 5, 128), 6);
  EXPECT_EQ(QNMimeTables::SkipWhitespace(text, 6, 128), 6);
}

// The shipped files decide the four libraries.
struct ShippedCase {
  const char* path;
  QNLibraryTypes type;
};

class ShippedMimeFilesTest : public ::testing::TestWithParam<ShippedCase> {
 protected:
  // The shipped files are loaded once for all cases, which only read the tables.
  static void SetUpTestSuite() {
    tables_ = std::make_unique<QNMimeTables>();
    tables_->LoadMimeFiles(std::string(QN_SOURCE_DIR) + "/data/mime.types",
                           std::string(QN_SOURCE_DIR) + "/data/mime.mappings");
  }
  static void TearDownTestSuite() { tables_.reset(); }
  static std::unique_ptr<QNMimeTables> tables_;
};
std::unique_ptr<QNMimeTables> ShippedMimeFilesTest::tables_;

TEST_P(ShippedMimeFilesTest, Classifies) {
  EXPECT_EQ(tables_->LibTypeFromPath(GetParam().path), GetParam().type) << GetParam().path;
}

// The last cases guard the extension search: a name ending in a dot has no extension, and the dot
// in dir.jpg belongs to a folder, not to the file.
INSTANTIATE_TEST_SUITE_P(
    Files, ShippedMimeFilesTest,
    ::testing::Values(
        ShippedCase{"/r/IMG_0001.JPG", kQNLibraryTypePictures}, ShippedCase{"/r/a.jpeg", kQNLibraryTypePictures},
        ShippedCase{"/r/a.png", kQNLibraryTypePictures}, ShippedCase{"/r/a.gif", kQNLibraryTypePictures},
        ShippedCase{"/r/a.bmp", kQNLibraryTypePictures}, ShippedCase{"/r/a.heic", kQNLibraryTypePictures},
        ShippedCase{"/r/song.mp3", kQNLibraryTypeMusic}, ShippedCase{"/r/song.FLAC", kQNLibraryTypeMusic},
        ShippedCase{"/r/song.m4a", kQNLibraryTypeMusic}, ShippedCase{"/r/song.ogg", kQNLibraryTypeMusic},
        ShippedCase{"/r/film.mp4", kQNLibraryTypeVideos}, ShippedCase{"/r/film.mkv", kQNLibraryTypeVideos},
        ShippedCase{"/r/film.avi", kQNLibraryTypeVideos}, ShippedCase{"/r/film.MOV", kQNLibraryTypeVideos},
        ShippedCase{"/r/doc.pdf", kQNLibraryTypeDocuments}, ShippedCase{"/r/doc.docx", kQNLibraryTypeDocuments},
        ShippedCase{"/r/notes.txt", kQNLibraryTypeDocuments}, ShippedCase{"/r/sheet.ods", kQNLibraryTypeDocuments},
        ShippedCase{"/r/archive.zip", kQNLibraryTypeNone}, ShippedCase{"/r/trailing.", kQNLibraryTypeNone},
        ShippedCase{"/r/noextension", kQNLibraryTypeNone}, ShippedCase{"/r/dir.jpg/noextension", kQNLibraryTypeNone}));

TEST(ShippedMimeFiles, NoLineIsTooLong) {
  for (const char* name : {"/data/mime.types", "/data/mime.mappings"}) {
    const std::string text = qn_test::ReadFile(std::string(QN_SOURCE_DIR) + name);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // From 126 characters on, the line and its newline fill the reader's buffer and the line is
      // dropped, so 125 is the longest allowed. The end of the text closes a last line that has no
      // newline.
      EXPECT_LT(end - start, 126u) << name << ": " << text.substr(start, end - start);
      start = end + 1;
    }
  }
}

}  // namespace
