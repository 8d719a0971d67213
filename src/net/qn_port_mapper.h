#pragma once
// QNPortMapper: the set of port mappings the server wants on the home router,
// the mappings queued for removal, and the two local addresses every mapping
// needs: this machine's address on the interface of the default route (the
// mappings' internal client) and the default gateway's (the router, which
// discovery asks first). It owns the QNUPNPPortMapper that talks to the
// router; the port mapper itself does no UPnP.
//
// Threads: the connection manager calls start, addPortMapping and stop on its
// command thread and refresh on its address monitor, and reads the addresses
// from any thread. start, refresh and stop run one at a time (a refresh
// blocks for the whole UPnP pass, at least the discovery time-out; a stop
// waits for it), so a refresh can never map again what a stop has just
// removed. The sets, the addresses and the started flag sit under a second
// mutex that is only held for copies, so readers never wait for the router.
// cancelExchanges and allowExchanges take no lock: any thread may end the
// refresh under way (a stop that must not wait for a router that stalls).

#include <memory>
#include <set>
#include <string>

#include "common/qn_mutex.h"
#include "net/qn_exchange_canceller.h"
#include "net/qn_port_mapper_settings.h"
#include "net/qn_port_mapping.h"

class QNUPNPPortMapper;

class QNPortMapper {
 public:
  using MappingSet = std::set<std::shared_ptr<QNPortMapping>>;

  // name: the server uuid; it enters the description of the router entries.
  explicit QNPortMapper(const std::string& name, QNPortMapperSettings settings = {});
  ~QNPortMapper();
  QNPortMapper(const QNPortMapper&) = delete;
  QNPortMapper& operator=(const QNPortMapper&) = delete;

  // Finds the local and router addresses and lets refreshes add mappings. No UPnP.
  void start() EXCLUDES(pass_mutex_, mutex_);
  // Adds the mapping to the desired set; with refreshNow, refresh(skipUPnP)
  // follows and its result is returned (true otherwise).
  [[nodiscard]] bool addPortMapping(const std::shared_ptr<QNPortMapping>& mapping, bool refreshNow, bool skipUPnP)
      EXCLUDES(pass_mutex_, mutex_);
  // Moves the mapping from the desired set to the removal queue, which the
  // next UPnP refresh works off; with refreshNow that refresh follows.
  [[nodiscard]] bool removePortMapping(const std::shared_ptr<QNPortMapping>& mapping, bool refreshNow)
      EXCLUDES(pass_mutex_, mutex_);
  // Finds the addresses again and, unless skipUPnP, runs the UPnP pass. True
  // when the router gave an external address and every mapping it had to add
  // or remove succeeded (always true with skipUPnP); the outcome for each
  // mapping is in its status and external port.
  [[nodiscard]] bool refresh(bool skipUPnP) EXCLUDES(pass_mutex_, mutex_);
  // Removes every mapped desired mapping from the router, then empties both
  // sets. start and new addPortMapping calls may follow.
  void stop() EXCLUDES(pass_mutex_, mutex_);
  // Every exchange with the router under way or started later fails at once
  // (its refresh fails as against a router that refused), until
  // allowExchanges. The removal of the mappings by stop is not cancelled.
  void cancelExchanges();
  void allowExchanges();
  const QNExchangeCanceller& exchangeCanceller() const { return canceller_; }

  std::string localIPAddress() const EXCLUDES(mutex_);
  std::string routerIPAddress() const EXCLUDES(mutex_);
  // The router's external address from the last UPnP refresh; empty when none.
  std::string externalIPAddress() const;
  bool started() const EXCLUDES(mutex_);
  // Copies of the two sets; the mappings inside are the shared objects.
  MappingSet portMappings() const EXCLUDES(mutex_);
  MappingSet removeMappingQueue() const EXCLUDES(mutex_);
  // Drops the mappings a UPnP pass has handled from the removal queue (one
  // queued meanwhile waits for the next pass).
  void removeFromRemovalQueue(const MappingSet& handled) EXCLUDES(mutex_);

  // The host of a URL ("scheme://host:port/path" gives "host", in lower
  // case); empty without "://".
  static std::string parseHostFromURL(const std::string& url);
  // The host's first IPv4 address in dotted form; empty when it has none.
  static std::string resolveHostToIP(const std::string& host);

 private:
  void refreshLocalAndRouterAddresses() REQUIRES(pass_mutex_) EXCLUDES(mutex_);

  const QNPortMapperSettings settings_;
  QNExchangeCanceller canceller_;
  const std::unique_ptr<QNUPNPPortMapper> upnp_;

  QNMutex pass_mutex_ ACQUIRED_BEFORE(mutex_);
  mutable QNMutex mutex_;
  bool started_ GUARDED_BY(mutex_) = false;
  MappingSet desired_mappings_ GUARDED_BY(mutex_);
  MappingSet removal_queue_ GUARDED_BY(mutex_);
  std::string local_ip_address_ GUARDED_BY(mutex_);
  std::string router_ip_address_ GUARDED_BY(mutex_);
};
