#pragma once
// QNRequestRegisterServer: the cloud's "/server/create" call, which records
// this server's addresses, ports and versions for the account. Only its
// success() is read. One thread, one call (see QNRequest).

#include <cstdint>
#include <string>

#include "daemon/qn_preferences.h"
#include "daemon/qn_request_with_session.h"

class QNRequestRegisterServer : public QNRequestWithSession {
 public:
  QNRequestRegisterServer();

  void set_tolvane_uuid(const std::string& uuid);
  void set_hostname(const std::string& name);
  void set_local_address(const std::string& address);
  void set_local_port(std::int32_t port);
  void set_external_address(const std::string& address);
  void set_external_port(std::int32_t port);
  void set_relayed_address(const std::string& address);
  void set_relayed_port(std::int32_t port);
  void set_relayed_is_tcp(bool isTcp);
  void set_db_version(const std::string& version);
  void set_sys_info(const std::string& info);
  void set_app_version(const std::string& version);
  void set_locale(const std::string& locale);
  void set_pc_type(QNPCType type);

  std::string request_endpoint_url() const override { return "/server/create"; }
  void ProcessResponse() override {}

 private:
  void AddText(const std::string& name, const std::string& value);
  void AddNumber(const std::string& name, long long value);
};
