/*
 * Finds the width and height in the first bytes of six picture formats and compares their product
 * with a pixel limit, without decoding anything. Acceptable asks Declared, which picks one parser
 * by format; the parser pulls bytes through a ReadAt made from a descriptor or a memory block.
 * PNG, GIF, BMP and GD2 keep their sides at fixed offsets and need one read, while JPEG and WBMP
 * are walked byte by byte with ByteCursor. A parser that meets a short read or a wrong signature
 * returns no size, and Acceptable lets such data through.
 */
#include "helpers/qn_picture_size.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"

namespace {

using Size = QNPictureSize::Size;
using ReadAt = QNPictureSize::ReadAt;

const char* FormatName(QNPictureFormat format) {
  switch (format) {
    case QNPictureFormat::kJpeg:
      return "JPEG";
    case QNPictureFormat::kPng:
      return "PNG";
    case QNPictureFormat::kGif:
      return "GIF";
    case QNPictureFormat::kBmp:
      return "BMP";
    case QNPictureFormat::kWbmp:
      return "WBMP";
    case QNPictureFormat::kGd2:
      return "GD2";
  }
  return "";
}

// The array's length sets how much is asked for, and a shorter result counts as failure, so
// parsers never look at header bytes that were not filled.
template <size_t N>
bool ReadExact(const ReadAt& read, uint64_t offset, std::array<unsigned char, N>& out) {
  return read(offset, out.data(), N) == N;
}

uint32_t BigEndian16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t BigEndian32(const unsigned char* p) { return (BigEndian16(p) << 16) | BigEndian16(p + 2); }
uint32_t LittleEndian16(const unsigned char* p) { return (uint32_t{p[1]} << 8) | p[0]; }
uint32_t LittleEndian32(const unsigned char* p) { return (LittleEndian16(p + 2) << 16) | LittleEndian16(p); }
// Widening to 64 bits before negating matters for the lowest value: -2147483648 has no positive
// 32-bit counterpart, but becomes 2147483648 here.
uint64_t Magnitude(int32_t value) { return value < 0 ? uint64_t(-int64_t{value}) : uint64_t(value); }

// Reads a byte stream through ReadAt in blocks.
class ByteCursor {
 public:
  explicit ByteCursor(const ReadAt& read) : read_(read) {}
  // The byte at the position, or -1 past the end.
  int Next() {
    // The block is used up, or was dropped by Skip. Moving start_ by filled_ keeps position()
    // unchanged across the refill; after Skip filled_ is 0, so start_ stays at the target.
    if (index_ == filled_) {
      start_ += filled_;
      filled_ = read_(start_, block_.data(), block_.size());
      index_ = 0;
      if (filled_ == 0) return -1;
    }
    return block_[index_++];
  }
  uint64_t position() const { return start_ + index_; }
  void Skip(uint64_t count) {
    // The target must be computed before the indexes are cleared, since position() depends on
    // index_. Nothing is read here: a target past the end shows up as -1 from the following Next.
    const uint64_t target = position() + count;
    start_ = target;
    filled_ = index_ = 0;
  }

 private:
  // Held by reference, so the reader must outlive the cursor.
  const ReadAt& read_;
  std::array<unsigned char, 4096> block_{};
  uint64_t start_ = 0;
  size_t filled_ = 0;
  size_t index_ = 0;
};

// Walks the markers as libjpeg does, skipping stray bytes between them,
// up to the first frame header (SOF0-SOF15 without DHT, JPG and DAC).
std::optional<Size> JpegSize(const ReadAt& read) {
  std::array<unsigned char, 2> start{};
  if (!ReadExact(read, 0, start) || start[0] != 0xFF || start[1] != 0xD8) return std::nullopt;
  ByteCursor cursor(read);
  cursor.Skip(2);
  for (;;) {
    int byte = cursor.Next();
    while (byte != 0xFF) {
      if (byte < 0) return std::nullopt;
      byte = cursor.Next();
    }
    // A marker may be preceded by several 0xFF fill bytes; the first byte that differs is the
    // marker code.
    int marker = cursor.Next();
    while (marker == 0xFF) marker = cursor.Next();
    // End of image or start of scan before a frame header means there is no size to report; what
    // follows a scan header is compressed data, not segments.
    if (marker < 0 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    // These codes stand alone without a length field, so reading one would swallow the bytes of
    // the next marker.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    const int high = cursor.Next();
    const int low = cursor.Next();
    if (high < 0 || low < 0) return std::nullopt;
    const uint32_t length = (uint32_t(high) << 8) | uint32_t(low);
    // The length counts its own two bytes. A smaller value would make length - 2 wrap around to a
    // huge skip.
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // After the length come one byte of sample precision, then height, then width. Bytes 08 02
      // 58 03 20 give height 0x0258 = 600 and width 0x0320 = 800, hence the swapped order in the
      // result.
      std::array<unsigned char, 5> header{};
      if (!ReadExact(read, cursor.position(), header)) return std::nullopt;
      return Size{BigEndian16(&header[3]), BigEndian16(&header[1])};
    }
    cursor.Skip(length - 2);
  }
}

std::optional<Size> PngSize(const ReadAt& read) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes reach exactly to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk
  // type, then two 4-byte sides.
  std::array<unsigned char, 24> header{};
  if (!ReadExact(read, 0, header) || std::memcmp(header.data(), kSignature, 8) != 0 ||
      std::memcmp(&header[12], "IHDR", 4) != 0) {
    return std::nullopt;
  }
  return Size{BigEndian32(&header[16]), BigEndian32(&header[20])};
}

// libgd refuses a frame that reaches outside the logical screen, so the
// screen bounds every frame.
std::optional<Size> GifSize(const ReadAt& read) {
  std::array<unsigned char, 10> header{};
  if (!ReadExact(read, 0, header) || std::memcmp(header.data(), "GIF", 3) != 0) return std::nullopt;
  return Size{LittleEndian16(&header[6]), LittleEndian16(&header[8])};
}

std::optional<Size> BmpSize(const ReadAt& read) {
  // 26 bytes cover both layouts: the info header size sits at 14, and the 12-byte core header ends
  // at 14 + 12 = 26.
  std::array<unsigned char, 26> header{};
  if (!ReadExact(read, 0, header) || header[0] != 'B' || header[1] != 'M') return std::nullopt;
  if (LittleEndian32(&header[14]) == 12) {  // OS/2 core header: 16-bit sides
    return Size{LittleEndian16(&header[18]), LittleEndian16(&header[20])};
  }
  // The sides are signed here, and a negative height marks rows stored top to bottom. Without
  // Magnitude, -600 would be taken as about 4.29 billion rows.
  return Size{Magnitude(static_cast<int32_t>(LittleEndian32(&header[18]))),
              Magnitude(static_cast<int32_t>(LittleEndian32(&header[22])))};
}

// WBMP: type 0, header bytes up to one without the high bit, then width and
// height as multi-byte integers (7 bits a byte, high bit = more follows).
std::optional<Size> WbmpSize(const ReadAt& read) {
  ByteCursor cursor(read);
  if (cursor.Next() != 0) return std::nullopt;
  int byte;
  do {
    byte = cursor.Next();
    if (byte < 0) return std::nullopt;
  } while ((byte & 0x80) != 0);
  uint64_t sides[2] = {0, 0};
  for (uint64_t& side : sides) {
    // Groups arrive highest first: 0x81 0x00 gives 1, then (1 << 7) | 0 = 128. The count restarts
    // for each side.
    int count = 0;
    do {
      byte = cursor.Next();
      if (byte < 0) return std::nullopt;
      // More than five groups is beyond any real side; saturate.
      side = ++count > 5 ? UINT32_MAX : (side << 7) | uint64_t(byte & 0x7F);
    } while ((byte & 0x80) != 0);
  }
  return Size{sides[0], sides[1]};
}

std::optional<Size> Gd2Size(const ReadAt& read) {
  std::array<unsigned char, 10> header{};
  // Comparing 4 bytes includes the literal's final NUL, which is part of the signature.
  if (!ReadExact(read, 0, header) || std::memcmp(header.data(), "gd2", 4) != 0) return std::nullopt;
  return Size{BigEndian16(&header[6]), BigEndian16(&header[8])};
}

}  // namespace

QNPictureSize::ReadAt QNPictureSize::FromDescriptor(int fd) {
  return [fd](uint64_t offset, unsigned char* out, size_t n) -> size_t {
    size_t got = 0;
    // pread may return less than asked before the end of the file, so it is repeated until n bytes
    // are there. End of file and errors both stop the loop and show only as a short count.
    while (got < n) {
      const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  };
}

QNPictureSize::ReadAt QNPictureSize::FromBytes(const unsigned char* bytes, size_t length) {
  // Only the pointer is captured: the bytes must stay alive and unchanged as long as the reader is
  // used.
  return [bytes, length](uint64_t offset, unsigned char* out, size_t n) -> size_t {
    // Must come before the subtraction, which would wrap for an offset past the end. With length
    // 10, offset 8 and n 4, the copy is 2 bytes.
    if (offset >= length) return 0;
    const size_t count = std::min<uint64_t>(n, length - offset);
    std::memcpy(out, bytes + offset, count);
    return count;
  };
}

std::optional<QNPictureSize::Size> QNPictureSize::Declared(QNPictureFormat format, const ReadAt& read) {
  switch (format) {
    case QNPictureFormat::kJpeg:
      return JpegSize(read);
    case QNPictureFormat::kPng:
      return PngSize(read);
    case QNPictureFormat::kGif:
      return GifSize(read);
    case QNPictureFormat::kBmp:
      return BmpSize(read);
    case QNPictureFormat::kWbmp:
      return WbmpSize(read);
    case QNPictureFormat::kGd2:
      return Gd2Size(read);
  }
  return std::nullopt;
}

bool QNPictureSize::Acceptable(QNPictureFormat format, const ReadAt& read, const std::string& what) {
  const auto size = Declared(format, read);
  // The limit itself passes: 10000 x 10000 is accepted, 10001 x 10000 is not.
  if (!size || size->pixels() <= kQNMaxPicturePixels) return true;
  QN_LOG_ERROR("Picture " << QNLogText(what) << " declares a " << FormatName(format) << " picture of " << size->width
                          << "x" << size->height << " pixels, above the limit of " << kQNMaxPicturePixels
                          << "; not decoded");
  return false;
}
