/*
 * Makes a PNG thumbnail in the request record, falling back step by step to default pictures. A
 * request goes from the cache to a handler found by extension; file formats share one decoding
 * routine and default pictures another, and both, like pictures attached to MP3 files, end in the
 * same scaling, turning and encoding routine. That routine marks the record cacheable on success,
 * the default picture routine clears the mark afterwards, and GetThumbnailFor saves the thumbnail
 * if the mark is still set. Sizes are checked before decoding.
 */
#include "helpers/qn_thumbnail_provider.h"

#include <id3tag.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_timer.h"
#include "helpers/qn_exif_orientation.h"
#include "helpers/qn_gd_image.h"
#include "helpers/qn_jpeg_decoder.h"
#include "helpers/qn_picture_size.h"
#include "helpers/qn_source_file.h"
#include "helpers/qn_thumbnail_cache.h"
#include "helpers/qn_thumbnail_extension_tables.h"
#include "helpers/qn_thumbnail_geometry.h"
#include "library/qn_thumbnail_data.h"

namespace {

// Lets a unique_ptr close the file on every way out of HandleAudioMp3, early return included.
struct id3tagDeleter {
  void operator()(id3_file* file) const {
    if (file != nullptr) id3_file_close(file);
  }
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string ToLower(std::string text) {
  // The characters go through unsigned char because std::tolower is undefined for negative values,
  // which bytes of UTF-8 text are where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void LogAllocationFailure(double width, double height) {
  // Four bytes per pixel, computed in double because the sides may lie beyond int. The cap of 1e19
  // keeps the cast below in the range of uint64_t, which ends near 1.8e19.
  const double bytes = std::min(width * height * 4, 1e19);
  QN_LOG_ERROR("Unable to allocate image buffer for thumbnail. "
               << "Required about " << static_cast<uint64_t>(bytes) << " bytes"
               << " Out of memory?");
}

// libgd's scaling walks every pixel of the source rectangle; a crop that
// reaches far outside an extremely narrow picture would take hours.
constexpr int64_t kMaxCropPixels = 4 * int64_t{QNPictureSize::kQNMaxPicturePixels};

// A true-colour picture of the size; null (with the allocation ERROR line)
// when the size is not positive or libgd cannot make it.
QNGdImage CreateThumbnailPicture(int64_t width, int64_t height) {
  // 0 is refused here rather than left to libgd, whose checks vary.
  QNGdImage picture;
  // The requested sides are uint32_t in the record, so a value above INT_MAX can arrive here and
  // must be stopped before the cast.
  if (width > 0 && height > 0 && width <= INT_MAX && height <= INT_MAX) {
    picture.reset(gdImageCreateTrueColor(static_cast<int>(width), static_cast<int>(height)));
  }
  if (!picture) LogAllocationFailure(static_cast<double>(width), static_cast<double>(height));
  return picture;
}

// Holds what differs between the file formats, so that DecodeSourceFile can run one sequence of
// steps for them.
struct SourceDecoding {
  QNPictureFormat format;
  const char* formatName;
  const char* timingText;  // null: no timing line
  bool readsOrientation;
  gdImagePtr (*decode)(FILE*);  // null: JPEG, decoded at a fraction of its size
};

// A JPEG decoded at the smallest of libjpeg's scales that still leaves the
// thumbnail at least one source pixel for each of its own; other formats
// through their libgd reader at full size.
QNJpegDecoder::Picture DecodeFile(FILE* file, gdImagePtr (*decode)(FILE*), const QNThumbnailData& data) {
  if (decode == nullptr) {
    // The callback uses the same geometry as ResizePicture, so the reduction is chosen for the
    // very part of the picture that will be copied later.
    return QNJpegDecoder::Decode(file, [&data](int fullWidth, int fullHeight) {
      return QNThumbnailGeometry::ScaleDenominator(fullWidth, fullHeight, data.width, data.height, data.fullScreen);
    });
  }
  QNJpegDecoder::Picture picture;
  picture.image.reset(decode(file));
  if (picture.image) {
    // Nothing was shrunk here, so the full size is the decoded size, and ResizePicture's mapping
    // of the rectangle changes nothing. After a failed decode the image stays null, which callers
    // test.
    picture.fullWidth = gdImageSX(picture.image.get());
    picture.fullHeight = gdImageSY(picture.image.get());
  }
  return picture;
}

// libgd's picture-from-memory decoders, in the order tried on an attached
// picture whose type says nothing useful.
struct MemoryDecoding {
  QNPictureFormat format;
  gdImagePtr (*decode)(int, void*);
};
// These three have names because HandleAudioMp3 also picks them directly by the attached picture's
// type text.
constexpr MemoryDecoding kJpegFromMemory{QNPictureFormat::kJpeg, gdImageCreateFromJpegPtr};
constexpr MemoryDecoding kGifFromMemory{QNPictureFormat::kGif, gdImageCreateFromGifPtr};
constexpr MemoryDecoding kPngFromMemory{QNPictureFormat::kPng, gdImageCreateFromPngPtr};
constexpr MemoryDecoding kFallbackOrder[] = {kJpegFromMemory,
                                             {QNPictureFormat::kWbmp, gdImageCreateFromWBMPPtr},
                                             kPngFromMemory,
                                             kGifFromMemory,
                                             {QNPictureFormat::kGd2, gdImageCreateFromGd2Ptr}};

}  // namespace

QNThumbnailProvider::QNThumbnailProvider() {
  // Later steps replace earlier entries: an extension in two tables belongs
  // to the later one (audio over image, video over both).
  AddHandlers(unsupported_ext_img_format.begin(), unsupported_ext_img_format.end(),
              &QNThumbnailProvider::HandleImgGeneric);
  // The decoders must follow the image table: an entry there for the same extension would
  // otherwise replace them and show image.jpg for a picture that can be decoded.
  extensionMap_["jpg"] = &QNThumbnailProvider::HandleImgJpg;
  extensionMap_["jpeg"] = &QNThumbnailProvider::HandleImgJpg;
  extensionMap_["png"] = &QNThumbnailProvider::HandleImgPng;
  extensionMap_["wbmp"] = &QNThumbnailProvider::HandleImgWBMP;
  extensionMap_["bmp"] = &QNThumbnailProvider::HandleImgBmp;
  extensionMap_["gif"] = &QNThumbnailProvider::HandleImgGif;
  AddHandlers(unsuported_ext_audio_format.begin(), unsuported_ext_audio_format.end(),
              &QNThumbnailProvider::HandleAudioGeneric);
  extensionMap_["mp3"] = &QNThumbnailProvider::HandleAudioMp3;
  AddHandlers(unsuported_ext_video_format.begin(), unsuported_ext_video_format.end(),
              &QNThumbnailProvider::HandleVideoGeneric);
  // Documents come last, so an extension listed here wins over whatever was entered before,
  // decoders included.
  AddHandlers(unsuported_ext_document_format.begin(), unsuported_ext_document_format.end(),
              &QNThumbnailProvider::HandleDoc);
}

void QNThumbnailProvider::AddHandlers(const char* const* begin, const char* const* end, Handler handler) {
  // Assignment through operator[] overwrites an existing entry, which the constructor's order
  // relies on; insert or emplace would keep the first one.
  for (auto extension = begin; extension != end; ++extension) extensionMap_[*extension] = handler;
}

std::string QNThumbnailProvider::ExtensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The folders are cut off first so that a dot in one of them is not taken for the file's:
  // "/a.b/readme" gives "", and "x.tar.gz" gives "gz".
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return ToLower(name.substr(dot + 1));
}

QNThumbnailProvider::Handler QNThumbnailProvider::HandlerFor(const std::string& extension) const {
  const auto found = extensionMap_.find(extension);
  return found == extensionMap_.end() ? nullptr : found->second;
}

bool QNThumbnailProvider::GetThumbnailFor(QNThumbnailData& data) {
  // Taken before the cache is read, so a worker waiting for the same thumbnail can find the file
  // that the first one has just saved.
  QNRecursiveLock lock(mutex_);
  try {
    QNTimer timer;
    const bool cached = GetCachedThumbnail(data);
    QN_LOG_DEBUG("GetThumbnailFor - cached thumb took: " << timer.get_duration());
    if (cached) return true;

    const Handler handler = HandlerFor(ExtensionOf(data.path));
    // Cleared before the handler runs, so that a value already in the record cannot cause a save;
    // a successful ResizePicture sets it again.
    data.cacheable = false;
    timer.reset();
    if (handler != nullptr && (this->*handler)(data)) {
      QN_LOG_DEBUG("GetThumbnailFor - thumb generation took: " << timer.get_duration());
      timer.reset();
      // A handler also returns true after falling back to a default picture, so its result alone
      // does not justify saving.
      if (data.cacheable) SaveThumbnail(data);
      QN_LOG_DEBUG("GetThumbnailFor - thumb saving took: " << timer.get_duration());
      return true;
    }
    // Reached without a handler, or when the handler failed together with its fallback, for
    // example because image.jpg is missing. any_file.jpg is the last attempt.
    return HandleUnknown(data);
  } catch (const std::exception& error) {
    // A std::exception from any step, such as std::bad_alloc, becomes an ordinary failure for the
    // caller instead of leaving the worker's call.
    QN_LOG_ERROR("Error processing file name. " << QNLogText(error.what()));
    return false;
  }
}

bool QNThumbnailProvider::GetCachedThumbnail(QNThumbnailData& data) { return QNThumbnailCache::Read(data); }

void QNThumbnailProvider::SaveThumbnail(QNThumbnailData& data) { QNThumbnailCache::Save(data); }

bool QNThumbnailProvider::HandleImgJpg(QNThumbnailData& data) { return DecodeSourceFile(data, SourceDecoder::kJpeg); }
bool QNThumbnailProvider::HandleImgPng(QNThumbnailData& data) {
  return DecodeSourceFile(data, SourceDecoder::kPngThenJpeg);
}
bool QNThumbnailProvider::HandleImgGif(QNThumbnailData& data) { return DecodeSourceFile(data, SourceDecoder::kGif); }
bool QNThumbnailProvider::HandleImgBmp(QNThumbnailData& data) { return DecodeSourceFile(data, SourceDecoder::kBmp); }
bool QNThumbnailProvider::HandleImgWBMP(QNThumbnailData& data) { return DecodeSourceFile(data, SourceDecoder::kWbmp); }

bool QNThumbnailProvider::DecodeSourceFile(QNThumbnailData& data, SourceDecoder decoder) {
  // In these rows a null decoder selects the JPEG branch of DecodeFile. EXIF orientation is read
  // for JPEG and PNG; the other formats are taken as upright.
  static constexpr SourceDecoding kJpeg{QNPictureFormat::kJpeg, "JPEG", "HandleImgJpg: open file took: ", true,
                                        nullptr};
  static constexpr SourceDecoding kPng{QNPictureFormat::kPng, "PNG", "HandleImgPng: open file took: ", true,
                                       gdImageCreateFromPng};
  static constexpr SourceDecoding kGif{QNPictureFormat::kGif, "GIF", "HandleImgGif: open file took: ", false,
                                       gdImageCreateFromGif};
  static constexpr SourceDecoding kBmp{QNPictureFormat::kBmp, "BMP", "HandleImgBmp: open file took: ", false,
                                       gdImageCreateFromBmp};
  static constexpr SourceDecoding kWbmp{QNPictureFormat::kWbmp, "WBMP", nullptr, false, gdImageCreateFromWBMP};
  // WBMP is the final else, so a new SourceDecoder value without its own branch would be decoded
  // as WBMP.
  const SourceDecoding& how = decoder == SourceDecoder::kJpeg          ? kJpeg
                              : decoder == SourceDecoder::kPngThenJpeg ? kPng
                              : decoder == SourceDecoder::kGif         ? kGif
                              : decoder == SourceDecoder::kBmp         ? kBmp
                                                                       : kWbmp;

  QNFilePtr file = QNOpenRegularFile(data.path);
  if (!file) {
    QN_LOG_ERROR("Unable to open file " << QNLogText(Quoted(data.path)) << " in order to generate its thumbnail.");
    return HandleImgGeneric(data);
  }
  // This reads by path, apart from the open file; 1 means upright and leaves the picture unturned.
  const int orientation = how.readsOrientation ? QNReadExifOrientation(data.path) : 1;
  // The size comes from the header before decoding, because a small file can announce a huge
  // picture and a decoder allocates for what is announced. Using the open descriptor means that
  // the check and the decoder look at the same file.
  const auto header = QNPictureSize::FromDescriptor(fileno(file.get()));
  if (!QNPictureSize::Acceptable(how.format, header, Quoted(data.path))) return HandleImgGeneric(data);

  QNTimer timer;
  QNJpegDecoder::Picture picture = DecodeFile(file.get(), how.decode, data);
  if (!picture.image && decoder == SourceDecoder::kPngThenJpeg) {
    // Pictures are often named after the wrong format.
    std::rewind(file.get());
    // The header is judged again because the check depends on the format. The rewind before it is
    // needed since the PNG reader has already moved the file position.
    if (!QNPictureSize::Acceptable(QNPictureFormat::kJpeg, header, Quoted(data.path))) return HandleImgGeneric(data);
    picture = DecodeFile(file.get(), nullptr, data);
  }
  // The decoded picture no longer needs the file, so it is closed before the scaling starts.
  file.reset();
  if (how.timingText != nullptr) QN_LOG_DEBUG(how.timingText << timer.get_duration());

  // A failure to scale or encode is returned as it is, without trying image.jpg; GetThumbnailFor
  // then goes on to any_file.jpg.
  if (picture.image) return ResizePicture(picture, data, orientation);
  QN_LOG_ERROR("Invalid " << how.formatName << " format for " << QNLogText(Quoted(data.path)));
  return HandleImgGeneric(data);
}

bool QNThumbnailProvider::HandleAudioMp3(QNThumbnailData& data) {
  // libid3tag opens the path itself; make sure first that it is a regular
  // file, so that a FIFO never blocks the worker.
  if (QNOpenRegularDescriptor(data.path)) {
    // The tag, its frames and the picture bytes belong to this object, so it has to outlive the
    // decoding below.
    std::unique_ptr<id3_file, id3tagDeleter> file(id3_file_open(data.path.c_str(), ID3_FILE_MODE_READONLY));
    id3_tag* tag = file ? id3_file_tag(file.get()) : nullptr;
    // The index counts APIC frames, and the search returns null after the last one, which ends the
    // loop. A file without a tag skips the loop.
    for (unsigned index = 0; tag != nullptr; ++index) {
      id3_frame* frame = id3_tag_findframe(tag, "APIC", index);
      if (frame == nullptr) break;
      // An APIC frame has text encoding, MIME type, picture type, description and data as fields 0
      // to 4, so the data needs at least five fields. An unusable frame is skipped, not taken as
      // the end.
      if (frame->nfields <= 4) continue;
      const id3_field* type = id3_frame_field(frame, 1);
      const id3_field* bytes = id3_frame_field(frame, 4);
      if (type == nullptr || bytes == nullptr || id3_field_type(type) != ID3_FIELD_TYPE_LATIN1 ||
          id3_field_type(bytes) != ID3_FIELD_TYPE_BINARYDATA) {
        continue;
      }
      const id3_latin1_t* mimeText = id3_field_getlatin1(type);
      const std::string mime = ToLower(mimeText == nullptr ? "" : reinterpret_cast<const char*>(mimeText));
      id3_length_t length = 0;
      const id3_byte_t* picture = id3_field_getbinarydata(bytes, &length);
      // libid3tag's length is an unsigned long, while libgd's memory decoders take an int.
      if (picture == nullptr || length > INT_MAX) continue;

      const auto header = QNPictureSize::FromBytes(picture, length);
      const std::string what = "attached to " + Quoted(data.path);
      QNGdImage decoded;
      // Does nothing once a picture is decoded, so the calls can simply follow one another and the
      // first success stays. The size check is repeated because it depends on the format.
      auto attempt = [&](const MemoryDecoding& how) {
        if (!decoded && QNPictureSize::Acceptable(how.format, header, what)) {
          // libgd asks for a non-const pointer but only reads the bytes, which remain libid3tag's.
          decoded.reset(how.decode(static_cast<int>(length), const_cast<id3_byte_t*>(picture)));
        }
      };
      // The stated type merely decides what is tried first. An unlisted one such as "image/jpg"
      // goes straight to the fallback order, which begins with JPEG, and a wrong one ends up there
      // too.
      if (mime == "image/jpeg" || mime == "jpg" || mime == "jpeg") {
        attempt(kJpegFromMemory);
      } else if (mime == "image/gif" || mime == "gif") {
        attempt(kGifFromMemory);
      } else if (mime == "image/png" || mime == "png") {
        attempt(kPngFromMemory);
      }
      for (const MemoryDecoding& how : kFallbackOrder) attempt(how);
      // A picture that decodes but cannot be scaled does not end the search; the next frame gets
      // its turn. Attached pictures are taken as upright.
      if (decoded && ResizeImage(decoded.get(), data, 1)) return true;
    }
  }
  return HandleAudioGeneric(data);
}

bool QNThumbnailProvider::HandleImgGeneric(QNThumbnailData& data) {
  return DefaultPicture(data, kThumbFileDefaultImage, "HandleImgGeneric: open file took: ");
}
bool QNThumbnailProvider::HandleAudioGeneric(QNThumbnailData& data) {
  return DefaultPicture(data, kThumbFileDefaultAudio, nullptr);
}
bool QNThumbnailProvider::HandleVideoGeneric(QNThumbnailData& data) {
  return DefaultPicture(data, kThumbFileDefaultVideo, nullptr);
}
bool QNThumbnailProvider::HandleDoc(QNThumbnailData& data) {
  return DefaultPicture(data, kThumbFileDefaultDoc, nullptr);
}
bool QNThumbnailProvider::HandleUnknown(QNThumbnailData& data) {
  return DefaultPicture(data, kThumbFileDefaultAny, nullptr);
}

bool QNThumbnailProvider::DefaultPicture(QNThumbnailData& data, const char* fileName, const char* timingText) {
  const std::string path = (std::filesystem::path(data.defaultThumbnailFolder) / fileName).string();
  QNFilePtr file = QNOpenRegularFile(path);
  // A missing default picture gives a plain false, not another default, so the fallback handlers
  // cannot call each other in circles.
  if (!file) return false;
  if (!QNPictureSize::Acceptable(QNPictureFormat::kJpeg, QNPictureSize::FromDescriptor(fileno(file.get())),
                                 Quoted(path))) {
    return false;
  }
  QNTimer timer;
  // The null decoder means JPEG, so a default picture in another format would not be shown,
  // whatever its name.
  QNJpegDecoder::Picture picture = DecodeFile(file.get(), nullptr, data);
  file.reset();
  if (timingText != nullptr) QN_LOG_DEBUG(timingText << timer.get_duration());
  if (!picture.image) return false;
  // A successful ResizePicture sets cacheable, so clearing the flag before this call would have no
  // effect.
  const bool made = ResizePicture(picture, data, 1);
  // A default picture says nothing about the file: never cache it.
  data.cacheable = false;
  return made;
}

bool QNThumbnailProvider::ResizeImage(gdImagePtr picture, QNThumbnailData& data, int orientation) {
  // For a picture decoded at full size, whose own sides are also the source size.
  return ResizePicture(picture, gdImageSX(picture), gdImageSY(picture), data, orientation);
}

bool QNThumbnailProvider::ResizePicture(const QNJpegDecoder::Picture& picture, QNThumbnailData& data, int orientation) {
  // The full size can be larger than the image's own sides when a JPEG was decoded at a fraction.
  return ResizePicture(picture.image.get(), picture.fullWidth, picture.fullHeight, data, orientation);
}

bool QNThumbnailProvider::ResizePicture(gdImagePtr picture, int sourceWidth, int sourceHeight, QNThumbnailData& data,
                                        int orientation) {
  QNTimer timer;
  const uint32_t width = data.width;
  const uint32_t height = data.height;
  QN_LOG_INFO("Generating thumbnail for orientation: " << orientation);
  QN_LOG_INFO("Thumb is " << (data.fullScreen ? 1 : 0));
  QN_LOG_INFO("Thumb is " << width << "x" << height);
  QN_LOG_INFO("Image is " << sourceWidth << "x" << sourceHeight);

  // The geometry is the full-size picture's; a picture decoded smaller only
  // changes where its pixels are taken from.
  auto copyScaled = [&](gdImagePtr scaled, const QNThumbnailGeometry::Rect& shown, int scaledWidth, int scaledHeight) {
    // A 4000x3000 JPEG decoded at 1/8 is 500x375. For a 200x200 thumbnail the crop has left 500
    // and width 3000, which becomes left 63 and width 375 in the smaller picture.
    const QNThumbnailGeometry::Rect from =
        QNThumbnailGeometry::Scaled(shown, sourceWidth, sourceHeight, gdImageSX(picture), gdImageSY(picture));
    gdImageCopyResized(scaled, picture, 0, 0, from.left, from.top, scaledWidth, scaledHeight, from.width, from.height);
  };
  QNGdImage scaled;
  if (data.fullScreen) {
    float exactWidth = 0;
    float exactHeight = 0;
    int newWidth = 0;
    int newHeight = 0;
    if (!QNThumbnailGeometry::FullScreenSize(sourceWidth, sourceHeight, width, height, exactWidth, exactHeight,
                                             newWidth, newHeight)) {
      // The float sides are logged because the int ones may not have been set when the size does
      // not fit.
      LogAllocationFailure(exactWidth, exactHeight);
      return false;
    }
    QN_LOG_INFO("Fullscreen image is " << newWidth << "x" << newHeight);
    // A side truncated to 0 passes the size computation and is refused here.
    scaled = CreateThumbnailPicture(newWidth, newHeight);
    if (!scaled) return false;
    copyScaled(scaled.get(), {0, 0, sourceWidth, sourceHeight}, newWidth, newHeight);
  } else {
    QN_LOG_INFO("Thumbnail image is " << width << "x" << height);
    scaled = CreateThumbnailPicture(width, height);
    if (!scaled) return false;
    QNThumbnailGeometry::Rect crop;
    // CropRect must come first since it fills the crop. The product is taken in 64 bits: a
    // 3000x3000 picture at 4000x10 needs a crop of 1200000x3000, or 3600000000 pixels, more than
    // an int holds.
    if (!QNThumbnailGeometry::CropRect(sourceWidth, sourceHeight, width, height, crop) ||
        int64_t{crop.width} * crop.height > kMaxCropPixels) {
      QN_LOG_ERROR("Unable to crop a " << width << "x" << height << " thumbnail from a " << sourceWidth << "x"
                                       << sourceHeight << " picture: the crop is too large.");
      return false;
    }
    // These casts keep the values, as CreateThumbnailPicture has already refused sides above
    // INT_MAX.
    copyScaled(scaled.get(), crop, static_cast<int>(width), static_cast<int>(height));
  }

  QNGdImage result = std::move(scaled);
  // Turning comes after scaling, so just the thumbnail's pixels are moved. EXIF values 5 to 8
  // include a quarter turn, which makes a 256x192 thumbnail 192x256. Other values, 1 among them,
  // leave it alone.
  if (orientation >= 2 && orientation <= 8) {
    gdImagePtr oriented = nullptr;
    if (!OrientImage(result.get(), &oriented, orientation)) return false;
    // Frees the unturned picture and takes ownership of the turned one.
    result.reset(oriented);
  }

  int size = 0;
  void* png = gdImagePngPtr(result.get(), &size);
  if (png == nullptr || size <= 0) {
    // The buffer can be non-null with an unusable size, so it is released here as well; gdFree
    // accepts null.
    gdFree(png);
    QN_LOG_ERROR("Unable to convert resized thumbnail to PNG. Out of memory?");
    return false;
  }
  // The buffer comes from libgd's allocator and has to go back through gdDeleter, not delete. The
  // record is first changed here, so the failures above leave its image and size as they were.
  data.image = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(png), gdDeleter());
  data.imageSize = size;
  data.cacheable = true;
  QN_LOG_DEBUG("ResizeImage - took: " << timer.get_duration());
  return true;
}
