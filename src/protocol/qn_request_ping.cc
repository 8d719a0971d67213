/*
 * Settles one question in one exchange: ExecuteRequest sends an empty ping frame and its
 * signature, ParseMessage waits for the complete signed reply, and HandlePingReply turns the
 * signature check into the success flag. ProcessMessage then closes the connection whatever the
 * reply was.
 */
#include "protocol/qn_request_ping.h"

#include "common/qn_encoding.h"
#include "common/qn_logger.h"

namespace {

// Size of the frame without its signature, in 64 bits so that a huge length cannot wrap around to
// a small size.
std::uint64_t PlainFrameSize(const std::uint8_t* frame) {
  return QNMsgClientBase::kHeaderSize + std::uint64_t{intFromByteArray(frame + 1)};
}

}  // namespace

// Stops here, not just in the base, because the overrides that handle replies are no longer
// reachable once this destructor ends.
QNRequestPing::~QNRequestPing() { Stop(); }

bool QNRequestPing::ValidateRequestSignature(QNMsgServerBase* /*frame*/, QNMsgSignature* /*signature*/) {
  return true;  // replies are checked in HandlePingReply
}

std::string QNRequestPing::SignatureSalt() const { return {}; }

bool QNRequestPing::ExecuteRequest() {
  if (client_db_version_.empty()) {
    QN_LOG_ERROR("Ping::ExecuteRequest: client db version not set");
    return false;
  }
  set_use_db_version(false);
  const std::vector<std::uint8_t> request = BuildRequestFrame(client_db_version_, kQNMsgPing, {});
  // The value is 0 because the payload is empty. With version "12" the base ends in "&12&192&0",
  // 192 being 0xC0.
  InitSignatureBase(kQNClientTypeTolvane, kQNMsgPing, 0, client_db_version_);
  const std::vector<std::uint8_t> signature = SignAsServer();
  if (signature.empty()) {
    return false;
  }
  if (!Send(request.data(), static_cast<unsigned>(request.size()))) {
    QN_LOG_ERROR("Ping::ExecuteRequest: could not send ping request");
    return false;
  }
  if (!Send(signature.data(), static_cast<unsigned>(signature.size()))) {
    QN_LOG_ERROR("Ping::ExecuteRequest: could not send signature");
    return false;
  }
  return true;
}

bool QNRequestPing::ParseMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
  switch (ClassifyReply(bytes, size, {kQNMsgPing}, consumed)) {
    case ReplyKind::kIncomplete:
      return false;
    case ReplyKind::kError:
      return true;
    case ReplyKind::kUnknown:
      QN_LOG_ERROR("Ping::ParseMessage: unknown message received [" << static_cast<unsigned>(bytes[0]) << "]");
      return true;
    case ReplyKind::kOwn:
      break;
  }
  return SignedReplyComplete(bytes, size, PlainFrameSize(bytes), consumed);
}

bool QNRequestPing::ProcessMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMessage(frame, size, consumed)) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
  switch (bytes[0]) {
    case kQNMsgPing:
      HandlePingReply(bytes, consumed);
      break;
    case kQNMsgError:
      HandleErrorResponse(bytes);
      break;
    default:
      QN_LOG_ERROR("Ping::ProcessMessage: unknown message received [" << static_cast<unsigned>(bytes[0]) << "]");
      break;
  }
  // One reply frame ends the exchange.
  Close();
  return true;
}

void QNRequestPing::HandlePingReply(const std::uint8_t* frame, unsigned size) {
  const std::uint64_t frameSize = PlainFrameSize(frame);
  const std::uint32_t length = intFromByteArray(frame + 1);
  const std::string text(reinterpret_cast<const char*>(frame) + QNMsgClientBase::kHeaderSize, length);
  // The signature message starts at frameSize, and its client type follows 5 header bytes. With a
  // text of 10 bytes the frame is 15 long and the type is at 20.
  const std::uint8_t receivedType = frame[frameSize + 5];
  // The peer signs as its own client type, so the base uses the type it sent rather than a fixed
  // one.
  InitSignatureBase(receivedType, kQNMsgPing, length, "");
  AddSignatureBaseParameter(text);
  const bool verified = CheckReplySignature(frame, size, frameSize);
  set_success(verified);
  if (verified) {
    QN_LOG_DEBUG("RequestPing: SUCCESS");
  } else {
    QN_LOG_DEBUG("RequestPing: FAILED");
  }
}
