/*
 * Signs first, then sends the reply and its signature as two messages in that order, giving up at
 * the first one that fails.
 */
#include "protocol/qn_details_reply.h"

#include <string>
#include <vector>

#include "common/qn_logger.h"
#include "protocol/qn_handle_abstract.h"

bool QNDetailsReply::Send(QNHandleAbstract& handler, std::uint8_t type, const void* details, std::size_t size,
                          std::int64_t first, std::int64_t second, const char* sendFailure) {
  handler.InitSignatureBase(kQNClientTypeTolvane, type, kPayloadLength, std::string());
  // The numbers join the signature base in call order, so first must be added before second.
  handler.AddSignatureBaseParameter(first);
  handler.AddSignatureBaseParameter(second);
  const std::vector<unsigned char> signature = handler.SignRequestData(details, static_cast<unsigned>(size));
  if (!handler.Send(details, static_cast<unsigned>(size))) {
    QN_LOG_ERROR(sendFailure);
    return false;
  }
  if (!handler.Send(signature)) {
    QN_LOG_ERROR("Unable to send file details signature.");
    return false;
  }
  return true;
}
