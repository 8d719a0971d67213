#pragma once
// The EXIF Orientation tag (0x0112 in IFD 0) of a picture file, read with
// libexif: 1 (upright) when the file has no EXIF data, no such tag or no
// value. Other values are passed on as the file holds them (signed 16-bit).
// Stateless; any thread, though libexif is only used under the thumbnail
// provider's mutex.

#include <cstdint>
#include <string>

int16_t QNReadExifOrientation(const std::string& path);
