#pragma once
// QNRequestInterface: what each cloud web-API call supplies to the common
// transfer of QNRequest: its endpoint, its method, its signature salt and
// the reading of its reply.

#include <string>

#include "daemon/qn_request_settings.h"

class QNRequestInterface {
 public:
  virtual ~QNRequestInterface() = default;

  // The endpoint path, beginning with "/", appended to the base address.
  virtual std::string request_endpoint_url() const = 0;
  virtual QNRequestSettings::QNRequestMethod request_method() const = 0;
  // Appended to the client token to make the signature key.
  virtual std::string signature_salt() const = 0;
  // Copies the parsed reply into the request's results.
  virtual void ProcessResponse() = 0;
};
