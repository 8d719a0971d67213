// Fuzz target: any bytes through the JSON reader, and the same bytes as a
// text value through the body writer with its UTF-8 repair.
//
// Checks, besides the absence of crashes and leaks: the reader answers 0 or
// 2; what the compact writer prints of the map reads back (unless a float was
// not finite, which JSON cannot write); the body writer's text is valid UTF-8
// and gives back the repaired value.

#include <utf8.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "common/json_parser.h"
#include "common/qn_json_type_string.h"
#include "common/qn_logger.h"
#include "common/qn_request_data.h"
#include "common/qn_utf8_utils.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckReader(const std::string& text) {
  JSON::JSONParser parser;
  const int result = parser.parse(text.data(), static_cast<unsigned>(text.size()));
  Check(result == JSON::JSONParser::kParseOk || result == JSON::JSONParser::kParseInvalidJson);

  const std::string written = parser.buildJSONRepresentation();
  JSON::JSONParser again;
  if (again.parse(written.data(), static_cast<unsigned>(written.size())) != JSON::JSONParser::kParseOk) {
    Check(written.find("inf") != std::string::npos || written.find("nan") != std::string::npos);
  }
}

// The repair must give exactly what UTF8-CPP's plain replace_invalid gives.
void CheckRepair(const std::string& text) {
  std::string expected;
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(expected), 0xFFFD);
  Check(convert_to_utf8(text) == expected);
}

void CheckBodyWriter(const std::string& text) {
  QNRequestData body;
  body.AddField("k", std::make_shared<QNJsonTypeString>(text));
  const std::string json = body.ToJsonString();
  Check(utf8::is_valid(json.begin(), json.end()));
  JSON::JSONParser parser;
  Check(parser.parse(json.data(), static_cast<unsigned>(json.size())) == JSON::JSONParser::kParseOk);
  auto node = parser.node("k");
  Check(node && node->type == JSON::JSONNodeTypeString && node->stringValue == convert_to_utf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;  // the reader's DEBUG lines are not what is tested
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckReader(text);
  CheckRepair(text);
  CheckBodyWriter(text);
  return 0;
}
