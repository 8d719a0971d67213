#pragma once
// QNUPNPPortMapper: the UPnP client of the port mapper, and the only code
// that talks UPnP. A refresh finds the home router's
// Internet gateway device, learns its external address, reads its table of
// port mappings, recognises the entries this server made earlier by their
// description, deletes those no longer wanted and adds the desired mappings
// that are not on the router yet.
//
// The exchanges with the router (SSDP discovery, the description, the SOAP
// actions) are its own (QNSsdpDiscovery, QNRouterHttpClient,
// QNUPnPCommands), not miniupnpc's, whose HTTP waits on each read without an
// overall limit and keeps whole replies: all of one refresh share one
// deadline and a cap on each reply, and the owner's canceller ends them. A
// refresh whose deadline passes fails as against a router that refused.
// miniupnpc still parses the description and the SOAP replies.
//
// Threads: refresh and stop run on the caller's thread and block it for
// every call to the router; the owner runs them one at a time, and the
// gateway's URLs and description, which they share, sit under a mutex of
// their own. externalIPAddress may be read from any thread.
//
// Guarantees: the table enumeration ends, also against a router whose table
// never ends or that keeps an entry it reported deleted; a refresh talks to
// the router no longer than its deadline, a stop's removal no longer than
// its own (a stop is not cancelled: what was mapped must go). A mapped mapping
// whose entry a refresh does not find in the whole table is added again.

#include <miniupnpc/miniupnpc.h>

#include <memory>
#include <set>
#include <string>

#include "common/qn_mutex.h"
#include "net/qn_port_mapper.h"
#include "net/qn_port_mapper_settings.h"
#include "net/qn_port_mapping.h"
#include "net/qn_router_http_client.h"
#include "net/qn_upnp_commands.h"

// The first word of the description of this server's router entries.
inline constexpr char kQNPortMappingDescriptionPrefix[] = "Quarnel";

// One entry of the router's table of port mappings.
class QNExistingPortMapping {
 public:
  QNExistingPortMapping(std::string clientIp, int internalPort, int externalPort,
                        QNPortMappingTransportProtocol protocol, std::string description);

  const std::string& ipAdress() const { return client_ip_; }
  int internalPort() const { return internal_port_; }
  int externalPort() const { return external_port_; }
  QNPortMappingTransportProtocol transportProtocol() const { return protocol_; }
  const std::string& description() const { return description_; }

 private:
  std::string client_ip_;
  int internal_port_;
  int external_port_;
  QNPortMappingTransportProtocol protocol_;
  std::string description_;
};

class QNUPNPPortMapper {
 public:
  // owner: not owned, outlives this object; uuid: the server uuid, which the
  // description of the router entries carries.
  QNUPNPPortMapper(QNPortMapper* owner, const std::string& uuid, const QNPortMapperSettings& settings);
  ~QNUPNPPortMapper();
  QNUPNPPortMapper(const QNUPNPPortMapper&) = delete;
  QNUPNPPortMapper& operator=(const QNUPNPPortMapper&) = delete;

  // The whole UPnP pass. True when a gateway gave an external address and
  // every mapping that had to be added or removed was.
  [[nodiscard]] bool refresh() EXCLUDES(gateway_mutex_, address_mutex_);
  // Deletes every mapped desired mapping from the router and marks it unmapped.
  void stop() EXCLUDES(gateway_mutex_);

  std::string externalIPAddress() const EXCLUDES(address_mutex_);
  const std::string& description() const { return description_; }
  bool isQuarnelPortMapping(const std::shared_ptr<QNExistingPortMapping>& entry) const;

 private:
  // The SOAP actions of the gateway described last, over the pass's HTTP.
  QNUPnPCommands commands(const QNRouterHttpClient& http) const REQUIRES(gateway_mutex_);
  // Reads the root description and keeps its URLs and services: 1, or 0
  // when it could not be read (as miniupnpc's UPNP_GetIGDFromUrl answers).
  int describeGateway(const QNRouterHttpClient& http, const std::string& url) REQUIRES(gateway_mutex_);
  bool refreshExternalIPInternal(const QNRouterHttpClient& http) REQUIRES(gateway_mutex_) EXCLUDES(address_mutex_);
  bool updatePortMappingsInternal(const QNUPnPCommands& router) REQUIRES(gateway_mutex_);
  // Reads the router's table: the ports other devices' entries hold, the
  // desired mappings whose entries are there (into present), and this
  // server's entries no mapping wants, deleted. True when it read the table
  // to its end, so that an entry it did not see is not on the router.
  bool enumeratePortMappings(const QNUPnPCommands& router, const QNPortMapper::MappingSet& desired,
                             std::set<int>& takenPorts, QNPortMapper::MappingSet& present) REQUIRES(gateway_mutex_);
  bool applyPortMapping(const QNUPnPCommands& router, const std::shared_ptr<QNPortMapping>& mapping, bool remove,
                        const std::set<int>& takenPorts) REQUIRES(gateway_mutex_);
  bool addPortMapping(const QNUPnPCommands& router, QNPortMapping& mapping, const std::set<int>& takenPorts)
      REQUIRES(gateway_mutex_);

  QNPortMapper* const owner_;
  const QNPortMapperSettings settings_;
  const std::string description_;

  QNMutex gateway_mutex_;
  UPNPUrls urls_ GUARDED_BY(gateway_mutex_){};
  IGDdatas data_ GUARDED_BY(gateway_mutex_){};

  mutable QNMutex address_mutex_;
  std::string external_ip_address_ GUARDED_BY(address_mutex_);
};
