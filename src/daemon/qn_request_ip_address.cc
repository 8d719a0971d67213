/*
 * Keeps the reply's "ip" text only when the cloud accepted the call.
 */
#include "daemon/qn_request_ip_address.h"

void QNRequestIPAddress::ProcessResponse() {
  if (success()) {
    ResponseString("ip", ip_address_);
  }
}
