#pragma once
// QNGetResourcesData: the listing document of one get-resources packet
// (0xC2): "stat", the paging numbers "lmid", "mid", "mcount", "recents", and
// the "res" array with one object per listed row. QNResource is one row of a
// listing statement; ResourceFromRow reads it from the statement's 23
// columns and AddResouce turns it into a file or folder object.
//
// Threads: a document is built, written once and dropped by one thread (the
// connection's read thread); no locking of its own. Rows are read while the
// caller holds the library lock shared.
//
// Guarantees: a column is taken only when it holds exactly the storage class
// its field expects (anything else leaves the field at 0 or empty), so a
// revision whose resource row is gone still lists, as a deletion.

#include <cstdint>
#include <memory>
#include <string>

#include "common/qn_request_data.h"

class QNJsonTypeArray;
class QNJsonTypeBase;
class QNResultSet;

class QNGetResourcesData : public QNRequestData {
 public:
  // Paths that stand in for a missing one: an empty TEXT, and NULL or a
  // value of another class (a revision of a resource that no longer exists).
  static inline const std::string kEmptyPathName = "INVALID-NAME_U-N0";
  static inline const std::string kMissingPathName = "INVALID-NAME_U-N-";
  // Every library type bit: what a folder shows, and every row's flags.
  static constexpr std::int32_t kAllLibraryTypes = 15;

  // The column positions of every listing statement.
  enum Column : int {
    kColumnId = 0,
    kColumnParentId,
    kColumnIsFavorite,
    kColumnLastModified,
    kColumnPath,
    kColumnType,
    kColumnSize,
    kColumnLibType,
    kColumnTitle,
    kColumnYear,
    kColumnGenre,
    kColumnDuration,
    kColumnArtist,
    kColumnAlbum,
    kColumnAlbumArtist,
    kColumnTrack,
    kColumnDescription,
    kColumnRating,
    kColumnModificationId,
    kColumnGoodMetadata,
    kColumnModificationType,
    kColumnRootFolder,
    kColumnTaken,
    kColumnCount
  };

  // One listed row; numbers 0 and texts empty until set.
  struct QNResource {
    std::string title;
    std::int32_t year = 0;
    std::string genre;
    double duration = 0.0;
    std::string artist;
    std::string album;
    std::string aartist;
    std::int32_t track = 0;
    std::string description;
    std::string rating;
    std::int64_t taken = 0;
    std::int64_t id = 0;
    std::int64_t pid = 0;
    std::int32_t isFavorite = 0;
    std::int64_t lastAccess = 0;
    std::string path;
    std::string type;
    std::int64_t size = 0;
    std::int32_t libtype = 0;
    std::int32_t libflags = 0;
    std::int64_t mid = 0;
    std::int32_t metadata = 0;  // non-zero: the media fields are valid
    std::int32_t rootFolder = 0;
    std::string name;
    std::string mtype;

    // Every number 0 and every text empty, the texts keeping their room.
    void Clear();
  };

  QNGetResourcesData();
  ~QNGetResourcesData() override;

  void set_stat(const std::string& stat);
  void set_mcount(std::int64_t value);
  void set_recents(std::int64_t value);
  void set_lmid(std::int64_t value);
  void set_mid(std::int64_t value);

  // Appends the row's object to "res".
  void AddResouce(const QNResource& resource);

  // Puts the filled slots into the root object. Run once: the root keeps the
  // first value of a key.
  void Serialize();
  // Serialize, then the pretty-printed text (invalid UTF-8 repaired).
  std::string ToJsonString();

  // The row the result set stands on. In share mode the shared folder's own
  // row (id == sharedFolderId) gets parent 0; 0 means no share.
  static QNResource ResourceFromRow(const QNResultSet& row, std::int64_t sharedFolderId = 0);
  // The same into an existing record, whose texts keep their room: a
  // listing reads a thousand rows into one record without allocating.
  static void ReadRow(const QNResultSet& row, std::int64_t sharedFolderId, QNResource& resource);
  // The last path component: the text after the last "/", "." after a
  // trailing "/", "/" for "/" itself, the whole text without "/".
  static std::string NameOfPath(const std::string& path);
  static void SetNameOfPath(const std::string& path, std::string& name);
  // "duration" of a file's media information: the seconds truncated toward
  // zero to a 32-bit number (59.9 gives 59, -1.5 gives -1).
  static std::int32_t DurationSeconds(double seconds);

 private:
  static std::shared_ptr<QNJsonTypeBase> MediaInfoOf(const QNResource& resource);

  std::shared_ptr<QNJsonTypeBase> stat_;
  std::shared_ptr<QNJsonTypeBase> mcount_;
  std::shared_ptr<QNJsonTypeBase> recents_;
  std::shared_ptr<QNJsonTypeBase> lmid_;
  std::shared_ptr<QNJsonTypeBase> mid_;
  std::shared_ptr<QNJsonTypeArray> res_;
};
