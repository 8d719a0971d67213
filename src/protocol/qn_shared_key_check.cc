/*
 * Tests the key's length, then lets one of two sources decide, where a result of 0 means accepted.
 * The resource id matters to the direct cloud check alone, since the cache is asked with just the
 * key.
 */
#include "protocol/qn_shared_key_check.h"

#include "common/qn_service_registry.h"
#include "daemon/qn_check_passphrase.h"
#include "daemon/qn_secretkey_manager.h"

bool QNSharedKeyCheck::Accepted(const std::string& key, std::uint64_t resourceId, std::string& recipient) {
  if (key.size() != kKeySize) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  if (auto cache = QNServiceRegistry::RetriveService<QNSecretKeyManager>(QNSecretKeyManager::kName)) {
    return cache->checkSecretKey(bytes, recipient) == 0;
  }
  QNRequestCheckPasspharase request;
  if (request.performCheckPassphrase(bytes, resourceId, false) != 0) {
    return false;
  }
  if (!request.recipients().empty()) {
    recipient = request.recipients().front();
  }
  return true;
}
