#pragma once
// QNRequestIPAddress: the cloud's "/getip" call, the public address of this
// server as the cloud sees it. One thread, one call (see QNRequest).

#include <string>

#include "daemon/qn_request_with_session.h"

class QNRequestIPAddress : public QNRequestWithSession {
 public:
  QNRequestIPAddress() = default;

  // Empty unless the cloud accepted the call and "ip" was a string.
  std::string ip_address() const { return ip_address_; }

  std::string request_endpoint_url() const override { return "/getip"; }
  void ProcessResponse() override;

 private:
  std::string ip_address_;
};
