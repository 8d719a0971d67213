/*
 * Serves thumbnail requests: a JSON frame is decoded into a record, the provider fills in the
 * image, and the bytes go back on the same connection. Each path through ProcessCommand makes one
 * attempt to reply, so a requester waiting for its answer also hears of failures. The record lives
 * on the stack of the call, which leaves the provider as the only member that concurrent requests
 * share.
 */
#include "helpers/qn_gd_helper.h"

#include <gd.h>
#include <gd_errors.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/json_parser.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_timer.h"
#include "library/qn_thumbnail_data.h"

namespace {

// Receives libgd's printf-style messages. Text beyond 511 characters is cut off, and trailing line
// ends are removed before logging.
void LogGdMessage(int priority, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, arguments);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // The priorities follow syslog, where a lower number is more severe, so this takes in errors as
  // well as warnings.
  if (priority <= GD_WARNING) {
    QN_LOG_WARN("libgd: " << QNLogText(message));
  } else {
    QN_LOG_DEBUG("libgd: " << QNLogText(message));
  }
}

// A NUL ends the path the file system sees, while the handler is picked by
// the extension after it ("q.jpg\u0000.png" would open q.jpg as PNG).
bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A missing key and a value of the wrong type both give null, so the caller needs one test per
// key; a width sent as the string "190" counts as absent.
std::shared_ptr<JSON::JSONNode> NodeOfType(const JSON::JSONParser& parser, const char* key, JSON::JSONNodeType type) {
  auto node = parser.node(key);
  return node && node->type == type ? node : nullptr;
}

// Without a valid connection the reply is dropped silently, and a failed send is ignored too.
void Reply(const std::shared_ptr<QNProcessHelperSocket>& connection, const unsigned char* bytes, uint64_t size) {
  if (connection && connection->IsValid()) (void)connection->Send(bytes, static_cast<unsigned>(size));
}

// A PNG starts with byte 0x89, so a single 0 cannot be taken for an image.
void ReplyNoThumbnail(const std::shared_ptr<QNProcessHelperSocket>& connection) {
  static constexpr unsigned char kNoThumbnail = 0;
  Reply(connection, &kNoThumbnail, 1);
}

}  // namespace

bool QNGDHelper::InitHelper() {
  // The handler is process-wide in libgd, so one call covers the worker threads as well.
  gdSetErrorMethod(LogGdMessage);
  return true;
}

bool QNGDHelper::DecodeRequest(const unsigned char* data, unsigned int length, QNThumbnailData& record) {
  JSON::JSONParser parser;
  // A null frame is parsed as empty text, so the parser gets a valid pointer.
  const char* text = data != nullptr ? reinterpret_cast<const char*>(data) : "";
  if (parser.parse(text, data != nullptr ? length : 0) != JSON::JSONParser::kParseOk) return false;
  QN_LOG_DEBUG("ProcessCommand JSON: " << QNLogText(parser.buildJSONRepresentation()));

  const auto path = NodeOfType(parser, "_path", JSON::JSONNodeTypeString);
  const auto width = NodeOfType(parser, "_width", JSON::JSONNodeTypeInt);
  const auto height = NodeOfType(parser, "_height", JSON::JSONNodeTypeInt);
  const auto fullScreen = NodeOfType(parser, "_full_screen", JSON::JSONNodeTypeBool);
  const auto resourceId = NodeOfType(parser, "_resource_id", JSON::JSONNodeTypeInt);
  const auto thumbnailFolder = NodeOfType(parser, "_thumbnail_folder", JSON::JSONNodeTypeString);
  const auto defaultFolder = NodeOfType(parser, "_default_thumbnail_folder", JSON::JSONNodeTypeString);
  // Up to here the record is untouched; the checks further down fail after it has been filled, so
  // its contents count only when the result is true.
  if (!path || !width || !height || !fullScreen || !resourceId || !thumbnailFolder || !defaultFolder) return false;

  record.path = path->stringValue;
  // The low 32 bits, as the daemon's unsigned sides.
  record.width = static_cast<uint32_t>(static_cast<unsigned long long>(width->intValue));
  record.height = static_cast<uint32_t>(static_cast<unsigned long long>(height->intValue));
  record.fullScreen = fullScreen->boolValue;
  record.resourceId = resourceId->intValue;
  record.thumbnailFolder = thumbnailFolder->stringValue;
  record.defaultThumbnailFolder = defaultFolder->stringValue;
  record.image.reset();
  record.imageSize = 0;
  record.cacheable = false;
  if (HoldsNul(record.path) || HoldsNul(record.thumbnailFolder) || HoldsNul(record.defaultThumbnailFolder)) {
    return false;
  }
  // Negative sides fail here as well: -1 has become 4294967295 in the unsigned field, far above
  // the limit.
  return record.width >= 1 && record.width <= kQNMaxThumbnailSide && record.height >= 1 &&
         record.height <= kQNMaxThumbnailSide;
}

bool QNGDHelper::ProcessCommand(const std::shared_ptr<unsigned char>& data, unsigned int length,
                                std::shared_ptr<QNProcessHelperSocket> connection) {
  QNThumbnailData record;
  if (!DecodeRequest(data.get(), length, record)) {
    QN_LOG_ERROR("(QNHandleGetResources) invalid JSON input.");
    ReplyNoThumbnail(connection);
    return false;
  }

  QNTimer timer;
  if (provider_.GetThumbnailFor(record)) {
    QN_LOG_DEBUG("ProcessCommand GetThumbnailFor took: " << timer.get_duration());
    QN_LOG_DEBUG("ProcessCommandResult JSON: success");
    // Restarted so that the last log line measures the sending alone.
    timer.reset();
    Reply(connection, record.image.get(), static_cast<uint64_t>(record.imageSize));
    QN_LOG_DEBUG("Processcommand send result took: " << timer.get_duration());
  } else {
    ReplyNoThumbnail(connection);
  }
  // True even when no thumbnail was made, because the request itself was decoded.
  return true;
}
