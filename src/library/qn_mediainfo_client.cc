/*
 * Asks the helper for one file's metadata and turns its JSON reply into a typed result.
 * ExecuteCommand sends the path and hands the raw reply to InterpretResult, which needs no client
 * state and can be used alone. Values are read as JSON strings, and the numeric fields are
 * converted from that text, falling back to 0.
 */
#include "library/qn_mediainfo_client.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <utility>

#include "common/json_parser.h"
#include "common/qn_constants.h"
#include "common/qn_json_type_string.h"
#include "common/qn_request_data.h"
#include "common/qn_utils.h"

namespace {

// A missing key and a value of another JSON type look the same to the caller: an unquoted 2009
// reads as empty text.
std::string TextOf(const JSON::JSONParser& parser, const std::string& key) {
  const auto node = parser.node(key);
  return node != nullptr && node->type == JSON::JSONNodeTypeString ? node->stringValue : std::string();
}

// The leading decimal number of a text ("2009-05-01" gives 2009, "3/12"
// gives 3), 0 when it does not begin with one.
int LeadingInt(const std::string& text) {
  const std::optional<long long> value = LeadingNumber(text);
  // The range is checked before narrowing, so 3000000000 gives 0 instead of a wrapped number.
  if (!value || *value > INT32_MAX || *value < INT32_MIN) {
    return 0;
  }
  return static_cast<int>(*value);
}

// Milliseconds as text to seconds; 0 for a text that is no finite number.
double SecondsFromMilliseconds(const std::string& text) {
  double value = 0.0;
  // from_chars ignores the locale and stops at the first character that does not fit, so "215040"
  // gives 215.04 and "215000 ms" gives 215. It also accepts "inf" and "nan", which is why isfinite
  // is tested.
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || !std::isfinite(value)) {
    return 0.0;
  }
  return value / 1000.0;
}

}  // namespace

QNMediaInfoClient::QNMediaInfoClient(int logLevel, std::filesystem::path logFolder, std::filesystem::path helperFolder,
                                     Timing timing)
    : QNAbstractHelperProcess(logLevel, std::move(logFolder), std::move(helperFolder), timing) {}

const char* QNMediaInfoClient::getProcessPath() const { return kQNMediaInfoHelper.c_str(); }

std::string QNMediaInfoClient::ProcessName() const { return kQNMediaInfoHelper; }

std::shared_ptr<QNProcessHelperSocket> QNMediaInfoClient::CreateSocket() {
  return std::make_shared<QNProcessHelperSocket>(
      QNProcessHelperSocket::HelperSocketPath(QNProcessHelperSocket::kQNMediaInfoSocketName), timing().connectTimeout,
      timing().receiveTimeout);
}

std::shared_ptr<QNMediaInfoCommandResult> QNMediaInfoClient::ExecuteCommand(std::string path) {
  bool answered = false;
  // For callers that do not need to tell a failed exchange from an answer without fields.
  return ExecuteCommand(path, answered);
}

std::shared_ptr<QNMediaInfoCommandResult> QNMediaInfoClient::ExecuteCommand(const std::string& path, bool& answered) {
  QNRequestData request;
  request.AddField("filePath", std::make_shared<QNJsonTypeString>(path));
  const std::string text = request.ToJsonString();
  std::shared_ptr<unsigned char> reply;
  const int result = ExecuteCommandInternal(reinterpret_cast<const unsigned char*>(text.data()),
                                            static_cast<unsigned>(text.size()), reply);
  // The helper always answers with an object, "{}" at the least.
  answered = result > 0;
  // A length of 0 passes this test but is turned away by InterpretResult, so it too ends as an
  // empty pointer with answered false. A reply of "{}" has length 2: answered is true and the
  // pointer is still empty.
  if (result < 0) {
    return nullptr;
  }
  return InterpretResult(reply, static_cast<unsigned>(result));
}

std::shared_ptr<QNMediaInfoCommandResult> QNMediaInfoClient::InterpretResult(
    const std::shared_ptr<unsigned char>& reply, unsigned length) {
  if (reply == nullptr || length == 0) {
    return nullptr;
  }
  JSON::JSONParser parser;
  // The length is passed along because the reply is a counted buffer. An object without members
  // parses well but has no nodes, and so gives no result.
  if (parser.parse(reinterpret_cast<const char*>(reply.get()), length) != JSON::JSONParser::kParseOk ||
      parser.nodes().empty()) {
    return nullptr;
  }
  // From here on a result is always returned: an object holding none of these keys gives empty
  // texts and zero numbers.
  auto result = std::make_shared<QNMediaInfoCommandResult>();
  result->title = TextOf(parser, "Title");
  result->year = LeadingInt(TextOf(parser, "Released_Date"));
  result->genre = TextOf(parser, "Genre");
  result->duration = SecondsFromMilliseconds(TextOf(parser, "Duration"));
  result->artist = TextOf(parser, "Performer");
  result->album = TextOf(parser, "Album");
  result->albumArtist = TextOf(parser, "Album/Performer");
  result->track = LeadingInt(TextOf(parser, "Track/Position"));
  result->description = TextOf(parser, "Description");
  result->rating = TextOf(parser, "Rating");
  result->extension = TextOf(parser, "FileExtension");
  return result;
}
