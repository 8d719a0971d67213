#pragma once
// Owners of libgd pictures and buffers, and the picture operations that turn
// a thumbnail upright according to its EXIF orientation.
//
// The operations make a new picture and leave the source alone; each returns
// false, and makes nothing, when the source or the result pointer is null or
// a picture cannot be created. Stateless; any thread (the thumbnail provider
// calls them under its mutex).

#include <gd.h>

#include <memory>

struct gdImgDestroyDeleter {
  void operator()(gdImagePtr image) const {
    if (image != nullptr) gdImageDestroy(image);
  }
};
// Memory that libgd handed out (the PNG bytes of gdImagePngPtr).
struct gdDeleter {
  void operator()(void* memory) const {
    if (memory != nullptr) gdFree(memory);
  }
};

using QNGdImage = std::unique_ptr<gdImage, gdImgDestroyDeleter>;

// Values of the EXIF Orientation tag: 2 mirror left-right, 3 turn 180°,
// 4 mirror top-bottom, 5 transpose, 6 quarter turn clockwise, 7 transverse,
// 8 quarter turn counter-clockwise. For 5 to 8 the result's width and height
// are the source's exchanged.
bool OrientImage(gdImagePtr source, gdImagePtr* result, int orientation);
// A quarter turn clockwise: the source's top-left corner ends top-right.
bool RotateImageRight90(gdImagePtr source, gdImagePtr* result);
// Rows in reverse order.
bool FlipImageVertical(gdImagePtr source, gdImagePtr* result);
// Columns in reverse order.
bool FlipImageHorizontal(gdImagePtr source, gdImagePtr* result);
