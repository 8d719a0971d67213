/*
 * Turns picture sizes and requested sizes into plain numbers, without touching a pixel. The size
 * and crop functions compute in float and pass the result through one checked conversion to int,
 * whose failure they hand on as false. ScaleDenominator calls both on the full-size picture to see
 * how far a decoder may shrink it; Scaled then carries a rectangle into that smaller picture in
 * 64-bit integers. Scaled divides by the picture's sides, so they must be positive.
 */
#include "helpers/qn_thumbnail_geometry.h"

#include <algorithm>

namespace {

// A size computed in single precision, truncated toward zero; false when it
// does not fit a libgd side (an int).
bool TruncatedSide(float value, int& side) {
  // Written as a negated range so that NaN and infinity, such as from a requested height of 0, are
  // refused too; casting them to int is undefined.
  if (!(value > -2147483648.0F && value < 2147483648.0F)) return false;
  side = static_cast<int>(value);
  return true;
}

// value x numerator / denominator rounded to the nearest integer (halves
// upward), for negative values too; the denominator is positive.
int64_t RoundedScale(int64_t value, int64_t numerator, int64_t denominator) {
  // Adds one half before dividing, all doubled to stay in integers: -5 x 1 / 2 gives (-10 + 2) / 4
  // = -2.
  const int64_t twice = 2 * value * numerator + denominator;
  const int64_t divisor = 2 * denominator;
  const int64_t quotient = twice / divisor;
  // Division truncates toward zero, so a negative remainder needs one less to round down: -3 x 1 /
  // 4 gives -2 / 8 = 0, corrected to -1.
  return twice % divisor < 0 ? quotient - 1 : quotient;
}

}  // namespace

bool QNThumbnailGeometry::FullScreenSize(int pictureWidth, int pictureHeight, uint32_t width, uint32_t height,
                                         float& exactWidth, float& exactHeight, int& scaledWidth, int& scaledHeight) {
  // A 1024x768 picture asked for at 256x100 has scale 0.25 and becomes 256x192, higher than the
  // 100 asked for.
  const float scale =
      static_cast<float>(std::max(width, height)) / static_cast<float>(std::max(pictureWidth, pictureHeight));
  exactWidth = scale * static_cast<float>(pictureWidth);
  exactHeight = scale * static_cast<float>(pictureHeight);
  return TruncatedSide(exactWidth, scaledWidth) && TruncatedSide(exactHeight, scaledHeight);
}

bool QNThumbnailGeometry::CropRect(int pictureWidth, int pictureHeight, uint32_t width, uint32_t height, Rect& crop) {
  crop.width = pictureWidth;
  crop.height = pictureHeight;
  const bool fits =
      pictureWidth >= pictureHeight
          ? TruncatedSide(static_cast<float>(width) * (static_cast<float>(pictureHeight) / static_cast<float>(height)),
                          crop.width)
          : TruncatedSide(static_cast<float>(height) * (static_cast<float>(pictureWidth) / static_cast<float>(width)),
                          crop.height);
  if (!fits) return false;
  // Negative when the crop is wider than the picture: 400x300 cropped for 400x100 needs a width of
  // 1200 and starts at -400.
  crop.left = (pictureWidth - crop.width) / 2;
  crop.top = (pictureHeight - crop.height) / 2;
  return true;
}

int QNThumbnailGeometry::ScaleDenominator(int pictureWidth, int pictureHeight, uint32_t width, uint32_t height,
                                          bool fullScreen) {
  int64_t shownWidth = pictureWidth;
  int64_t shownHeight = pictureHeight;
  int64_t thumbWidth = width;
  int64_t thumbHeight = height;
  if (fullScreen) {
    float exactWidth = 0;
    float exactHeight = 0;
    int scaledWidth = 0;
    int scaledHeight = 0;
    if (!FullScreenSize(pictureWidth, pictureHeight, width, height, exactWidth, exactHeight, scaledWidth,
                        scaledHeight)) {
      return 1;
    }
    thumbWidth = scaledWidth;
    thumbHeight = scaledHeight;
  } else {
    Rect crop;
    if (!CropRect(pictureWidth, pictureHeight, width, height, crop)) return 1;
    shownWidth = crop.width;
    shownHeight = crop.height;
  }
  // A very thin picture can truncate to a side of 0, which would pass the test below for 8.
  if (thumbWidth <= 0 || thumbHeight <= 0) return 1;
  for (int denominator : {8, 4, 2}) {
    if (shownWidth >= denominator * thumbWidth && shownHeight >= denominator * thumbHeight) return denominator;
  }
  return 1;
}

QNThumbnailGeometry::Rect QNThumbnailGeometry::Scaled(const Rect& rect, int pictureWidth, int pictureHeight,
                                                      int scaledWidth, int scaledHeight) {
  const int64_t left = RoundedScale(rect.left, scaledWidth, pictureWidth);
  // The far edge is rounded and the size taken as a difference: left 50, width 300, shrunk from
  // 400 to 50, gives edges 6 and 44, width 38.
  const int64_t right = RoundedScale(int64_t{rect.left} + rect.width, scaledWidth, pictureWidth);
  const int64_t top = RoundedScale(rect.top, scaledHeight, pictureHeight);
  const int64_t bottom = RoundedScale(int64_t{rect.top} + rect.height, scaledHeight, pictureHeight);
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}
