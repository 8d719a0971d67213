#pragma once
// The two tables that decide a file's library type from its name: extension
// to MIME type (read from the MIME types file) and MIME type to library type
// (read from the MIME mappings file). Both are keyed by the 32-bit FNV-1a hash
// of the lower-cased text, so two texts with one hash share an entry.
//
// The metadata extractor owns the tables (it derives from this class); the
// scanner and the folder watcher reach them through it. They are filled once
// on the run-loop thread before any reader starts and only read afterwards,
// from any thread, without a lock.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "library/qn_library_types.h"

inline constexpr const char* kQNStrLibraryTypeDocuments = "[documents]";
inline constexpr const char* kQNStrLibraryTypeMusics = "[musics]";
inline constexpr const char* kQNStrLibraryTypePictures = "[pictures]";
inline constexpr const char* kQNStrLibraryTypeVideos = "[videos]";

class QNMimeTables {
 public:
  QNMimeTables() = default;
  QNMimeTables(const QNMimeTables&) = delete;
  QNMimeTables& operator=(const QNMimeTables&) = delete;
  virtual ~QNMimeTables() = default;

  // Open each file and load it; a file that cannot be opened leaves its table
  // as it was (every lookup through it then gives nothing).
  void LoadMimeFiles(const std::string& typesPath, const std::string& mappingsPath);

  // Add the lines of an open stream to a table; neither closes the stream.
  void LoadMimeTypes(FILE* stream);
  void LoadMimeMappings(FILE* stream);

  // The MIME type of an extension given without its dot; empty when unknown.
  std::string MimeTypeFromExtension(const std::string& extension) const;
  // 0 for an empty text and for a MIME type without a mapping.
  QNLibraryTypes LibTypeFromMimeType(const std::string& mime) const;
  // The library type of a file path: its extension is the text after the last
  // "." of the path (the whole path when there is none).
  QNLibraryTypes LibTypeFromPath(const std::string& path) const;

  static int SkipWhitespace(const char* text, int pos, int limit);
  static int SkipNonWhitespace(const char* text, int pos, int limit);

 private:
  std::map<std::uint64_t, std::string> extension_to_mime_;
  std::map<std::uint64_t, QNLibraryTypes> mime_to_library_type_;
};
