#pragma once
// QNRequestWithSession: the base of the cloud calls made on behalf of a
// logged-in user ("/logout", "/getip", "/server/create",
// "/server/getserver", "/share/check"): each sends "cid", "uid" and "sid",
// and is signed with the session id as its salt. One thread, one call (see
// QNRequest).

#include <string>

#include "daemon/qn_request.h"

class QNRequestWithSession : public QNRequest {
 public:
  // Also the signature salt; empty until set.
  void set_session_id(const std::string& sessionId);
  void set_user_id(const std::string& userId);

  std::string signature_salt() const override { return session_id_; }

 protected:
  QNRequestWithSession();

 private:
  std::string session_id_;
};
