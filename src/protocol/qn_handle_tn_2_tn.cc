/*
 * Turns one signed JSON request into a background copy. ProcessRequest parses the frame, has the
 * signature admitted, lets ReadRequest fill the source_ members and file_name_, and then
 * InterpretReques passes those to the download manager and builds the reply text that SendReply
 * signs and sends. The steps share their data through members, so InterpretReques is meaningful
 * only after ReadRequest returned true.
 */
#include "protocol/qn_handle_tn_2_tn.h"

#include "common/json_node.h"
#include "common/json_parser.h"
#include "common/qn_constants.h"
#include "common/qn_json_type_string.h"
#include "common/qn_logger.h"
#include "common/qn_request_data.h"
#include "common/qn_service_registry.h"
#include "protocol/qn_download_manager.h"
#include "protocol/qn_request_frame.h"

namespace {

constexpr QNHandleAbstract::AdmissionLog kAdmission{.handler = "QNHandleTN2TNTransfer", .signature_refused_end = "."};

// The node when it exists with that type, else empty.
std::shared_ptr<JSON::JSONNode> Typed(const JSON::JSONParser& parser, const std::string& key, JSON::JSONNodeType type) {
  auto node = parser.node(key);
  return node && node->type == type ? node : nullptr;
}

}  // namespace

QNHandleTN2TNTransfer::QNHandleTN2TNTransfer() = default;
QNHandleTN2TNTransfer::~QNHandleTN2TNTransfer() = default;

bool QNHandleTN2TNTransfer::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return QNRequestFrame::ParseJson(frame, size, consumed, signature_);
}

bool QNHandleTN2TNTransfer::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  InitSignatureBase(signature->client_type, kQNMsgTN2TNTransfer, frame->length(), frame->DbVersionForSignature());
  // The payload enters as received, not as rebuilt from parsed JSON, so even a difference in
  // spacing or key order changes the signature base. It also allows the check to run before any
  // parsing.
  AddSignatureBaseParameter(QNRequestFrame::PayloadText(frame));
  return MatchesReceivedSignature(signature);
}

bool QNHandleTN2TNTransfer::ReadRequest(QNMsgServerBase* frame) {
  const std::string payload = QNRequestFrame::PayloadText(frame);
  JSON::JSONParser parser;
  if (parser.parse(payload.data(), static_cast<unsigned>(payload.size())) != JSON::JSONParser::kParseOk) {
    QN_LOG_ERROR("(QNHandleTN2TNTransfer) invalid JSON input.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  const auto uuid = Typed(parser, "uuid", JSON::JSONNodeTypeString);
  if (!uuid) {
    QN_LOG_ERROR("(QNHandleTN2TNTransfer) UUID of the source tolvane is missing from JSON.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  const auto name = Typed(parser, "filename", JSON::JSONNodeTypeString);
  if (!name) {
    QN_LOG_ERROR("(QNHandleTN2TNTransfer) File name of the source tolvane is missing from JSON.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  // A resource id is positive; a negative number would wrap into another id.
  const auto id = Typed(parser, "sourceId", JSON::JSONNodeTypeInt);
  if (!id || id->intValue <= 0) {
    QN_LOG_ERROR("(QNHandleTN2TNTransfer) SourceId of the source tolvane is missing from JSON.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  const auto version = Typed(parser, "dbVersion", JSON::JSONNodeTypeString);
  if (!version) {
    QN_LOG_ERROR("(QNHandleTN2TNTransfer) DB Version of the source tolvane is missing from JSON.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  // Members are assigned only after all four keys have passed, so a refused request leaves none of
  // them half updated.
  source_uuid_ = uuid->stringValue;
  file_name_ = name->stringValue;
  source_id_ = static_cast<std::uint64_t>(id->intValue);
  source_db_version_ = version->stringValue;
  return true;
}

std::string QNHandleTN2TNTransfer::InterpretReques() {
  auto manager = QNServiceRegistry::RetriveService<QNDownloadManager>(kQNDownloadManagerServiceName);
  // The order of the operands matters: without a manager nothing is called through the empty
  // pointer and the reply says "fail".
  const bool started = manager && manager->download(source_id_, file_name_, source_uuid_, source_db_version_);
  QNRequestData body;
  body.AddField("stat", std::make_shared<QNJsonTypeString>(started ? "ok" : "fail"));
  return body.ToJsonString();
}

void QNHandleTN2TNTransfer::SendReply(const std::string& json) {
  switch (SendSignedJsonReply(kQNMsgTN2TNTransferResponse, json)) {
    case ReplyResult::kFrameFailed:
      QN_LOG_ERROR("Error sending TN2TNTransfer reply");
      return;
    case ReplyResult::kSignatureFailed:
      QN_LOG_ERROR("(QNHandleTN2TNTransfer) error sending TN2TNTransfer signature");
      return;
    case ReplyResult::kSent:
      QN_LOG_INFO("Replied to TN2TNTransfer");
      return;
  }
}

bool QNHandleTN2TNTransfer::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  // Placed after the parse, since an incomplete frame must leave the connection open; every later
  // return ends it.
  QNConnectionBreak connectionBreak(*this);
  QN_LOG_INFO("Processing QNHandleTN2TNTransfer request.");
  // The short circuit keeps the payload of a request with a wrong signature from being read as
  // JSON. ReadRequest sends its own error, so nothing is added here.
  if (!AdmitSignature(frame, signature_, kAdmission) || !ReadRequest(frame)) {
    return true;
  }
  // The copy is started before the reply is sent, so a reply that fails is only logged and does
  // not stop it.
  const std::string json = InterpretReques();
  QN_LOG_DEBUG("(QNHandleTN2TNTransfer) sending JSON: " << json);
  SendReply(json);
  return true;
}
