#pragma once
// QNRequestLogin: the cloud's "/login" call (see QNRequestCredentials).

#include <string>

#include "daemon/qn_request_credentials.h"

class QNRequestLogin : public QNRequestCredentials {
 public:
  QNRequestLogin();

  std::string request_endpoint_url() const override { return "/login"; }
  void ProcessResponse() override { ReadSessionReply(); }
};
