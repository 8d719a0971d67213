/*
 * Builds and compares message signatures over a base text kept in the object. InitSignatureBase
 * starts the text, AddSignatureBaseParameter appends fields, and SignRequestData or
 * MatchesReceivedSignature uses it up. A base therefore serves one signature, and the next has to
 * begin with InitSignatureBase again. Token, salt and uuid come from registered services at the
 * time of the call.
 */
#include "protocol/qn_signable.h"

#include <openssl/crypto.h>

#include <array>

#include "common/qn_constants.h"
#include "common/qn_encoding.h"
#include "common/qn_logger.h"
#include "common/qn_networking_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_preferences.h"

QNSignable::~QNSignable() = default;

std::string QNSignable::ClientId(unsigned char clientType) {
  // The index is the client type. Slot 0 is a null pointer, which the range check below keeps from
  // being dereferenced.
  static const std::array<const std::string*, kQNLastClientType + 1> kIds = {
      nullptr,         &kQNClientIDTolvane,      &kQNClientIDAndroid,     &kQNClientIDiPad,      &kQNClientIDiPhone,
      &kQNClientIDCWS, &kQNClientIDAndroidMusic, &kQNClientIDiPhoneMusic, &kQNClientIDiPadMusic, &kQNClientIDAndroidTN,
  };
  if (clientType < kQNFirstClientType || clientType > kQNLastClientType) {
    return {};
  }
  return *kIds[clientType];
}

std::string QNSignable::ClientToken(unsigned char clientType) {
  if (clientType < kQNFirstClientType || clientType > kQNLastClientType) {
    return {};
  }
  auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  return preferences ? preferences->client_token(clientType) : std::string();
}

std::string QNSignable::ClientSignatureKey(unsigned char clientType) const {
  return ClientToken(clientType) + SignatureSalt();
}

std::string QNSignable::SignatureSalt() const {
  auto account = QNServiceRegistry::RetriveService<QNAccountManager>(kQNAccountManagerServiceName);
  if (!account) {
    return {};
  }
  // One pointer serves both fields, so e-mail and password belong to the same user object even if
  // the current user changes meanwhile.
  const std::shared_ptr<const QNUser> user = account->user();
  return user->email() + ":" + user->password();
}

std::string QNSignable::tolvane_uuid() const {
  // The connection manager makes the uuid at its first start and keeps it in
  // the settings; while it is not registered the base carries no uuid.
  if (!QNServiceRegistry::RetriveService<QNService>(kQNConnectionManagerServiceName)) {
    return {};
  }
  auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  return preferences ? preferences->tolvane_uuid() : std::string();
}

void QNSignable::InitSignatureBase(unsigned char clientType, unsigned char msgType, unsigned int value,
                                   const std::string& extra) {
  // Assignment drops whatever an unfinished earlier base left. Without a uuid, extra "12", type
  // 0xC3 and value 16 give the client id followed by "&12&195&16".
  base_ = ClientId(clientType);
  const std::string uuid = tolvane_uuid();
  if (!uuid.empty()) {
    base_ += "&" + uuid;
  }
  if (!extra.empty()) {
    base_ += "&" + extra;
  }
  base_ += "&" + std::to_string(static_cast<unsigned>(msgType));
  base_ += "&" + std::to_string(value);
}

void QNSignable::AddSignatureBaseParameter(const std::string& text) {
  // The separator is added even for an empty text, unlike an empty extra in InitSignatureBase.
  base_ += '&';
  base_ += text;
}

void QNSignable::AddSignatureBaseParameter(std::int64_t number) { base_ += "&" + std::to_string(number); }

std::vector<unsigned char> QNSignable::GenerateSignature(const std::string& base, const std::string& key) {
  return HmacSHA1(base, key);
}

std::vector<unsigned char> QNSignable::GenerateSignature(unsigned char clientType) {
  std::vector<unsigned char> hmac = GenerateSignature(base_, ClientSignatureKey(clientType));
  base_.clear();
  return hmac;
}

std::vector<unsigned char> QNSignable::SignRequestData(const void* data, unsigned int length) {
  return SignRequestData(kQNClientTypeTolvane, data, length);
}

std::vector<unsigned char> QNSignable::SignRequestData(unsigned char clientType, const void* /*data*/,
                                                       unsigned int /*length*/) {
  const std::vector<unsigned char> hmac = GenerateSignature(clientType);
  std::vector<unsigned char> message(5, 0);
  message[0] = kQNMsgSignature;
  // The length counts the client type and version bytes as well as the HMAC: 20 + 2 = 22, and with
  // the 5 header bytes the message is 27 long.
  intToByteArray(static_cast<std::uint32_t>(hmac.size() + 2), message.data() + 1);
  message.push_back(clientType);
  message.push_back(kQNClientVersion);
  message.insert(message.end(), hmac.begin(), hmac.end());
  return message;
}

bool QNSignable::MatchesReceivedSignature(const QNMsgSignature* received) {
  const unsigned char clientType = received->client_type;
  if (ClientId(clientType).empty() || ClientToken(clientType).empty()) {
    // Cleared here too, so a refused client type leaves the same empty base as a finished check.
    base_.clear();
    QN_LOG_DEBUG("Signature of client type " << static_cast<unsigned>(clientType) << " refused: no token for it.");
    return false;
  }
  const std::vector<unsigned char> expected = SignRequestData(clientType, nullptr, 0);
  // Equal sizes are required first, because the comparison would otherwise read past a shorter
  // received message.
  if (received->MsgSize() != expected.size()) {
    return false;
  }
  // The whole message is compared, header and version byte included, so another version byte does
  // not match even with the right HMAC.
  return CRYPTO_memcmp(expected.data(), received, expected.size()) == 0;
}
