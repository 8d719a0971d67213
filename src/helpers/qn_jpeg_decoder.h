#pragma once
// Decodes a JPEG file with libjpeg straight into a libgd true-colour
// picture, at its full size or at 1/2, 1/4 or 1/8 of it. libjpeg scales in
// its inverse DCT, so a smaller scale costs less time and memory: a
// thumbnail of a 48-megapixel photo needs a 1/8 decode of about 6 MB instead
// of a 200 MB full one. At full size the picture is the one libgd's own
// JPEG reader makes (RGB output, CMYK converted the same way, Adobe-inverted
// CMYK recognised, warnings about damaged data ignored).
//
// Stateless; any thread (the thumbnail provider calls it under its mutex).

#include <cstdio>
#include <functional>

#include "helpers/qn_gd_image.h"

class QNJpegDecoder {
 public:
  struct Picture {
    QNGdImage image;  // null when the file could not be decoded
    int fullWidth = 0;
    int fullHeight = 0;
  };
  // Given the picture's full size, the denominator of the scale to decode
  // at: 1, 2, 4 or 8 (anything else decodes at full size).
  using ScaleChoice = std::function<int(int fullWidth, int fullHeight)>;

  QNJpegDecoder() = delete;

  // Reads the JPEG from the file's current position. A file that holds no
  // JPEG libjpeg can decode gives a null image and one WARN line with
  // libjpeg's reason.
  static Picture Decode(FILE* file, const ScaleChoice& choose);
};
