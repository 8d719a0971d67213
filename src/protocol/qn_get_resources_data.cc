/*
 * Copies rows of a listing statement into records, turns records into JSON objects, and gathers
 * these with the paging numbers into one document. ReadRow empties the record, takes over the
 * columns and then derives name, library type, flags and parent from them; AddResouce picks the
 * file or folder shape and appends it to "res". The setters only fill slots, which reach the root
 * object when Serialize runs, so a slot set after that is not in the text. ToJsonString runs
 * Serialize itself, so a caller must not run it beforehand.
 */
#include "protocol/qn_get_resources_data.h"

#include <cmath>
#include <limits>

#include "common/qn_json_type_array.h"
#include "common/qn_json_type_bool.h"
#include "common/qn_json_type_int.h"
#include "common/qn_json_type_object.h"
#include "common/qn_json_type_string.h"
#include "library/qn_result_set.h"

namespace {

std::shared_ptr<QNJsonTypeBase> Int(std::int64_t value) { return std::make_shared<QNJsonTypeInt>(value); }
std::shared_ptr<QNJsonTypeBase> Text(const std::string& value) { return std::make_shared<QNJsonTypeString>(value); }

// Clients read "genre", "artist" and "rating" as lists.
std::shared_ptr<QNJsonTypeBase> OneTextList(const std::string& value) {
  auto list = std::make_shared<QNJsonTypeArray>();
  list->AddValue(Text(value));
  return list;
}

// Reads into a local, so a column that does not fit leaves the field as it was. ReadRow relies on
// this together with Clear: the field then stays 0.
void ReadInt32(const QNResultSet& row, int column, std::int32_t& field) {
  int value = 0;
  if (row.GetIntValue(column, &value)) {
    field = value;
  }
}

void ReadInt64(const QNResultSet& row, int column, std::int64_t& field) {
  long long value = 0;
  if (row.GetInt64Value(column, &value)) {
    field = value;
  }
}

// The text is copied into the field, so the record does not depend on the row's pointer
// afterwards. The copy ends at the first NUL.
void ReadText(const QNResultSet& row, int column, std::string& field) {
  const char* value = nullptr;
  if (row.GetTextValue(column, &value) && value != nullptr) {
    field = value;
  }
}

// ReadRow calls this only for a row with non-zero metadata; for other rows these fields keep their
// cleared values.
void ReadMediaFields(const QNResultSet& row, QNGetResourcesData::QNResource& resource) {
  using Data = QNGetResourcesData;
  ReadText(row, Data::kColumnTitle, resource.title);
  ReadInt32(row, Data::kColumnYear, resource.year);
  ReadText(row, Data::kColumnGenre, resource.genre);
  double duration = 0.0;
  if (row.GetDoubleValue(Data::kColumnDuration, &duration)) {
    resource.duration = duration;
  }
  ReadText(row, Data::kColumnArtist, resource.artist);
  ReadText(row, Data::kColumnAlbum, resource.album);
  ReadText(row, Data::kColumnAlbumArtist, resource.aartist);
  ReadInt32(row, Data::kColumnTrack, resource.track);
  ReadText(row, Data::kColumnDescription, resource.description);
  ReadText(row, Data::kColumnRating, resource.rating);
}

}  // namespace

// The array exists from the start while the other slots are null, so a listing without rows still
// writes "res", as an empty array.
QNGetResourcesData::QNGetResourcesData() : res_(std::make_shared<QNJsonTypeArray>()) {}

QNGetResourcesData::~QNGetResourcesData() = default;

void QNGetResourcesData::set_stat(const std::string& stat) { stat_ = Text(stat); }
void QNGetResourcesData::set_mcount(std::int64_t value) { mcount_ = Int(value); }
void QNGetResourcesData::set_recents(std::int64_t value) { recents_ = Int(value); }
void QNGetResourcesData::set_lmid(std::int64_t value) { lmid_ = Int(value); }
void QNGetResourcesData::set_mid(std::int64_t value) { mid_ = Int(value); }

// "taken" is written for every file, the rest only when metadata is non-zero and the value is
// neither 0 nor empty. Duration is tested before it is truncated: 0.4 seconds passes the test and
// is written as 0, while 0.0 leaves the key out.
std::shared_ptr<QNJsonTypeBase> QNGetResourcesData::MediaInfoOf(const QNResource& resource) {
  auto info = std::make_shared<QNJsonTypeObject>();
  info->AddField("taken", Int(resource.taken));
  if (resource.metadata == 0) {
    return info;
  }
  if (!resource.title.empty()) info->AddField("title", Text(resource.title));
  if (resource.year != 0) info->AddField("year", Int(resource.year));
  if (!resource.genre.empty()) info->AddField("genre", OneTextList(resource.genre));
  if (resource.duration != 0.0) info->AddField("duration", Int(DurationSeconds(resource.duration)));
  if (!resource.artist.empty()) info->AddField("artist", OneTextList(resource.artist));
  if (!resource.album.empty()) info->AddField("album", Text(resource.album));
  if (!resource.aartist.empty()) info->AddField("aartist", Text(resource.aartist));
  if (resource.track != 0) info->AddField("track", Int(resource.track));
  if (!resource.description.empty()) info->AddField("description", Text(resource.description));
  if (!resource.rating.empty()) info->AddField("rating", OneTextList(resource.rating));
  return info;
}

void QNGetResourcesData::AddResouce(const QNResource& resource) {
  // The first character of the type alone decides: anything but a file
  // (folder, virtual library, a deleted resource's empty type) is a folder.
  const bool isFile = !resource.type.empty() && resource.type[0] == 'f';
  auto object = std::make_shared<QNJsonTypeObject>();
  object->AddField("id", Int(resource.id));
  object->AddField("isFavorite", std::make_shared<QNJsonTypeBool>(resource.isFavorite != 0));
  object->AddField("lastAccess", Int(resource.lastAccess));
  object->AddField("libflags", Int(resource.libflags));
  object->AddField("libtype", Int(resource.libtype));
  object->AddField("mid", Int(resource.mid));
  object->AddField("mtype", Text(resource.mtype));
  object->AddField("name", Text(resource.name));
  object->AddField("path", Text(resource.path));
  object->AddField("pid", Int(resource.pid));
  // A folder reports size 0 whatever its size column held, and passes its type on unchanged. A
  // file's type is cut to "f", however long the stored text is.
  if (isFile) {
    object->AddField("mediaInfo", MediaInfoOf(resource));
    object->AddField("size", Int(resource.size));
    object->AddField("type", Text("f"));
  } else {
    object->AddField("rootFolder", Int(resource.rootFolder));
    object->AddField("size", Int(0));
    object->AddField("type", Text(resource.type));
  }
  res_->AddValue(object);
}

// A null slot means never set and its key is left out; a slot set to 0 is written, so
// set_mcount(0) gives "mcount": 0.
void QNGetResourcesData::Serialize() {
  if (stat_) AddField("stat", stat_);
  if (mcount_) AddField("mcount", mcount_);
  if (recents_) AddField("recents", recents_);
  AddField("res", res_);
  if (lmid_) AddField("lmid", lmid_);
  if (mid_) AddField("mid", mid_);
}

std::string QNGetResourcesData::ToJsonString() {
  Serialize();
  // The base class must be named here: an unqualified call would find this same method and recurse
  // without end.
  return QNRequestData::ToJsonString();
}

// Values a 32-bit number cannot hold (or NaN) are pinned instead of
// converted, which would be undefined.
std::int32_t QNGetResourcesData::DurationSeconds(double seconds) {
  // NaN compares false with everything, so it would slip past both range tests below and reach the
  // cast.
  if (std::isnan(seconds)) {
    return 0;
  }
  // Both limits are exact as doubles, so the comparisons are exact too. 2147483647.5 truncates to
  // 2147483647 and returns the maximum; the infinities are caught by the same two tests.
  const double whole = std::trunc(seconds);
  if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(whole);
}

std::string QNGetResourcesData::NameOfPath(const std::string& path) {
  std::string name;
  SetNameOfPath(path, name);
  return name;
}

// For "/a/b.mp3" the last slash is at 2, so the name is the text from 3 on, "b.mp3". For "/a/" the
// slash at 2 is the last of 3 characters, which gives ".". The test for "/" comes first because
// that path would otherwise give "." as well.
void QNGetResourcesData::SetNameOfPath(const std::string& path, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (path == "/" || slash == std::string::npos) {
    name = path;
  } else if (slash + 1 == path.size()) {
    name = ".";
  } else {
    name.assign(path, slash + 1);
  }
}

QNGetResourcesData::QNResource QNGetResourcesData::ResourceFromRow(const QNResultSet& row,
                                                                   std::int64_t sharedFolderId) {
  QNResource resource;
  ReadRow(row, sharedFolderId, resource);
  return resource;
}

// A field added to the record must be reset here too, or a record reused for the next row would
// carry the previous row's value.
void QNGetResourcesData::QNResource::Clear() {
  for (std::string* text :
       {&title, &genre, &artist, &album, &aartist, &description, &rating, &path, &type, &name, &mtype}) {
    text->clear();
  }
  year = track = isFavorite = libtype = libflags = metadata = rootFolder = 0;
  duration = 0.0;
  taken = id = pid = lastAccess = size = mid = 0;
}

void QNGetResourcesData::ReadRow(const QNResultSet& row, std::int64_t sharedFolderId, QNResource& resource) {
  // Must come before the reads, which leave a field alone when its column does not fit.
  resource.Clear();
  ReadInt64(row, kColumnId, resource.id);
  ReadInt64(row, kColumnParentId, resource.pid);
  ReadInt32(row, kColumnIsFavorite, resource.isFavorite);
  ReadInt64(row, kColumnLastModified, resource.lastAccess);

  const char* path = nullptr;
  if (!row.GetTextValue(kColumnPath, &path) || path == nullptr) {
    resource.path = kMissingPathName;
  } else if (*path == '\0') {
    resource.path = kEmptyPathName;
  } else {
    resource.path = path;
  }

  ReadText(row, kColumnType, resource.type);
  ReadInt64(row, kColumnSize, resource.size);
  ReadInt32(row, kColumnLibType, resource.libtype);
  ReadInt64(row, kColumnModificationId, resource.mid);
  ReadInt32(row, kColumnGoodMetadata, resource.metadata);
  ReadText(row, kColumnModificationType, resource.mtype);
  ReadInt32(row, kColumnRootFolder, resource.rootFolder);
  ReadInt64(row, kColumnTaken, resource.taken);
  if (resource.metadata != 0) {
    ReadMediaFields(row, resource);
  }

  if (!resource.path.empty()) {
    SetNameOfPath(resource.path, resource.name);
  }
  // Replaces the value read from the column: a folder stored with library type 4 lists 15. Only
  // types starting with 'd' are changed; another non-file type keeps its column value, though
  // AddResouce gives it the folder shape.
  if (!resource.type.empty() && resource.type[0] == 'd') {
    resource.libtype = kAllLibraryTypes;
  }
  resource.libflags = kAllLibraryTypes;
  // Makes the shared folder the top of the listing; rows below it keep their real parent. The test
  // against 0 keeps a row whose id could not be read, and so stayed 0, from matching when there is
  // no share.
  if (sharedFolderId != 0 && resource.id == sharedFolderId) {
    resource.pid = 0;
  }
}
