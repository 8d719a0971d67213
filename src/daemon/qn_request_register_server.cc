/*
 * Turns each setter call into one named form field of the server registration. Every setter goes
 * through AddText or AddNumber, which wrap the value as a JSON text or integer and pass it to
 * AddField of the base class. No value is kept in this class, so what a caller does not set is not
 * added here; only "features" is added by the constructor.
 */
#include "daemon/qn_request_register_server.h"

#include <memory>

#include "common/qn_json_type_int.h"
#include "common/qn_json_type_string.h"

namespace {
constexpr long long kQNServerFeatures = 216;
}

QNRequestRegisterServer::QNRequestRegisterServer() { AddNumber("features", kQNServerFeatures); }

void QNRequestRegisterServer::AddText(const std::string& name, const std::string& value) {
  AddField(name, std::make_shared<QNJsonTypeString>(value));
}

// Takes long long so that the 32-bit ports, the flag and the enum below all widen without loss.
void QNRequestRegisterServer::AddNumber(const std::string& name, long long value) {
  AddField(name, std::make_shared<QNJsonTypeInt>(value));
}

void QNRequestRegisterServer::set_tolvane_uuid(const std::string& uuid) { AddText("tnid", uuid); }
void QNRequestRegisterServer::set_hostname(const std::string& name) { AddText("hname", name); }
void QNRequestRegisterServer::set_local_address(const std::string& address) { AddText("lip", address); }
void QNRequestRegisterServer::set_local_port(std::int32_t port) { AddNumber("lport", port); }
void QNRequestRegisterServer::set_external_address(const std::string& address) { AddText("eip", address); }
void QNRequestRegisterServer::set_external_port(std::int32_t port) { AddNumber("eport", port); }
void QNRequestRegisterServer::set_relayed_address(const std::string& address) { AddText("rip", address); }
void QNRequestRegisterServer::set_relayed_port(std::int32_t port) { AddNumber("rport", port); }
// Sent as the integer 1 or 0, not as a JSON boolean.
void QNRequestRegisterServer::set_relayed_is_tcp(bool isTcp) { AddNumber("istcp", isTcp ? 1 : 0); }
void QNRequestRegisterServer::set_db_version(const std::string& version) { AddText("dbversion", version); }
void QNRequestRegisterServer::set_sys_info(const std::string& info) { AddText("sysinfo", info); }
void QNRequestRegisterServer::set_app_version(const std::string& version) { AddText("appversion", version); }
void QNRequestRegisterServer::set_locale(const std::string& locale) { AddText("locale", locale); }
// The enum's numeric value goes out, so renumbering QNPCType changes what the cloud receives.
void QNRequestRegisterServer::set_pc_type(QNPCType type) { AddNumber("pctype", static_cast<long long>(type)); }
