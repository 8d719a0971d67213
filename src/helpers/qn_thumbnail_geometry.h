#pragma once
// The arithmetic of a thumbnail: its size and the part of the source picture
// it shows, in the source's full-size coordinates and in single precision as
// the thumbnail's sizes have always been computed. Shared by the scaling and
// by the choice of the JPEG decoding scale, so that a picture decoded at a
// fraction of its size still gives a thumbnail of the same size from the
// same part of the picture.
//
// Stateless; any thread.

#include <cstdint>

class QNThumbnailGeometry {
 public:
  struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
  };

  QNThumbnailGeometry() = delete;

  // Full screen: the whole picture, its proportions kept, its longer side the
  // longer requested side; each side scale x side truncated toward zero.
  // `exactWidth`/`exactHeight` get the single-precision sides; false when one
  // does not fit an int.
  static bool FullScreenSize(int pictureWidth, int pictureHeight, uint32_t width, uint32_t height, float& exactWidth,
                             float& exactHeight, int& scaledWidth, int& scaledHeight);
  // Crop: the centred part of the requested proportions (it may reach past
  // two edges of the picture); false when a side does not fit an int.
  static bool CropRect(int pictureWidth, int pictureHeight, uint32_t width, uint32_t height, Rect& crop);
  // The largest of 8, 4 and 2 by which the picture can be shrunk while the
  // part the thumbnail shows keeps at least as many pixels as the thumbnail
  // in each direction; 1 when none can (or the thumbnail cannot be made).
  static int ScaleDenominator(int pictureWidth, int pictureHeight, uint32_t width, uint32_t height, bool fullScreen);
  // The rectangle of a full-size picture in the same picture decoded at
  // scaledWidth x scaledHeight, each edge rounded to the nearest pixel.
  static Rect Scaled(const Rect& rect, int pictureWidth, int pictureHeight, int scaledWidth, int scaledHeight);
};
