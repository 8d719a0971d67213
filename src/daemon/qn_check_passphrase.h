#pragma once
// QNRequestCheckPasspharase: the cloud's "/share/check" call, which says
// whether a 32-byte shared key is valid for the logged-in account and who
// its recipients are. One thread, one check: construct,
// performCheckPassphrase, read recipients, destroy. The key itself never
// reaches a log line.

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/qn_request_with_session.h"

class QNRequestCheckPasspharase : public QNRequestWithSession {
 public:
  static constexpr std::size_t kKeySize = 32;

  QNRequestCheckPasspharase() = default;

  // The key as a text of exactly 32 bytes, whatever their values.
  void set_passphrase(const std::string& key);

  // 0 when the cloud accepted the key for the logged-in user; 1 when it
  // refused it, could not be reached, or nobody is logged in (then nothing
  // is sent). The file id and the flag do not enter the request.
  int performCheckPassphrase(const unsigned char* key, std::uint64_t fileId, bool flag);

  // The reply's recipient addresses, in its order (empty when none).
  const std::vector<std::string>& recipients() const { return recipients_; }
  std::int64_t id() const { return id_; }

  std::string request_endpoint_url() const override { return "/share/check"; }
  void ProcessResponse() override;

 private:
  std::int64_t id_ = 0;
  std::vector<std::string> recipients_;
};
