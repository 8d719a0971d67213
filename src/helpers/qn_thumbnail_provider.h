#pragma once
// The thumbnail maker of quarnel_gd. For one request record it serves the
// cached thumbnail of the same source version, size and mode, or picks a
// handler by the file's extension, which decodes the picture (the source
// file, the picture attached to an MP3 file, or a default picture of the
// default thumbnail folder), scales or crops it to the requested size, turns
// it upright by its EXIF orientation and encodes it as PNG; thumbnails of
// real pictures are then saved in the cache folder, default pictures never.
//
// Threads: GetThumbnailFor is called by every worker thread; it holds the
// provider's mutex for the whole of its work, so one thumbnail is made at a
// time and libgd, libexif and libid3tag are used by one thread at a time.
// The extension map is built by the constructor and only read afterwards.

#include <gd.h>

#include <map>
#include <string>

#include "common/qn_mutex.h"

struct QNThumbnailData;

class QNThumbnailProvider {
 public:
  using Handler = bool (QNThumbnailProvider::*)(QNThumbnailData&);

  // Default pictures in the default thumbnail folder (JPEG files).
  static constexpr const char* kThumbFileDefaultAny = "any_file.jpg";
  static constexpr const char* kThumbFileDefaultDoc = "doc.jpg";
  static constexpr const char* kThumbFileDefaultAudio = "audio.jpg";
  static constexpr const char* kThumbFileDefaultVideo = "video.jpg";
  static constexpr const char* kThumbFileDefaultImage = "image.jpg";

  QNThumbnailProvider();
  QNThumbnailProvider(const QNThumbnailProvider&) = delete;
  QNThumbnailProvider& operator=(const QNThumbnailProvider&) = delete;

  // True when the record's image holds a PNG thumbnail: cached, made, or a
  // default picture; false when not even a default picture could be made.
  [[nodiscard]] bool GetThumbnailFor(QNThumbnailData& data);
  [[nodiscard]] bool GetCachedThumbnail(QNThumbnailData& data);
  void SaveThumbnail(QNThumbnailData& data);

  // The extension of the path's last element from its last dot, without the
  // dot, in lower case ("" when there is none): "Photo.JPG" -> "jpg",
  // ".png" -> "png".
  static std::string ExtensionOf(const std::string& path);
  // The handler of an extension, or null when it has none.
  Handler HandlerFor(const std::string& extension) const;
  const std::map<std::string, Handler>& extension_map() const { return extensionMap_; }

  // Decoding handlers: on a file that cannot be opened or decoded they fall
  // back to HandleImgGeneric.
  bool HandleImgJpg(QNThumbnailData& data);
  bool HandleImgPng(QNThumbnailData& data);
  bool HandleImgGif(QNThumbnailData& data);
  bool HandleImgBmp(QNThumbnailData& data);
  bool HandleImgWBMP(QNThumbnailData& data);
  // The first attached picture of the ID3 tag that decodes and scales, else
  // HandleAudioGeneric.
  bool HandleAudioMp3(QNThumbnailData& data);
  // Default pictures: image.jpg, audio.jpg, video.jpg, doc.jpg, any_file.jpg.
  bool HandleImgGeneric(QNThumbnailData& data);
  bool HandleAudioGeneric(QNThumbnailData& data);
  bool HandleVideoGeneric(QNThumbnailData& data);
  bool HandleDoc(QNThumbnailData& data);
  bool HandleUnknown(QNThumbnailData& data);

  // Scales (full screen) or crops the picture to the record's size, applies
  // an orientation of 2 to 8, encodes PNG into the record and marks it
  // cacheable. False when a picture cannot be made or encoded.
  bool ResizeImage(gdImagePtr picture, QNThumbnailData& data, int orientation);

 private:
  enum class SourceDecoder { kJpeg, kPngThenJpeg, kGif, kBmp, kWbmp };

  void AddHandlers(const char* const* begin, const char* const* end, Handler handler);
  bool DecodeSourceFile(QNThumbnailData& data, SourceDecoder decoder);
  bool DefaultPicture(QNThumbnailData& data, const char* fileName, const char* timingText);

  std::map<std::string, Handler> extensionMap_;
  // Held for the whole of GetThumbnailFor: it guards the libraries' use,
  // not a member.
  QNRecursiveMutex mutex_;
};
