/*
 * Sets or clears the favorite flag of one resource from a signed JSON request. The payload text is
 * first checked against its signature, then parsed, and the id and flag of the first listed object
 * go into a single update under the library lock. The update's result decides the "stat" field of
 * the signed reply. ParseMsg must run before the admission check, as it supplies the signature
 * pointer.
 */
#include "protocol/qn_handle_mark_favorite.h"

#include "common/json_node.h"
#include "common/json_parser.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_sql_statement.h"
#include "protocol/qn_request_frame.h"

namespace {

constexpr QNHandleAbstract::AdmissionLog kAdmission{.handler = "QNHandleMarkFavorite"};

}  // namespace

// The flag is parameter 1 and the id parameter 2; the bind calls below depend on this order.
const char* const QNHandleMarkFavorite::kUpdateSql = "update t_resources SET isFavorite = ? where id = ?";

QNHandleMarkFavorite::QNHandleMarkFavorite() = default;
QNHandleMarkFavorite::~QNHandleMarkFavorite() = default;

bool QNHandleMarkFavorite::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return QNRequestFrame::ParseJson(frame, size, consumed, signature_);
}

bool QNHandleMarkFavorite::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  InitSignatureBase(signature->client_type, kQNMsgMarkFavorites, frame->length(), frame->DbVersionForSignature());
  // The payload is signed as received, before parsing, so even a change in spacing or key order
  // breaks the match.
  AddSignatureBaseParameter(QNRequestFrame::PayloadText(frame));
  return MatchesReceivedSignature(signature);
}

bool QNHandleMarkFavorite::UpdateFavoriteResource(std::uint64_t resourceId, int flag) {
  auto service = QNServiceRegistry::RetriveService<QNDatabaseService>(QNDatabaseService::kName);
  if (!service) {
    return false;
  }
  // Declared before the hold: finalized after the lock is released.
  QNSqlStatement statement(service);
  // The lock covers prepare, update and reset, and is let go when the function returns on any
  // path.
  QNLibraryLock hold(*service, QNLibraryLock::kExclusive);
  if (!statement.Prepare(kUpdateSql)) {
    return false;
  }
  statement.BindInt(1, flag);
  statement.BindInt64(2, static_cast<long long>(resourceId));
  const int changed = statement.ExecuteUpdate();
  (void)statement.ResetAll();
  // Only the error value counts as failure, so a count of 0 changed rows still gives true.
  return changed != QNDatabaseService::kError;
}

// Unusable JSON, or an id or flag of the wrong type, ends the request with a log line and true,
// before any update or reply.
bool QNHandleMarkFavorite::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  QNConnectionBreak connectionBreak(*this);
  if (!AdmitSignedRequest(frame, signature_, kAdmission)) {
    return true;
  }
  const std::string payload = QNRequestFrame::PayloadText(frame);
  QN_LOG_INFO("Processing mark favorites.");
  QN_LOG_INFO("for " << QNLogText(payload));

  JSON::JSONParser parser;
  if (parser.parse(payload.data(), static_cast<unsigned>(payload.size())) != JSON::JSONParser::kParseOk) {
    QN_LOG_ERROR("(QNHandleMarkFavorite) invalid JSON input.");
    return true;
  }
  std::shared_ptr<JSON::JSONNode> id;
  std::shared_ptr<JSON::JSONNode> favorite;
  // The tests run left to right, so front() is reached only on a list that exists and has an
  // element. With three objects in "res", only the first is applied.
  if (auto res = parser.node("res"); res && res->type == JSON::JSONNodeTypeObjectArray && res->objectsList() &&
                                     !res->objectsList()->empty() && res->objectsList()->front()) {
    const auto& first = res->objectsList()->front();
    id = first->ObjectNode("id");
    favorite = first->ObjectNode("isFavorite");
  }
  if (!id || id->type != JSON::JSONNodeTypeInt) {
    QN_LOG_ERROR("(QNHandleMarkFavorite) resource id is missing from JSON.");
    return true;
  }
  // The node type must match exactly: a flag parsed as a number is refused, not converted.
  if (!favorite || favorite->type != JSON::JSONNodeTypeBool) {
    QN_LOG_ERROR("(QNHandleMarkFavorite) isFavorite field is missing from JSON.");
    return true;
  }

  // For {"res":[{"id":12,"isFavorite":true}]} this stores 1 in the row with id 12.
  if (UpdateFavoriteResource(static_cast<std::uint64_t>(id->intValue), favorite->boolValue ? 1 : 0)) {
    AddParameter("stat", "ok");
  } else {
    QN_LOG_ERROR("(QNHandleMarkFavorite) unable to set favorite.");
    AddParameter("stat", "failed");
  }
  // The reply reuses the request's type code. A failed send is only logged; the stored flag is not
  // rolled back.
  switch (SendSignedJsonReply(kQNMsgMarkFavorites, CreateJsonString())) {
    case ReplyResult::kFrameFailed:
      QN_LOG_ERROR("Error mark favorite reply");
      break;
    case ReplyResult::kSignatureFailed:
      QN_LOG_ERROR("Error sending mark fav signature");
      break;
    case ReplyResult::kSent:
      break;
  }
  return true;
}
