/*
 * Asks the cloud whether one shared key is accepted and keeps what the reply says. The request
 * carries the user id and session id of the logged-in account plus the key as the "pass" field,
 * all set before Perform; success() then decides between 0 and 1. ProcessResponse turns the
 * reply's JSON into id_ and recipients_, and tolerates missing or oddly typed parts.
 */
#include "daemon/qn_check_passphrase.h"

#include <memory>

#include "common/qn_constants.h"
#include "common/qn_json_type_string.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_account_manager.h"

void QNRequestCheckPasspharase::set_passphrase(const std::string& key) {
  AddField("pass", std::make_shared<QNJsonTypeString>(key));
}

int QNRequestCheckPasspharase::performCheckPassphrase(const unsigned char* key, std::uint64_t /*fileId*/,
                                                      bool /*flag*/) {
  QN_LOG_DEBUG("Building check passphrase request...");
  const auto account = QNServiceRegistry::RetriveService<QNAccountManager>(kQNAccountManagerServiceName);
  if (!account) {
    return 1;
  }
  // One snapshot: the user id and session id belong to the same log-in.
  const auto user = account->loggedInUser();
  if (!user) {
    return 1;
  }
  set_user_id(user->user_id());
  set_session_id(user->session_id());
  if (key == nullptr) {
    return 1;
  }
  // The explicit length keeps zero bytes inside the key, where a plain C string would end at the
  // first one. The caller must supply at least kKeySize readable bytes.
  set_passphrase(std::string(reinterpret_cast<const char*>(key), kKeySize));
  QN_LOG_DEBUG("Performing check passphrase request...");
  if (!Perform()) {
    QN_LOG_ERROR("Could not perform check passphrase request. Check network connectivity.\n");
    return 1;
  }
  if (!success()) {
    QN_LOG_ERROR("Check passphrase failed.");
    return 1;
  }
  QN_LOG_INFO("Check passphrase succeded.");
  return 0;
}

void QNRequestCheckPasspharase::ProcessResponse() {
  QN_LOG_DEBUG("Response JSON: " << QNLogText(response().buildJSONRepresentation()));
  // A missing or non-integer id leaves id_ as it was, 0 on a new object.
  if (const auto idNode = ResponseNode("id"); idNode && idNode->type == JSON::JSONNodeTypeInt) {
    id_ = idNode->intValue;
  }
  const auto list = ResponseNode("recipients");
  if (!list || list->type != JSON::JSONNodeTypeObjectArray || !list->objectsList()) {
    return;
  }
  for (const auto& element : *list->objectsList()) {
    // One malformed entry is skipped and the rest are still read.
    if (!element || element->type != JSON::JSONNodeTypeObject) {
      continue;
    }
    const auto address = element->ObjectNode("recipient_address");
    if (address && address->type == JSON::JSONNodeTypeString) {
      QN_LOG_DEBUG("recipient_address: " << QNLogText(address->stringValue));
      // Addresses are appended and the list is not cleared first, hence one check per object.
      recipients_.push_back(address->stringValue);
    }
  }
}
