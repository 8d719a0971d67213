#pragma once
// QNRequestServerInfo: the cloud's "/server/getserver" call, the list of the
// account's servers with their endpoints, kept as one QNServerInfo per uuid.
// One thread, one call (see QNRequest); the records it hands out are shared
// and outlive it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "daemon/qn_request_with_session.h"

// One server of the account as the cloud reports it. An empty address or a
// port of 0 or below means that endpoint is unknown.
struct QNServerInfo {
  std::string uuid;
  std::string hname;
  std::string eip;
  std::int32_t eport = 0;
  std::string lip;
  std::int32_t lport = 0;
  std::string rip;
  std::int32_t rport = 0;
  std::string features;
  std::string pc_type;
  bool is_default = false;
  bool is_free = false;
  bool tcp = false;
};

class QNRequestServerInfo : public QNRequestWithSession {
 public:
  using ServerMap = std::map<std::string, std::shared_ptr<QNServerInfo>>;

  QNRequestServerInfo();

  // That server's record, or empty when the reply did not list it.
  std::shared_ptr<QNServerInfo> getServerInfo(const std::string& uuid) const;
  // Every record, by uuid.
  const ServerMap& servers() const { return *servers_; }

  std::string request_endpoint_url() const override { return "/server/getserver"; }
  void ProcessResponse() override;

 private:
  std::shared_ptr<ServerMap> servers_;
};
