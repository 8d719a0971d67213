/*
 * Produces an upright copy of a picture from its orientation number by combining flips and quarter
 * turns. Each operation draws into a new true-colour picture and leaves the source as it was. On
 * success the caller receives the new picture through the result pointer and has to free it; on
 * failure the pointer is not written.
 */
#include "helpers/qn_gd_image.h"

#include "common/qn_logger.h"

namespace {

// A true-colour copy of the source turned by `angle` degrees about the
// centre of a width x height picture.
bool CopyRotated(gdImagePtr source, gdImagePtr* result, int width, int height, int angle) {
  gdImagePtr turned = gdImageCreateTrueColor(width, height);
  if (turned == nullptr) return false;
  // libgd turns counter-clockwise and places the source's centre on the given point, so for a
  // quarter turn the caller passes the sides swapped.
  gdImageCopyRotated(turned, source, width * 0.5, height * 0.5, 0, 0, gdImageSX(source), gdImageSY(source), angle);
  *result = turned;
  return true;
}

// Two steps: a flip into a temporary picture, then a quarter turn of it.
bool FlipThenTurn(gdImagePtr source, gdImagePtr* result, bool (*flip)(gdImagePtr, gdImagePtr*)) {
  gdImagePtr flipped = nullptr;
  if (!flip(source, &flipped)) return false;
  QNGdImage temporary(flipped);
  return RotateImageRight90(temporary.get(), result);
}

}  // namespace

// Meant for orientations 2 to 8; any other number, 1 included, makes no picture and returns false.
bool OrientImage(gdImagePtr source, gdImagePtr* result, int orientation) {
  if (source == nullptr || result == nullptr) return false;
  const int width = gdImageSX(source);
  const int height = gdImageSY(source);
  bool made = false;
  switch (orientation) {
    case 2:
      made = FlipImageHorizontal(source, result);
      break;
    case 3:
      made = CopyRotated(source, result, width, height, 180);
      break;
    case 4:
      made = FlipImageVertical(source, result);
      break;
    case 5:
      // Together these mirror the picture along its main diagonal: pixel (x, y) moves to (x,
      // height - 1 - y), and the turn then takes it to (y, x).
      made = FlipThenTurn(source, result, FlipImageVertical);
      break;
    case 6:
      made = RotateImageRight90(source, result);
      break;
    case 7:
      made = FlipThenTurn(source, result, FlipImageHorizontal);
      break;
    case 8:
      made = CopyRotated(source, result, height, width, 90);
      break;
    default:
      break;
  }
  if (!made)
    QN_LOG_ERROR("Unable to change the image!"
                 << "Out of memory?");
  return made;
}

bool RotateImageRight90(gdImagePtr source, gdImagePtr* result) {
  if (source == nullptr || result == nullptr) return false;
  // 270 degrees counter-clockwise is 90 clockwise; a 640 x 480 source gives a 480 x 640 picture.
  return CopyRotated(source, result, gdImageSY(source), gdImageSX(source), 270);
}

bool FlipImageVertical(gdImagePtr source, gdImagePtr* result) {
  if (source == nullptr || result == nullptr) return false;
  const int width = gdImageSX(source);
  const int height = gdImageSY(source);
  gdImagePtr flipped = gdImageCreateTrueColor(width, height);
  if (flipped == nullptr) return false;
  // Row y lands on row height - 1 - y: with three rows, 0 goes to 2, 1 stays and 2 goes to 0.
  for (int y = 0; y < height; ++y) gdImageCopy(flipped, source, 0, height - 1 - y, 0, y, width, 1);
  *result = flipped;
  return true;
}

bool FlipImageHorizontal(gdImagePtr source, gdImagePtr* result) {
  if (source == nullptr || result == nullptr) return false;
  const int width = gdImageSX(source);
  const int height = gdImageSY(source);
  gdImagePtr flipped = gdImageCreateTrueColor(width, height);
  if (flipped == nullptr) return false;
  // The same by columns: with four columns, 0 goes to 3 and 1 to 2.
  for (int x = 0; x < width; ++x) gdImageCopy(flipped, source, width - 1 - x, 0, x, 0, 1, height);
  *result = flipped;
  return true;
}
