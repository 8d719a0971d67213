/*
 * Keeps the cloud's message even for a refused registration, then reads the session.
 */
#include "daemon/qn_request_register_user.h"

void QNRequestRegisterUser::ProcessResponse() {
  ResponseString("msg", message_);
  ReadSessionReply();
}
