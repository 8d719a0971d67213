// quarnel_gd's work for one photo, without its socket: both thumbnails the
// daemon asks for (the 190x190 crop and the 480x800 full-screen picture)
// made by the thumbnail provider and saved in a fresh cache folder, as the
// helper does on a cache miss. Run under /usr/bin/time by
// thumbnails_vs_vips.sh, beside vipsthumbnail making the same two sizes.
//
//   thumbnail_pair PHOTO.jpg CACHE_FOLDER
//   thumbnail_pair --make WIDTH HEIGHT OUT.jpg   (a photo-like test JPEG)

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/qn_logger.h"
#include "helpers/qn_thumbnail_provider.h"
#include "library/qn_thumbnail_data.h"

namespace {

// Smooth light, mid-sized shapes and fine grain, so that the JPEG costs
// about what a camera's does to decode (2 to 4 bits a pixel at quality 92).
int MakePhoto(int width, int height, const char* out) {
  FILE* file = std::fopen(out, "wb");
  if (file == nullptr) return 1;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 92, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
  uint32_t state = 2463534242U;
  while (info.next_scanline < info.image_height) {
    const double y = info.next_scanline;
    for (int x = 0; x < width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const double grain = static_cast<double>(state % 25) - 12.0;
      const double shapes = 40.0 * std::sin(x / 37.0) * std::cos(y / 53.0);
      for (int c = 0; c < 3; ++c) {
        const double light = 128.0 + 60.0 * std::sin((x + c * 400) / (width / 3.1)) * std::cos(y / (height / 2.3));
        row[static_cast<size_t>(x) * 3 + c] = static_cast<JSAMPLE>(std::clamp(light + shapes + grain, 0.0, 255.0));
      }
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(file) == 0 ? 0 : 1;
}

bool MakeThumbnail(QNThumbnailProvider& provider, const std::string& photo, const std::string& cache, uint32_t width,
                   uint32_t height, bool fullScreen) {
  QNThumbnailData data;
  data.path = photo;
  data.width = width;
  data.height = height;
  data.fullScreen = fullScreen;
  data.resourceId = 1;
  data.thumbnailFolder = cache;
  data.defaultThumbnailFolder = cache;
  return provider.GetThumbnailFor(data) && data.cacheable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--make") return MakePhoto(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc != 3) {
    std::cerr << "usage: thumbnail_pair PHOTO.jpg CACHE_FOLDER | --make WIDTH HEIGHT OUT.jpg\n";
    return 2;
  }
  qn_log_level = -1;
  std::error_code ignored;
  std::filesystem::remove_all(argv[2], ignored);
  QNThumbnailProvider provider;
  const bool made = MakeThumbnail(provider, argv[1], argv[2], 190, 190, false) &&
                    MakeThumbnail(provider, argv[1], argv[2], 480, 800, true);
  return made ? 0 : 1;
}
