#pragma once
// The size a picture declares in its header, read before the picture is
// decoded. libgd decodes every picture whole into memory (4 bytes a pixel),
// so a small file that declares 46000 x 46000 pixels would make it allocate
// gigabytes; such pictures are refused before decoding.
//
// The header is read through a positioned reader, so the same code serves
// files (read with pread, leaving the file position alone) and the pictures
// attached to MP3 files (bytes in memory). Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

enum class QNPictureFormat { kJpeg, kPng, kGif, kBmp, kWbmp, kGd2 };

class QNPictureSize {
 public:
  // Largest picture decoded: 100 megapixels (400 MB decoded).
  static constexpr uint64_t kQNMaxPicturePixels = 100000000;

  struct Size {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t pixels() const { return width * height; }
  };

  // Copies up to n bytes at offset into out; returns how many it copied.
  using ReadAt = std::function<size_t(uint64_t offset, unsigned char* out, size_t n)>;

  QNPictureSize() = delete;

  static ReadAt FromDescriptor(int fd);
  static ReadAt FromBytes(const unsigned char* bytes, size_t length);

  // The declared size when the header is one of that format; empty when it
  // is not (the decoder will then refuse the data itself).
  static std::optional<Size> Declared(QNPictureFormat format, const ReadAt& read);

  // False, with an ERROR line naming `what`, when the declared size is above
  // kQNMaxPicturePixels; true otherwise, also when no size is found.
  [[nodiscard]] static bool Acceptable(QNPictureFormat format, const ReadAt& read, const std::string& what);
};
