#pragma once
// Pictures, tagged MP3 files and WAV files made at test time, and reading
// thumbnails back. Pictures are split into four coloured quadrants so that a
// test can tell where each corner of the source ended up.

#include <gd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qn_helpers_test {

struct GdImageDeleter {
  void operator()(gdImagePtr image) const {
    if (image != nullptr) gdImageDestroy(image);
  }
};
using Image = std::unique_ptr<gdImage, GdImageDeleter>;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Quadrant colours: top-left, top-right, bottom-left, bottom-right.
inline constexpr Rgb kTopLeft{230, 20, 20};
inline constexpr Rgb kTopRight{20, 200, 20};
inline constexpr Rgb kBottomLeft{20, 20, 230};
inline constexpr Rgb kBottomRight{230, 230, 20};

namespace detail {

inline std::string TakeGdBytes(void* bytes, int size) {
  std::string out(static_cast<const char*>(bytes), static_cast<size_t>(size));
  gdFree(bytes);
  return out;
}

inline void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void PutLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline int Colour(gdImagePtr image, Rgb c) { return gdImageColorAllocate(image, c.r, c.g, c.b); }

}  // namespace detail

inline Image QuadrantPicture(int width, int height) {
  Image image(gdImageCreateTrueColor(width, height));
  const int midX = width / 2;
  const int midY = height / 2;
  gdImageFilledRectangle(image.get(), 0, 0, midX - 1, midY - 1, detail::Colour(image.get(), kTopLeft));
  gdImageFilledRectangle(image.get(), midX, 0, width - 1, midY - 1, detail::Colour(image.get(), kTopRight));
  gdImageFilledRectangle(image.get(), 0, midY, midX - 1, height - 1, detail::Colour(image.get(), kBottomLeft));
  gdImageFilledRectangle(image.get(), midX, midY, width - 1, height - 1, detail::Colour(image.get(), kBottomRight));
  return image;
}

inline Image SolidPicture(int width, int height, Rgb colour) {
  Image image(gdImageCreateTrueColor(width, height));
  gdImageFilledRectangle(image.get(), 0, 0, width - 1, height - 1, detail::Colour(image.get(), colour));
  return image;
}

inline std::string EncodeJpeg(gdImagePtr image) {
  int size = 0;
  void* bytes = gdImageJpegPtr(image, &size, 95);
  return detail::TakeGdBytes(bytes, size);
}

inline std::string EncodePng(gdImagePtr image) {
  int size = 0;
  void* bytes = gdImagePngPtr(image, &size);
  return detail::TakeGdBytes(bytes, size);
}

inline std::string EncodeGif(gdImagePtr image) {
  // GIF is a palette format: reduce first.
  Image palette(gdImageCreatePaletteFromTrueColor(image, 0, 256));
  int size = 0;
  void* bytes = gdImageGifPtr(palette.get(), &size);
  return detail::TakeGdBytes(bytes, size);
}

// The JPEG with an EXIF block (APP1, big-endian TIFF) holding only the
// Orientation tag, right after its start marker.
inline std::string WithExifOrientation(const std::string& jpeg, uint16_t orientation) {
  std::string tiff = "MM";
  detail::PutBigEndian(tiff, 42, 2);
  detail::PutBigEndian(tiff, 8, 4);       // IFD 0 right after the header
  detail::PutBigEndian(tiff, 1, 2);       // one entry
  detail::PutBigEndian(tiff, 0x0112, 2);  // Orientation
  detail::PutBigEndian(tiff, 3, 2);       // SHORT
  detail::PutBigEndian(tiff, 1, 4);       // one value
  detail::PutBigEndian(tiff, orientation, 2);
  detail::PutBigEndian(tiff, 0, 2);  // padding of the value field
  detail::PutBigEndian(tiff, 0, 4);  // no next IFD
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xFF\xE1";
  detail::PutBigEndian(segment, app1.size() + 2, 2);
  return jpeg.substr(0, 2) + segment + app1 + jpeg.substr(2);
}

// A PNG header (signature and IHDR) declaring the size, with no pixel data.
inline std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string out("\x89PNG\r\n\x1A\n", 8);
  detail::PutBigEndian(out, 13, 4);
  out += "IHDR";
  detail::PutBigEndian(out, width, 4);
  detail::PutBigEndian(out, height, 4);
  out += std::string("\x08\x02\x00\x00\x00", 5);
  detail::PutBigEndian(out, 0, 4);  // CRC (never reached)
  return out;
}

// A JPEG start and frame header (baseline, three components) declaring the
// size, with no scan.
inline std::string JpegHeaderOnly(uint16_t width, uint16_t height) {
  std::string out("\xFF\xD8\xFF\xC0", 4);
  detail::PutBigEndian(out, 17, 2);
  out.push_back(8);
  detail::PutBigEndian(out, height, 2);
  detail::PutBigEndian(out, width, 2);
  out.push_back(3);
  for (char id = 1; id <= 3; ++id) out += std::string{id, '\x11', '\0'};
  return out + std::string("\xFF\xD9", 2);
}

// An ID3v2.3 tag with one APIC frame per (MIME type, picture bytes), followed
// by a few bytes that stand for the audio.
inline std::string Mp3WithPictures(const std::vector<std::pair<std::string, std::string>>& pictures) {
  std::string frames;
  for (const auto& [mime, bytes] : pictures) {
    std::string body;
    body.push_back('\0');  // ISO-8859-1
    body += mime;
    body.push_back('\0');
    body.push_back('\x03');  // front cover
    body.push_back('\0');    // empty description
    body += bytes;
    frames += "APIC";
    detail::PutBigEndian(frames, body.size(), 4);
    frames += std::string("\0\0", 2);
    frames += body;
  }
  std::string tag = "ID3";
  tag += std::string("\x03\x00\x00", 3);
  const uint32_t size = static_cast<uint32_t>(frames.size());
  // Sync-safe size: 7 bits a byte.
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((size >> shift) & 0x7F));
  // An MPEG audio frame header and silence stand for the audio.
  return tag + frames + std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
}

// An ID3v2.3 tag of ISO-8859-1 text frames (id, text), then `frames` silent
// MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, 26 ms each).
inline std::string Mp3WithTextFrames(const std::vector<std::pair<std::string, std::string>>& texts, int frames) {
  std::string tag;
  for (const auto& [id, text] : texts) {
    tag += id;
    detail::PutBigEndian(tag, text.size() + 1, 4);
    tag += std::string("\0\0\0", 3);  // flags, ISO-8859-1
    tag += text;
  }
  std::string out = "ID3";
  out += std::string("\x03\x00\x00", 3);
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<char>((tag.size() >> shift) & 0x7F));
  out += tag;
  for (int i = 0; i < frames; ++i) out += std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
  return out;
}

// The same with a title and an artist only.
inline std::string Mp3WithTags(const std::string& title, const std::string& artist, int frames) {
  return Mp3WithTextFrames({{"TIT2", title}, {"TPE1", artist}}, frames);
}

// A one-second mono 8 kHz WAV file with a RIFF INFO title.
inline std::string WavWithTitle(const std::string& title) {
  const uint32_t rate = 8000;
  const std::string samples(rate * 2, '\0');
  std::string format = "fmt ";
  detail::PutLittleEndian(format, 16, 4);
  detail::PutLittleEndian(format, 1, 2);  // PCM
  detail::PutLittleEndian(format, 1, 2);  // mono
  detail::PutLittleEndian(format, rate, 4);
  detail::PutLittleEndian(format, rate * 2, 4);
  detail::PutLittleEndian(format, 2, 2);
  detail::PutLittleEndian(format, 16, 2);
  std::string data = "data";
  detail::PutLittleEndian(data, samples.size(), 4);
  data += samples;
  std::string name = title + std::string(1, '\0');
  if (name.size() % 2 != 0) name.push_back('\0');
  std::string info = "INFOINAM";
  detail::PutLittleEndian(info, name.size(), 4);
  info += name;
  std::string list = "LIST";
  detail::PutLittleEndian(list, info.size(), 4);
  list += info;
  const std::string body = "WAVE" + format + data + list;
  std::string out = "RIFF";
  detail::PutLittleEndian(out, body.size(), 4);
  return out + body;
}

// The decoded reply, or null when it is no PNG.
inline Image DecodePng(const std::string& bytes) {
  if (bytes.size() < 8 || bytes.compare(0, 4, "\x89PNG") != 0) return nullptr;
  return Image(gdImageCreateFromPngPtr(static_cast<int>(bytes.size()), const_cast<char*>(bytes.data())));
}

inline Rgb ColourAt(gdImagePtr image, int x, int y) {
  const int pixel = gdImageGetPixel(image, x, y);
  return {gdImageRed(image, pixel), gdImageGreen(image, pixel), gdImageBlue(image, pixel)};
}

// Colour near each corner (inset by an eighth of the side, away from the
// edges where scaling blends).
inline Rgb TopLeftOf(gdImagePtr image) { return ColourAt(image, gdImageSX(image) / 8, gdImageSY(image) / 8); }
inline Rgb TopRightOf(gdImagePtr image) {
  return ColourAt(image, gdImageSX(image) - 1 - gdImageSX(image) / 8, gdImageSY(image) / 8);
}
inline Rgb BottomLeftOf(gdImagePtr image) {
  return ColourAt(image, gdImageSX(image) / 8, gdImageSY(image) - 1 - gdImageSY(image) / 8);
}
inline Rgb BottomRightOf(gdImagePtr image) {
  return ColourAt(image, gdImageSX(image) - 1 - gdImageSX(image) / 8, gdImageSY(image) - 1 - gdImageSY(image) / 8);
}

// Each channel within the tolerance (JPEG is lossy).
inline bool Near(Rgb a, Rgb b, int tolerance = 40) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace qn_helpers_test
