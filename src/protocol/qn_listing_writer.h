#pragma once
// Writes the listing document of one get-resources packet straight from its
// rows: each row's object goes into the text as the row is read, with no
// JSON tree built, copied and freed per row. The text is the one
// QNGetResourcesData makes for the same rows, byte for byte: the same
// pretty printer and layout, keys in byte order, the same file and folder
// objects, invalid UTF-8 replaced when the serializer's repair is on.
//
// The top-level numbers ("lmid", "mcount", "mid", "recents") come before
// "res" in the text but are known only after the last row, so the rows are
// written into a buffer of their own at the array's nesting depth, and
// Finish puts the small top level around them.
//
// Threads: one writer per packet, used by one thread (the connection's read
// thread); no locking of its own.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/qn_request_data_serializer.h"
#include "protocol/qn_get_resources_data.h"

class QNListingWriter {
 public:
  QNListingWriter();
  QNListingWriter(const QNListingWriter&) = delete;
  QNListingWriter& operator=(const QNListingWriter&) = delete;

  // Appends the row's file or folder object to "res".
  void AddResource(const QNGetResourcesData::QNResource& resource);

  // The document's text. Call once, after the last row.
  std::string Finish(std::int64_t lmid, std::int64_t mid, std::int64_t mcount, std::int64_t recents,
                     const std::string& stat);

 private:
  void WriteInt(const char* key, std::int64_t value);
  void WriteText(const char* key, const std::string& value);
  void WriteTextList(const char* key, const std::string& value);
  void WriteMediaInfo(const QNGetResourcesData::QNResource& resource);

  QNRequestDataSerializer::QNJsonMemoryStruct rows_;
  QNRequestDataSerializer::Printer printer_;
  // Where "[" of the "res" array is in rows_.
  std::size_t arrayStart_ = 0;
};
