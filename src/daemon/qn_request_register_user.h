#pragma once
// QNRequestRegisterUser: the cloud's "/register" call, which creates an
// account and logs it in. Its reply is read like the log-in's (see
// QNRequestCredentials); the cloud's "msg" is kept for the log.

#include <string>

#include "daemon/qn_request_credentials.h"

class QNRequestRegisterUser : public QNRequestCredentials {
 public:
  std::string message() const { return message_; }

  std::string request_endpoint_url() const override { return "/register"; }
  void ProcessResponse() override;

 private:
  std::string message_;
};
