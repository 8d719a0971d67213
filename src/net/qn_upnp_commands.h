#pragma once
// QNUPnPCommands: the SOAP actions of the router's WAN connection service
// that the port mapper sends, over QNRouterHttpClient, with the results of
// miniupnpc's commands of the same names: 0 for success, the UPnP error code
// the router answered, or a negative UPNPCOMMAND_* value (no reply: -3).
// Replies are read by miniupnpc's own name-value parser, and what they carry
// is cut to the sizes of miniupnpc's buffers.
//
// Threads: one pass on one thread.

#include <string>

#include "net/qn_router_http_client.h"

// One entry of the router's table, each text at most one less than the
// buffer miniupnpc reads it into.
struct QNUPnPTableEntry {
  std::string external_port;  // 6
  std::string client;         // 16
  std::string internal_port;  // 6
  std::string protocol;       // 4
  std::string description;    // 80
  std::string enabled;        // 6
  std::string remote_host;    // 64
  std::string duration;       // 16
};

class QNUPnPCommands {
 public:
  // client: not owned, outlives this; controlUrl and serviceType: of the
  // service the description named.
  QNUPnPCommands(const QNRouterHttpClient& client, std::string controlUrl, std::string serviceType);

  int getExternalIPAddress(std::string& address) const;
  int getGenericPortMappingEntry(int index, QNUPnPTableEntry& entry) const;
  int addPortMapping(const std::string& externalPort, const std::string& internalPort, const std::string& client,
                     const std::string& description, const std::string& protocol,
                     const std::string& leaseDuration) const;
  int deletePortMapping(const std::string& externalPort, const std::string& protocol) const;

 private:
  class Reply;
  using Arguments = std::initializer_list<std::pair<const char*, std::string>>;
  // The parsed reply, or nothing when none came.
  bool call(const char* action, Arguments arguments, Reply& reply) const;

  const QNRouterHttpClient& client_;
  const std::string control_url_;
  const std::string service_type_;
};
