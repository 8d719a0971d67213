/*
 * Builds SOAP requests as text, posts them through the HTTP client and reduces each reply to one
 * int result. Every action takes the same path: call() writes the envelope, sends it and parses
 * the answer into a Reply; the action then takes its values from it and lets an error code in the
 * reply replace the result assumed so far. Nothing is kept between calls but the control URL and
 * service type set at construction.
 */
#include "net/qn_upnp_commands.h"

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdio>
#include <limits>

namespace {

// XML text of an argument value.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// A SOAP reply as miniupnpc's name-value parser reads it.
class QNUPnPCommands::Reply {
 public:
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // The parser allocates the nodes of its list, and this frees them; a copied Reply would free the
  // same nodes twice.
  ~Reply() { ClearNameValueList(&data_); }

  void parse(const std::string& body) { ParseNameValue(body.data(), static_cast<int>(body.size()), &data_); }
  // The value of the first element of that name, cut to size - 1 characters.
  bool value(const char* name, std::string& out, std::size_t size) {
    // When the element is missing, out keeps what it held, so callers empty it first.
    const char* found = GetValueFromNameValueList(&data_, name);
    if (found == nullptr) return false;
    out.assign(found);
    if (out.size() >= size) out.resize(size - 1);
    return true;
  }
  // The UPnP error code of a fault, when the reply is one.
  bool errorCode(int& code) {
    const char* found = GetValueFromNameValueList(&data_, "errorCode");
    if (found == nullptr) return false;
    // Set before the scan, so that a code that is not a number still ends as an error and not as
    // the caller's success value.
    code = UPNPCOMMAND_UNKNOWN_ERROR;
    std::sscanf(found, "%d", &code);
    return true;
  }

 private:
  NameValueParserData data_{};
};

QNUPnPCommands::QNUPnPCommands(const QNRouterHttpClient& client, std::string controlUrl, std::string serviceType)
    : client_(client), control_url_(std::move(controlUrl)), service_type_(std::move(serviceType)) {}

bool QNUPnPCommands::call(const char* action, Arguments arguments, Reply& reply) const {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  body.append(action).append(" xmlns:u=\"").append(Escaped(service_type_)).append("\">");
  for (const auto& [name, value] : arguments) {
    // Names are literals of this file and go in as they are; only values need escaping.
    body.append("<").append(name).append(">").append(Escaped(value)).append("</").append(name).append(">");
  }
  body.append("</u:").append(action).append("></s:Body></s:Envelope>\r\n");
  std::string soapAction = service_type_;
  soapAction.append("#").append(action);
  const auto answer = client_.postSoap(control_url_, soapAction, body);
  // The parser takes the length as an int, so a longer body counts as no reply instead of being
  // read with a wrong length.
  if (!answer || answer->body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  reply.parse(answer->body);
  // True means only that a body was parsed; one that carries a fault gets here too, and the caller
  // learns of it through errorCode().
  return true;
}

int QNUPnPCommands::getExternalIPAddress(std::string& address) const {
  address.clear();
  Reply reply;
  if (!call("GetExternalIPAddress", {}, reply)) return UPNPCOMMAND_HTTP_ERROR;
  int result = reply.value("NewExternalIPAddress", address, 16) ? UPNPCOMMAND_SUCCESS : UPNPCOMMAND_UNKNOWN_ERROR;
  reply.errorCode(result);
  return result;
}

int QNUPnPCommands::getGenericPortMappingEntry(int index, QNUPnPTableEntry& entry) const {
  entry = {};
  Reply reply;
  if (!call("GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}}, reply)) {
    return UPNPCOMMAND_HTTP_ERROR;
  }
  // An entry counts as read once it has an external port or an internal client; other fields may
  // be missing and stay empty.
  int result = UPNPCOMMAND_UNKNOWN_ERROR;
  reply.value("NewRemoteHost", entry.remote_host, 64);
  if (reply.value("NewExternalPort", entry.external_port, 6)) result = UPNPCOMMAND_SUCCESS;
  reply.value("NewProtocol", entry.protocol, 4);
  if (reply.value("NewInternalClient", entry.client, 16)) result = UPNPCOMMAND_SUCCESS;
  reply.value("NewInternalPort", entry.internal_port, 6);
  reply.value("NewEnabled", entry.enabled, 6);
  reply.value("NewPortMappingDescription", entry.description, 80);
  reply.value("NewLeaseDuration", entry.duration, 16);
  // An error code wins over any values found. Past the last entry the router's code, such as 713,
  // comes back here, and its sign tells the port mapper that the table ended.
  reply.errorCode(result);
  return result;
}

int QNUPnPCommands::addPortMapping(const std::string& externalPort, const std::string& internalPort,
                                   const std::string& client, const std::string& description,
                                   const std::string& protocol, const std::string& leaseDuration) const {
  Reply reply;
  if (!call("AddPortMapping",
            {{"NewRemoteHost", ""},
             {"NewExternalPort", externalPort},
             {"NewProtocol", protocol},
             {"NewInternalPort", internalPort},
             {"NewInternalClient", client},
             {"NewEnabled", "1"},
             {"NewPortMappingDescription", description},
             {"NewLeaseDuration", leaseDuration}},
            reply)) {
    return UPNPCOMMAND_HTTP_ERROR;
  }
  // No value is expected in this reply, so success is the absence of an error code.
  int result = UPNPCOMMAND_SUCCESS;
  reply.errorCode(result);
  return result;
}

int QNUPnPCommands::deletePortMapping(const std::string& externalPort, const std::string& protocol) const {
  Reply reply;
  if (!call("DeletePortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", externalPort}, {"NewProtocol", protocol}},
            reply)) {
    return UPNPCOMMAND_HTTP_ERROR;
  }
  int result = UPNPCOMMAND_SUCCESS;
  reply.errorCode(result);
  return result;
}
