#pragma once
// QNRequestLogout: the cloud's "/logout" call; its outcome is success().
// One thread, one call (see QNRequest).

#include <string>

#include "daemon/qn_request_with_session.h"

class QNRequestLogout : public QNRequestWithSession {
 public:
  QNRequestLogout() = default;

  std::string request_endpoint_url() const override { return "/logout"; }
  void ProcessResponse() override {}
};
