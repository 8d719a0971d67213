/*
 * Answers a relay agent's challenge with a hash proof and collects the relay servers it then
 * names. start checks the shared text, connects, and reads messages one at a time;
 * handleReceivedData parses each one and passes it on by its type. The two sides meet in
 * dialogue_goes_on_, which is cleared before each read and set again only by an answered challenge
 * or an accepted result. A relay list therefore ends the loop after filling relay_servers_, and
 * start still returns true.
 */
#include "net/qn_agent_connection_handler.h"

#include <openssl/evp.h>

#include <memory>

#include "common/base64.h"
#include "common/json_parser.h"
#include "common/qn_encoding.h"
#include "common/qn_logger.h"

namespace {

enum QNAgentMessageType : long long { kChallenge = 1, kAnswer = 2, kResult = 3, kRelayList = 7 };
constexpr long long kProofRefused = -1;
constexpr unsigned kLengthPrefix = 4;

// Lets the unique_ptr in MakeProof free the context on every return path, the failed digest steps
// included.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Base64 of SHA-512(challenge bytes followed by the shared text); empty when
// the digest cannot be made (logged).
std::string MakeProof(const std::vector<unsigned char>& challenge, const std::string& sharedText) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The short-circuit chain stops at the first step that fails. The challenge must go in before
  // the shared text, since the order of the updates decides the hash.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), challenge.data(), challenge.size()) != 1 ||
      EVP_DigestUpdate(context.get(), sharedText.data(), sharedText.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) {
    QN_LOG_ERROR("[QNAgentConnectionHandler] SHA-512 is not available");
    return {};
  }
  std::string text(EstimateBase64EncodedDataSize(digestLength) + 1, '\0');
  // Goes in as the room in the buffer and comes back as the length written, to which the text is
  // then cut. A SHA-512 digest of 64 bytes gives 88 Base64 characters.
  auto textLength = static_cast<unsigned>(text.size());
  if (!Base64EncodeData(digest, digestLength, text.data(), &textLength)) {
    QN_LOG_ERROR("[QNAgentConnectionHandler] could not encode the proof");
    return {};
  }
  text.resize(textLength);
  return text;
}

// {"message_type":2,"rs_list":[],"value":"<proof>"}: the JSON writer puts
// the fields in name order without blanks.
std::string AnswerText(const std::string& proof) {
  JSON::JSONParser answer;
  auto type = std::make_shared<JSON::JSONNode>("message_type", JSON::JSONNodeTypeInt);
  type->setValue(static_cast<long long>(kAnswer));
  (void)answer.addNode(type);
  (void)answer.addNode(std::make_shared<JSON::JSONNode>("rs_list", JSON::JSONNodeTypeStringArray));
  (void)answer.addNode(std::make_shared<JSON::JSONNode>("value", proof));
  return answer.buildJSONRepresentation();
}

}  // namespace

// The base class is initialised before agent_settings_, so settings.connection is read before
// settings is moved from.
QNAgentConnectionHandler::QNAgentConnectionHandler(std::string host, int port, QNAgentConnectionSettings settings)
    : QNTCPConnectionHandler(std::move(host), port, settings.connection), agent_settings_(std::move(settings)) {}

bool QNAgentConnectionHandler::start() {
  // Checked before connecting, so a missing or wrongly sized text causes no traffic.
  if (agent_settings_.shared_text.size() != kSharedTextLength) {
    QN_LOG_ERROR("[QNAgentConnectionHandler] the relay agent shared text is not configured ("
                 << kSharedTextLength << " characters are needed)");
    return false;
  }
  // Taken before the connect, so time spent there is lost to the messages: with 60000 ms, a
  // connect of 10 seconds leaves 50 for the dialogue.
  const auto deadline = Clock::now() + agent_settings_.dialogue_timeout;
  if (!QNTCPConnectionHandler::start()) {
    return false;
  }
  for (unsigned count = 0;; ++count) {
    // Tested before the read, so with max_messages at 16 the counts 0 to 15 each read one message
    // and count 16 ends the loop.
    if (count == agent_settings_.max_messages) {
      QN_LOG_WARN("[QNAgentConnectionHandler] dialogue ended after " << count << " messages");
      break;
    }
    dialogue_goes_on_ = false;
    const ReceiveResult result = receiveData(deadline);
    if (result == ReceiveResult::kTimedOut) {
      QN_LOG_WARN("[QNAgentConnectionHandler] dialogue ended: no complete message within "
                  << agent_settings_.dialogue_timeout.count() << " ms");
      break;
    }
    // The flag was set, or left false, by handleReceivedData while this message was being handled.
    if (result != ReceiveResult::kMessage || !dialogue_goes_on_) {
      break;
    }
  }
  return true;
}

void QNAgentConnectionHandler::handleReceivedData(const char* data, unsigned int length) {
  dialogue_goes_on_ = false;
  // A message of four bytes or fewer has no JSON after its prefix; this check also keeps the
  // subtraction below from wrapping around.
  if (data == nullptr || length <= kLengthPrefix) {
    return;
  }
  JSON::JSONParser message;
  if (message.parse(data + kLengthPrefix, length - kLengthPrefix) != JSON::JSONParser::kParseOk) {
    return;
  }
  const auto type = message.node("message_type");
  if (!type || type->type != JSON::JSONNodeTypeInt) {
    return;
  }
  switch (type->intValue) {
    case kChallenge: {
      const auto value = message.node("value");
      if (value && value->type == JSON::JSONNodeTypeString) {
        dialogue_goes_on_ = handleHandshakeRequest(value->stringValue);
      }
      return;
    }
    case kResult:
      handleResult(message);
      return;
    case kRelayList:
      handleRelayList(message);
      return;
    default:
      return;
  }
}

bool QNAgentConnectionHandler::handleHandshakeRequest(const std::string& challenge) {
  // Sized by an estimate made from the encoded length; the decoder reports the real length, and
  // the buffer is cut to it so that no padding bytes enter the hash.
  std::vector<unsigned char> decoded(EstimateBase64DecodedDataSize(static_cast<unsigned>(challenge.size())));
  auto decodedLength = static_cast<unsigned>(decoded.size());
  if (!Base64DecodeData(challenge.data(), static_cast<unsigned>(challenge.size()), decoded.data(), &decodedLength)) {
    QN_LOG_ERROR("[QNAgentConnectionHandler] the challenge is not Base64");
    return false;
  }
  decoded.resize(decodedLength);
  const std::string proof = MakeProof(decoded, agent_settings_.shared_text);
  if (proof.empty()) {
    return false;
  }
  const std::string text = AnswerText(proof);
  std::string frame(kLengthPrefix, '\0');
  // The prefix counts the JSON text only, not itself: for a text of 130 bytes it holds 130 and the
  // frame is 134 bytes long.
  intToByteArray(static_cast<std::uint32_t>(text.size()), frame.data());
  frame += text;
  return sendData(frame.data(), static_cast<unsigned int>(frame.size()));
}

void QNAgentConnectionHandler::handleResult(const JSON::JSONParser& message) {
  const auto value = message.node("value");
  if (value && value->type == JSON::JSONNodeTypeInt && value->intValue == kProofRefused) {
    // Returning here leaves dialogue_goes_on_ false, which makes start stop reading.
    QN_LOG_ERROR("[QNAgentConnectionHandler] invalid hash");
    return;
  }
  QN_LOG_DEBUG("QNAgentConnectionHandler::handleReceivedData - Authentication Success");
  dialogue_goes_on_ = true;
}

void QNAgentConnectionHandler::handleRelayList(const JSON::JSONParser& message) {
  const auto list = message.node("rs_list");
  if (!list) {
    return;
  }
  // An array replaces the servers held so far, whereas a single string is added to them; a node of
  // another type changes nothing.
  if (list->type == JSON::JSONNodeTypeStringArray) {
    relay_servers_ = list->stringList;
  } else if (list->type == JSON::JSONNodeTypeString) {
    relay_servers_.push_back(list->stringValue);
  }
}
