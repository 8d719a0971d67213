#include "common/qn_json_escape.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

std::string JsonEscape(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  // The writer adds the surrounding quotes; the caller places its own.
  return std::string(buffer.GetString() + 1, buffer.GetSize() - 2);
}
