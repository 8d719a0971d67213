#include "helpers/qn_jpeg_decoder.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to DecodeInto.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnFatalError(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings (damaged or cut data, which libjpeg fills in) are ignored, as
// libgd's reader ignores them: a cut photo still gets its thumbnail.
void OnMessage(j_common_ptr /*info*/, int /*level*/) {}

// Adobe's APP14 marker says that CMYK samples are stored inverted.
bool HasAdobeMarker(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 14 && marker->data_length >= 12 && std::memcmp(marker->data, "Adobe", 5) == 0) {
      return true;
    }
  }
  return false;
}

int CmykToTrueColor(int c, int m, int y, int k, bool inverted) {
  if (inverted) {
    c = 255 - c;
    m = 255 - m;
    y = 255 - y;
    k = 255 - k;
  }
  return gdTrueColor((255 - c) * (255 - k) / 255, (255 - m) * (255 - k) / 255, (255 - y) * (255 - k) / 255);
}

void StoreRow(const JSAMPLE* samples, int* pixels, JDIMENSION width, bool cmyk, bool inverted) {
  if (cmyk) {
    for (JDIMENSION x = 0; x < width; ++x, samples += 4) {
      pixels[x] = CmykToTrueColor(samples[0], samples[1], samples[2], samples[3], inverted);
    }
  } else {
    for (JDIMENSION x = 0; x < width; ++x, samples += 3) pixels[x] = gdTrueColor(samples[0], samples[1], samples[2]);
  }
}

int ValidDenominator(int denominator) {
  return denominator == 2 || denominator == 4 || denominator == 8 ? denominator : 1;
}

// Every libjpeg call happens here, between setjmp and the return, and this
// frame holds only trivially destructible objects: a fatal error's longjmp
// skips nothing that needs a destructor. The caller owns the decompressor
// (destroyed whether or not this finished) and the picture made here.
bool DecodeInto(jpeg_decompress_struct* info, JpegErrors* errors, FILE* file, const QNJpegDecoder::ScaleChoice* choose,
                gdImagePtr* picture, int* fullWidth, int* fullHeight) {
  if (setjmp(errors->jump) != 0) return false;
  jpeg_create_decompress(info);
  jpeg_stdio_src(info, file);
  jpeg_save_markers(info, JPEG_APP0 + 14, 256);
  (void)jpeg_read_header(info, TRUE);
  *fullWidth = static_cast<int>(info->image_width);
  *fullHeight = static_cast<int>(info->image_height);
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  info->scale_num = 1;
  info->scale_denom = static_cast<unsigned>(ValidDenominator((*choose)(*fullWidth, *fullHeight)));
  (void)jpeg_start_decompress(info);
  if (info->output_components != (cmyk ? 4 : 3)) {
    std::snprintf(errors->message, sizeof(errors->message), "%d colour components where %d were expected",
                  info->output_components, cmyk ? 4 : 3);
    return false;
  }
  const bool inverted = cmyk && HasAdobeMarker(*info);
  *picture = gdImageCreateTrueColor(static_cast<int>(info->output_width), static_cast<int>(info->output_height));
  if (*picture == nullptr) {
    std::snprintf(errors->message, sizeof(errors->message), "no memory for a %ux%u picture", info->output_width,
                  info->output_height);
    return false;
  }
  // The row lives in libjpeg's pool, freed with the decompressor.
  JSAMPARRAY row = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE,
                                              info->output_width * info->output_components, 1);
  while (info->output_scanline < info->output_height) {
    const JDIMENSION y = info->output_scanline;
    if (jpeg_read_scanlines(info, row, 1) != 1) {
      std::snprintf(errors->message, sizeof(errors->message), "row %u could not be read", y);
      return false;
    }
    StoreRow(row[0], (*picture)->tpixels[y], info->output_width, cmyk, inverted);
  }
  (void)jpeg_finish_decompress(info);
  return true;
}

struct DecompressorDeleter {
  void operator()(jpeg_decompress_struct* info) const { jpeg_destroy_decompress(info); }
};

}  // namespace

QNJpegDecoder::Picture QNJpegDecoder::Decode(FILE* file, const ScaleChoice& choose) {
  JpegErrors errors{};
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = OnFatalError;
  errors.manager.emit_message = OnMessage;
  // Destroying a decompressor that was never created is harmless: it only
  // frees what its memory manager holds, and that is still null.
  std::unique_ptr<jpeg_decompress_struct, DecompressorDeleter> owner(&info);

  gdImagePtr made = nullptr;
  Picture picture;
  const bool decoded = DecodeInto(&info, &errors, file, &choose, &made, &picture.fullWidth, &picture.fullHeight);
  picture.image.reset(made);
  if (!decoded) {
    picture.image.reset();
    QN_LOG_WARN("libjpeg: " << QNLogText(errors.message));
  }
  return picture;
}
