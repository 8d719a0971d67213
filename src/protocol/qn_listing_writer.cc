#include "protocol/qn_listing_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/qn_utf8_utils.h"

namespace {

using Printer = QNRequestDataSerializer::Printer;

void Key(Printer& printer, const char* key) { printer.Key(key, static_cast<rapidjson::SizeType>(std::strlen(key))); }

void String(Printer& printer, const std::string& value) {
  printer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

}  // namespace

QNListingWriter::QNListingWriter() : printer_(rows_) {
  // The same nesting as in the finished document: the root object, "res".
  printer_.StartObject();
  Key(printer_, "res");
  printer_.StartArray();
  arrayStart_ = rows_.length - 1;
}

void QNListingWriter::WriteInt(const char* key, std::int64_t value) {
  Key(printer_, key);
  printer_.Int64(value);
}

void QNListingWriter::WriteText(const char* key, const std::string& value) {
  Key(printer_, key);
  String(printer_, value);
}

// Clients read "genre", "artist" and "rating" as lists.
void QNListingWriter::WriteTextList(const char* key, const std::string& value) {
  Key(printer_, key);
  printer_.StartArray();
  String(printer_, value);
  printer_.EndArray();
}

// Keys in byte order; each media key only under its condition.
void QNListingWriter::WriteMediaInfo(const QNGetResourcesData::QNResource& resource) {
  Key(printer_, "mediaInfo");
  printer_.StartObject();
  const bool media = resource.metadata != 0;
  if (media && !resource.aartist.empty()) WriteText("aartist", resource.aartist);
  if (media && !resource.album.empty()) WriteText("album", resource.album);
  if (media && !resource.artist.empty()) WriteTextList("artist", resource.artist);
  if (media && !resource.description.empty()) WriteText("description", resource.description);
  if (media && resource.duration != 0.0) {
    WriteInt("duration", QNGetResourcesData::DurationSeconds(resource.duration));
  }
  if (media && !resource.genre.empty()) WriteTextList("genre", resource.genre);
  if (media && !resource.rating.empty()) WriteTextList("rating", resource.rating);
  WriteInt("taken", resource.taken);
  if (media && !resource.title.empty()) WriteText("title", resource.title);
  if (media && resource.track != 0) WriteInt("track", resource.track);
  if (media && resource.year != 0) WriteInt("year", resource.year);
  printer_.EndObject();
}

void QNListingWriter::AddResource(const QNGetResourcesData::QNResource& resource) {
  // The first character of the type alone decides: anything but a file
  // (folder, virtual library, a deleted resource's empty type) is a folder.
  const bool isFile = !resource.type.empty() && resource.type[0] == 'f';
  printer_.StartObject();
  WriteInt("id", resource.id);
  Key(printer_, "isFavorite");
  printer_.Bool(resource.isFavorite != 0);
  WriteInt("lastAccess", resource.lastAccess);
  WriteInt("libflags", resource.libflags);
  WriteInt("libtype", resource.libtype);
  if (isFile) WriteMediaInfo(resource);
  WriteInt("mid", resource.mid);
  WriteText("mtype", resource.mtype);
  WriteText("name", resource.name);
  WriteText("path", resource.path);
  WriteInt("pid", resource.pid);
  if (!isFile) WriteInt("rootFolder", resource.rootFolder);
  WriteInt("size", isFile ? resource.size : 0);
  Key(printer_, "type");
  if (isFile) {
    printer_.String("f", 1);
  } else {
    String(printer_, resource.type);
  }
  printer_.EndObject();
}

std::string QNListingWriter::Finish(std::int64_t lmid, std::int64_t mid, std::int64_t mcount, std::int64_t recents,
                                    const std::string& stat) {
  printer_.EndArray();
  // The top level with an empty "res", whose "[]" the rows' array replaces.
  QNRequestDataSerializer::QNJsonMemoryStruct top;
  Printer printer(top);
  printer.StartObject();
  Key(printer, "lmid");
  printer.Int64(lmid);
  Key(printer, "mcount");
  printer.Int64(mcount);
  Key(printer, "mid");
  printer.Int64(mid);
  Key(printer, "recents");
  printer.Int64(recents);
  Key(printer, "res");
  printer.StartArray();
  const std::size_t emptyArray = top.length - 1;
  printer.EndArray();
  Key(printer, "stat");
  String(printer, stat);
  printer.EndObject();

  // After a failed allocation a buffer holds a cut text and the document
  // ends early, as the serializer's does; the bounds below keep it so.
  const std::size_t split = std::min(emptyArray, top.length);
  const std::size_t rowsStart = std::min(arrayStart_, rows_.length);
  std::string text;
  text.reserve(top.length + rows_.length - rowsStart);
  text.append(top.text, 0, split);
  text.append(rows_.text, rowsStart, rows_.length - rowsStart);
  if (split + 2 <= top.length) text.append(top.text, split + 2, top.length - split - 2);
  if (!QNRequestDataSerializer::Utf8Repair()) return text;
  return convert_to_utf8(std::move(text));
}
