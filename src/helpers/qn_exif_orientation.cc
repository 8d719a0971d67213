/*
 * Loads a picture's EXIF data through libexif, with deleters that drop the library's references on
 * every return path.
 */
#include "helpers/qn_exif_orientation.h"

#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>
#include <libexif/exif-utils.h>

#include <memory>

namespace {

struct ExifLoaderDeleter {
  void operator()(ExifLoader* loader) const { exif_loader_unref(loader); }
};
struct ExifDataDeleter {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

}  // namespace

int16_t QNReadExifOrientation(const std::string& path) {
  std::unique_ptr<ExifData, ExifDataDeleter> data;
  {
    std::unique_ptr<ExifLoader, ExifLoaderDeleter> loader(exif_loader_new());
    if (!loader) return 1;
    exif_loader_write_file(loader.get(), path.c_str());
    // The data has its own reference, so it outlives the loader released at the end of this block.
    data.reset(exif_loader_get_data(loader.get()));
  }
  if (!data) return 1;
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (entry == nullptr || entry->data == nullptr || entry->size < 2) return 1;
  // The file chooses the byte order: bytes 00 06 mean 6 in big-endian but 1536 in little-endian.
  return static_cast<int16_t>(exif_get_short(entry->data, exif_data_get_byte_order(data.get())));
}
