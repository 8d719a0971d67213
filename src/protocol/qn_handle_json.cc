/*
 * Builds JSON reply texts and sends them as signed frames. A derived handler collects string
 * fields, turns them into text and passes that to the signed send. Error replies use a separate
 * body, so fields already collected neither appear in them nor are changed by them, but they leave
 * through the same send.
 */
#include "protocol/qn_handle_json.h"

#include <cstring>
#include <memory>

#include "common/json_node.h"
#include "common/json_parser.h"
#include "common/qn_json_type_int.h"
#include "common/qn_json_type_string.h"
#include "common/qn_logger.h"
#include "common/qn_request_data.h"

void QNHandleJSON::AddParameter(const std::string& key, const std::string& value) { fields_[key] = value; }

// The fields are kept after writing, so a second call repeats them along with any added since.
std::string QNHandleJSON::CreateJsonString() const {
  JSON::JSONParser writer;
  for (const auto& [key, value] : fields_) {
    writer.addNode(std::make_shared<JSON::JSONNode>(key, value));
  }
  return writer.buildJSONRepresentation();
}

std::vector<unsigned char> QNHandleJSON::JsonToData(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The code is written as a JSON number, unlike the collected reply fields, which are all strings.
std::string QNHandleJSON::CreateErrorResponse(int code, const std::string& message) const {
  QNRequestData body;
  body.AddField("stat", std::make_shared<QNJsonTypeString>("failed"));
  body.AddField("code", std::make_shared<QNJsonTypeInt>(code));
  body.AddField("msg", std::make_shared<QNJsonTypeString>(message));
  return body.ToJsonString();
}

// The same byte length goes into the signature base and the frame, and the base must be complete
// before SignRequestData runs. An empty text is still sent, as a frame of length 0 with its
// signature.
QNHandleJSON::ReplyResult QNHandleJSON::SendSignedJsonReply(unsigned char replyType, const std::string& json) {
  const auto length = static_cast<std::uint32_t>(json.size());
  InitSignatureBase(kQNClientTypeTolvane, replyType, length, std::string());
  AddSignatureBaseParameter(json);

  // A listing packet is large: the frame takes its payload straight from the
  // text rather than through a copy of it.
  QNMsgClientBase reply = QNMsgClientBase::NewInst(replyType, length);
  if (!json.empty()) {
    std::memcpy(reply.Data(), json.data(), json.size());
  }
  const std::vector<unsigned char> signature = SignRequestData(reply.Data(), length);
  if (!Send(reply.bytes(), static_cast<unsigned>(reply.MsgSize()))) {
    return ReplyResult::kFrameFailed;
  }
  if (!Send(signature)) {
    return ReplyResult::kSignatureFailed;
  }
  return ReplyResult::kSent;
}

// Either failed send gives false; only the log line tells whether the frame or the signature was
// lost.
bool QNHandleJSON::SendErrorResponse(int code, const std::string& message) {
  const std::string json = CreateErrorResponse(code, message);
  QN_LOG_DEBUG("(SendErrorResponse) error JSON: " << json);
  switch (SendSignedJsonReply(kQNMsgError, json)) {
    case ReplyResult::kFrameFailed:
      QN_LOG_ERROR("error sending error reply");
      return false;
    case ReplyResult::kSignatureFailed:
      QN_LOG_ERROR("(SendErrorResponse) error sending error signature");
      return false;
    case ReplyResult::kSent:
      break;
  }
  return true;
}
