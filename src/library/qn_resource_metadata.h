#pragma once
// The metadata of one library file as the library keeps it: the row it
// belongs to, the media columns, its library-type bits and the status-change
// time the metadata was taken at. A plain record; copies are independent.

#include <cstdint>
#include <string>

class QNResourceMetadata {
 public:
  QNResourceMetadata() = default;
  // A record for one pending row; every media field starts empty or 0.
  QNResourceMetadata(int64_t rowid, const std::string& path, int64_t mdTaken);
  virtual ~QNResourceMetadata() = default;
  QNResourceMetadata(const QNResourceMetadata&) = default;
  QNResourceMetadata& operator=(const QNResourceMetadata&) = default;

  int64_t rowid = 0;        // ROWID of the file's row in t_resources
  std::string path;         // full path of the file
  std::string title;        // mdTitle
  int year = 0;             // mdYear
  std::string genre;        // mdGenre
  double duration = 0.0;    // mdDuration, seconds
  std::string artist;       // mdArtist
  std::string album;        // mdAlbum
  std::string albumArtist;  // mdAlbumArtist
  int track = 0;            // mdTrack
  std::string description;  // mdDescription
  std::string rating;       // mdRating
  int libType = 0;          // library-type bits of the file
  int64_t mdTaken = 0;      // mdTaken
};
