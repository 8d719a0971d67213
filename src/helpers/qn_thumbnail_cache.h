#pragma once
// The thumbnail cache folder of quarnel_gd: one PNG file per source file,
// size, mode and version, named
//   <resource id, hex>_<width>x<height>_<1 full screen | 0 crop>_<mtime, hex>.png
// where everything before the last "_" is the cache prefix. A changed source
// file gets a new name; saving removes the older versions (every file with
// the same prefix).
//
// Saving writes a temporary file "." + name + ".tmp" beside the cache file
// and renames it into place, so a write that fails or a helper killed in the
// middle never leaves a cut PNG under a cache name. A cache file that is not
// a PNG file (left by something else) is not served.
//
// Thumbnails reveal the library's content: cache files are 0600, folders
// made for the cache 0700, and a cache folder made wider by an older version
// is tightened to 0700 when the next thumbnail is saved there.
//
// Stateless; the thumbnail provider calls it under its mutex.

#include <cstdint>
#include <optional>
#include <string>

struct QNThumbnailData;

class QNThumbnailCache {
 public:
  QNThumbnailCache() = delete;

  // "abc_190x190_0" for resource id 2748, a 190x190 crop.
  static std::string CachePrefix(const QNThumbnailData& data);
  // The prefix + "_" + modification time in hex + ".png".
  static std::string CacheFileName(const QNThumbnailData& data, int64_t modificationTime);

  // Reads the cache file of the record's source into the record; false when
  // there is none (or it cannot be read or is no PNG file).
  [[nodiscard]] static bool Read(QNThumbnailData& data);
  // Stores the record's image as the cache file and removes older versions.
  // Best effort: failures are logged.
  static void Save(const QNThumbnailData& data);
};
