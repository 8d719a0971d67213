#include "daemon/qn_request_server_info.h"

#include <charconv>
#include <functional>
#include <vector>

namespace {

using JSON::JSONNode;

// A port is a decimal text or an integer. A text that does not begin with
// a number, or names no 32-bit value, gives 0 (endpoint unknown); the record
// is kept, as the cloud listed it.
bool ReadPort(const JSONNode& element, const std::string& name, std::int32_t& port) {
  const auto field = element.ObjectNode(name);
  if (!field) {
    return false;
  }
  if (field->type == JSON::JSONNodeTypeInt) {
    port = static_cast<std::int32_t>(static_cast<std::uint32_t>(field->intValue));
    return true;
  }
  if (field->type != JSON::JSONNodeTypeString) {
    return false;
  }
  const std::string& text = field->stringValue;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
  }
  std::int32_t value = 0;
  const auto [next, error] = std::from_chars(begin, end, value);
  port = (error == std::errc() && next != begin) ? value : 0;
  return true;
}

bool ReadText(const JSONNode& element, const std::string& name, std::string& text) {
  const auto field = element.ObjectNode(name);
  if (!field || field->type != JSON::JSONNodeTypeString) {
    return false;
  }
  text = field->stringValue;
  return true;
}

bool ReadFlag(const JSONNode& element, const std::string& name, bool& flag) {
  const auto field = element.ObjectNode(name);
  if (!field || field->type != JSON::JSONNodeTypeBool) {
    return false;
  }
  flag = field->boolValue;
  return true;
}

// All thirteen fields, in the cloud's order; the first missing or mistyped
// one drops the record.
bool ReadServer(const JSONNode& element, QNServerInfo& server) {
  return ReadText(element, "hname", server.hname) && ReadText(element, "uuid", server.uuid) &&
         ReadText(element, "lip", server.lip) && ReadPort(element, "lport", server.lport) &&
         ReadText(element, "eip", server.eip) && ReadPort(element, "eport", server.eport) &&
         ReadText(element, "rip", server.rip) && ReadPort(element, "rport", server.rport) &&
         ReadText(element, "features", server.features) && ReadText(element, "pc_type", server.pc_type) &&
         ReadFlag(element, "is_default", server.is_default) && ReadFlag(element, "is_free", server.is_free) &&
         ReadFlag(element, "tcp", server.tcp);
}

}  // namespace

QNRequestServerInfo::QNRequestServerInfo() : servers_(std::make_shared<ServerMap>()) {}

std::shared_ptr<QNServerInfo> QNRequestServerInfo::getServerInfo(const std::string& uuid) const {
  const auto found = servers_->find(uuid);
  return found == servers_->end() ? nullptr : found->second;
}

void QNRequestServerInfo::ProcessResponse() {
  if (!success()) {
    return;
  }
  const auto list = ResponseNode("servers");
  if (!list || list->type != JSON::JSONNodeTypeObjectArray || !list->objectsList()) {
    return;
  }
  for (const auto& element : *list->objectsList()) {
    if (!element) {
      continue;
    }
    auto server = std::make_shared<QNServerInfo>();
    if (ReadServer(*element, *server)) {
      (*servers_)[server->uuid] = server;  // a later record of the same uuid wins
    }
  }
}
