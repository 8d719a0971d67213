/*
 * Keeps the router's port mapping table in step with the mappings the owner wants. refresh() picks
 * a gateway that yields an external address, then compares the router's table with the owner's
 * mappings and adds or removes what differs; stop() only deletes, at the gateway described last.
 * The table is read before anything is added, because that read finds the ports others hold and
 * corrects the statuses on which adding is decided. gateway_mutex_ is held for a whole pass,
 * address_mutex_ only while the address is copied or set, so its readers do not wait for the
 * network.
 */
#include "net/qn_upnp_port_mapper.h"

#include <miniupnpc/miniupnpc.h>

#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "common/qn_encoding.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_utils.h"
#include "net/qn_exchange_waiter.h"
#include "net/qn_router_http_client.h"
#include "net/qn_ssdp_discovery.h"

namespace {

using Clock = QNExchangeWaiter::Clock;

// Length of the hash that opens the description, and of the hash with its "-".
constexpr std::size_t kHashLength = 6;
constexpr std::size_t kHashAndDashLength = 7;
// External ports tried for one mapping: the desired one and up to this many above it.
constexpr int kMaxPortsAboveDesired = 1000;

constexpr int kUPnPConflictInMappingEntry = 718;
// A socket or another service on the router holds the port (miniupnpd's
// answer when something there listens on it): a conflict like 718.
constexpr int kUPnPConflictWithOtherMechanisms = 729;

// For a hash starting "Ab3dE9" and a uuid U the result is "Ab3dE9-Quarnel-U". The hash stands
// first, so a description that a router cuts to its beginning still tells this server from one
// with another uuid.
std::string BuildPortMappingDescription(const std::string& uuid) {
  const std::string base = std::string(kQNPortMappingDescriptionPrefix) + "-" + uuid;
  return Base64Encode(Md5(base), false).substr(0, kHashLength) + "-" + base;
}

// Used for the log only; a code without a name gives an empty text, and the number is logged
// beside it.
const char* UPnPErrorName(int code) {
  switch (code) {
    case kUPnPConflictInMappingEntry:
      return "ConflictInMappingEntry";
    case 724:
      return "SamePortValuesRequired";
    case 725:
      return "OnlyPermanentLeasesSupported";
    case 727:
      return "ExternalPortOnlySupportsWildcard";
    default:
      return "";
  }
}

// Only these two codes make addPortMapping() go on to another port; any other error ends its
// search.
bool IsConflict(int code) { return code == kUPnPConflictInMappingEntry || code == kUPnPConflictWithOtherMechanisms; }

// A port of the router's table; what is not a number counts as 0.
int PortNumber(const std::string& text) { return static_cast<int>(LeadingNumber(text).value_or(0)); }

// Expects a single protocol bit: a value with both bits would come out as "TCP", so callers go
// through the bits one by one.
const char* ProtocolName(int protocolBit) { return protocolBit == kQNPortMappingUDP ? "UDP" : "TCP"; }

// What tells two entries of the router's table apart.
std::string EntryKey(const QNUPnPTableEntry& entry) {
  // The protocol belongs to the key because TCP and UDP entries may share a port. The index does
  // not, since entries move up after a deletion.
  return entry.protocol + " " + entry.external_port + " " + entry.remote_host;
}

}  // namespace

QNExistingPortMapping::QNExistingPortMapping(std::string clientIp, int internalPort, int externalPort,
                                             QNPortMappingTransportProtocol protocol, std::string description)
    : client_ip_(std::move(clientIp)),
      internal_port_(internalPort),
      external_port_(externalPort),
      protocol_(protocol),
      description_(std::move(description)) {}

QNUPNPPortMapper::QNUPNPPortMapper(QNPortMapper* owner, const std::string& uuid, const QNPortMapperSettings& settings)
    : owner_(owner), settings_(settings), description_(BuildPortMappingDescription(uuid)) {}

QNUPNPPortMapper::~QNUPNPPortMapper() {
  QNMutexLock lock(gateway_mutex_);
  // miniupnpc allocated these strings. urls_ starts zeroed, so this also holds when no gateway was
  // ever described.
  FreeUPNPUrls(&urls_);
}

bool QNUPNPPortMapper::refresh() {
  QNMutexLock lock(gateway_mutex_);
  // The clock starts here for discovery, descriptions and SOAP calls together, so a slow first
  // gateway leaves less time for the next one.
  const QNExchangeWaiter waiter(Clock::now() + settings_.exchange_deadline, &owner_->exchangeCanceller());
  const QNRouterHttpClient http(waiter, settings_.max_reply_size);
  if (!refreshExternalIPInternal(http)) {
    // Cleared only now: while the router is asked, readers (the
    // reachability monitor) still see the address of the last pass rather
    // than none.
    {
      QNMutexLock addressLock(address_mutex_);
      external_ip_address_.clear();
    }
    QN_LOG_ERROR("Router doesn't support UPnP or not enabled");
    // The mappings keep their status and the removal queue its content, so the next pass starts
    // from them.
    return false;
  }
  // commands() copies the control URL that the search above stored, so it must not be called
  // before it.
  return updatePortMappingsInternal(commands(http));
}

void QNUPNPPortMapper::stop() {
  QNMutexLock lock(gateway_mutex_);
  // Not cancellable: the stop that cancels the refreshes comes here next,
  // and what they mapped must go; its own short deadline bounds it instead.
  const QNExchangeWaiter waiter(Clock::now() + settings_.removal_deadline, nullptr);
  const QNRouterHttpClient http(waiter, settings_.max_reply_size);
  // No discovery here: the requests go to the gateway described last, which leaves the short
  // deadline to the deletions.
  const QNUPnPCommands router = commands(http);
  for (const auto& mapping : owner_->portMappings()) {
    if (mapping->mappingStatus() != kQNPortMappingMapped) continue;
    const std::string externalPort = std::to_string(mapping->externalPort());
    for (const int bit : {kQNPortMappingUDP, kQNPortMappingTCP}) {
      if (mapping->transportProtocol() & bit) router.deletePortMapping(externalPort, ProtocolName(bit));
    }
    // Set whatever the router answered. An entry that stayed behind can still be recognised by its
    // description in a later refresh, as long as the local address is the same.
    mapping->setMappingStatus(kQNPortMappingUnmapped);
  }
}

std::string QNUPNPPortMapper::externalIPAddress() const {
  QNMutexLock lock(address_mutex_);
  return external_ip_address_;
}

bool QNUPNPPortMapper::isQuarnelPortMapping(const std::shared_ptr<QNExistingPortMapping>& entry) const {
  if (!entry) return false;
  const std::string& theirs = entry->description();
  // Against our "Ab3dE9-Quarnel-U", the text "Ab3dE9-Quar" matches as shortened and "Quarnel-U" as
  // one without the hash, while "Ab3" is too short to prove anything.
  const bool shortened = theirs.size() >= kHashLength && description_.starts_with(theirs);
  const bool withoutHash = description_.compare(kHashAndDashLength, std::string::npos, theirs) == 0;
  // The entry must also point to this machine. One with our description but another client address
  // is treated as foreign: its port counts as taken and it is not deleted.
  return (shortened || withoutHash) && entry->ipAdress() == owner_->localIPAddress();
}

QNUPnPCommands QNUPNPPortMapper::commands(const QNRouterHttpClient& http) const {
  // controlURL is null until a description was parsed, and a std::string must not be built from
  // null. The result refers to http, which has to outlive it.
  return QNUPnPCommands(http, urls_.controlURL != nullptr ? urls_.controlURL : "", data_.first.servicetype);
}

int QNUPNPPortMapper::describeGateway(const QNRouterHttpClient& http, const std::string& url) {
  const auto reply = http.get(url);
  if (!reply || reply->body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
  IGDdatas data{};
  parserootdesc(reply->body.data(), static_cast<int>(reply->body.size()), &data);
  UPNPUrls urls{};
  // Completes the description's relative paths with the URL it came from and allocates the
  // results.
  GetUPNPUrls(&urls, &data, url.c_str(), 0);
  FreeUPNPUrls(&urls_);
  // A plain copy of the pointers, which makes urls_ their owner: the old set had to be freed
  // before this, and the local one must not be freed.
  urls_ = urls;
  data_ = data;
  // Says only that a description was read. Whether the device has a usable WAN service shows when
  // refreshExternalIPInternal() asks it for the address.
  return 1;
}

bool QNUPNPPortMapper::refreshExternalIPInternal(const QNRouterHttpClient& http) {
  // Configured URLs replace the discovery entirely; no search is sent when there is at least one.
  const std::vector<std::string> found = settings_.gateway_description_urls.empty()
                                             ? QNSsdpDiscovery::discover(settings_.discovery_timeout, http.waiter())
                                             : settings_.gateway_description_urls;
  if (found.empty()) {
    QN_LOG_ERROR("No IDG Device found on the network!");
    return false;
  }
  const std::string router = owner_->routerIPAddress();
  QN_LOG_INFO("QNUPNPPortMapper: checking UPnP devices found on the network");
  // The default gateway is the router that maps ports for this machine; any
  // other gateway on the network is asked only after it.
  std::deque<std::string> candidates;
  for (const auto& url : found) {
    const std::string host = QNPortMapper::parseHostFromURL(url);
    const std::string address = QNPortMapper::resolveHostToIP(host);
    QN_LOG_INFO("QNUPNPPortMapper:adding " << QNLogText(url) << " [" << QNLogText(host) << "] [" << QNLogText(address)
                                           << "]");
    // With A, B and C found and B the router, the order becomes B, A, C. Without the empty() check
    // an unknown router address would equal a host address that is empty too.
    if (!router.empty() && router == address) {
      candidates.push_front(url);
    } else {
      candidates.push_back(url);
    }
  }
  for (const auto& url : candidates) {
    QN_LOG_INFO("QNUPNPPortMapper: checking " << QNLogText(url));
    const int described = describeGateway(http, url);
    QN_LOG_DEBUG("QNUPNPPortMapper: UPNP_GetIGDFromUrl returned " << described);
    if (described == 0) continue;
    std::string externalAddress;
    // A gateway that fails here or has no address is passed over, and the next candidate's
    // description replaces its URLs.
    const int result = commands(http).getExternalIPAddress(externalAddress);
    QN_LOG_DEBUG("QNUPNPPortMapper: UPNP_GetExternalIPAddress returned " << result);
    if (result != 0) {
      QN_LOG_ERROR("GetExternalIPAddress() failed [" << result << "]");
    } else if (externalAddress.empty()) {
      QN_LOG_INFO("No external IP address!");
    } else {
      {
        QNMutexLock lock(address_mutex_);
        external_ip_address_ = externalAddress;
      }
      QN_LOG_INFO("Found external IP address " << QNLogText(externalAddress));
      // Stopping at once leaves urls_ and data_ with the gateway that gave the address, and the
      // table requests of this pass and of stop() go there.
      return true;
    }
  }
  QN_LOG_ERROR("No IDG Device found on the network!");
  return false;
}

bool QNUPNPPortMapper::updatePortMappingsInternal(const QNUPnPCommands& router) {
  // A copy: only the mappings in it are handed to removeFromRemovalQueue() below, so one queued
  // during the slow table read is not among them.
  const QNPortMapper::MappingSet removals = owner_->removeMappingQueue();
  const QNPortMapper::MappingSet desired = owner_->portMappings();
  std::set<int> takenPorts;
  QNPortMapper::MappingSet present;
  // After a read that ended early, present may lack entries the router does have, so no mapping is
  // marked as lost.
  if (enumeratePortMappings(router, desired, takenPorts, present)) {
    // A mapping the router lost (it restarted, a lease ran out, someone
    // deleted it) is added again below; else clients outside stay shut out
    // while the server believes itself mapped.
    for (const auto& mapping : desired) {
      if (mapping->mappingStatus() == kQNPortMappingMapped && !present.contains(mapping)) {
        QN_LOG_INFO("QNUPNPPortMapper: the router no longer has port mapping " << mapping->toString());
        mapping->setMappingStatus(kQNPortMappingUnmapped);
      }
    }
  }

  // No request is sent here, because the table read deletes entries of ours that no desired
  // mapping wants. If it ended early, a later pass can still find them by their description.
  for (const auto& mapping : removals) {
    if (mapping->mappingStatus() == kQNPortMappingMapped) mapping->setMappingStatus(kQNPortMappingUnmapped);
  }
  owner_->removeFromRemovalQueue(removals);

  // Read once, so that the loop below either adds or removes and does not switch midway.
  const bool started = owner_->started();
  bool ok = true;
  for (const auto& mapping : desired) {
    const QNPortMappingStatus status = mapping->mappingStatus();
    if ((status == kQNPortMappingUnmapped && started) || (status == kQNPortMappingMapped && !started)) {
      // The call stands before "&& ok", so one failed mapping does not keep the following ones
      // from being tried.
      ok = applyPortMapping(router, mapping, !started, takenPorts) && ok;
    }
  }
  return ok;
}

bool QNUPNPPortMapper::enumeratePortMappings(const QNUPnPCommands& router, const QNPortMapper::MappingSet& desired,
                                             std::set<int>& takenPorts, QNPortMapper::MappingSet& present) {
  // After a deletion the same index is read again, since the next entry has
  // moved into it; a router that reports the deletion but keeps the entry
  // would otherwise be asked the same index for ever.
  std::string deletedKey;
  int index = 0;
  for (int reads = 0;; ++reads) {
    // The limit counts reads, not the index, because the index stands still after each deletion.
    if (reads >= settings_.max_table_reads) {
      QN_LOG_WARN("UPnP: stopped reading the port mapping table after " << reads << " entries");
      return false;
    }
    QNUPnPTableEntry texts;
    if (const int result = router.getGenericPortMappingEntry(index, texts); result != 0) {
      // The router's answer past the last entry is an error code; no answer
      // at all leaves the rest of the table unknown.
      return result > 0;
    }
    QN_LOG_DEBUG("UPnP: " << index << ". " << QNLogText(texts.protocol) << " " << QNLogText(texts.external_port) << "->"
                          << QNLogText(texts.client) << ":" << QNLogText(texts.internal_port) << " '"
                          << QNLogText(texts.description) << "' '" << QNLogText(texts.remote_host) << "'");
    if (!deletedKey.empty() && deletedKey == EntryKey(texts)) {
      QN_LOG_WARN("UPnP: the router kept port mapping '" << QNLogText(texts.description)
                                                         << "' that it reported deleted");
      return false;
    }
    // Only the read right after a deletion is compared; a later entry with the same key is a new
    // one.
    deletedKey.clear();
    // Whatever is not one of these two spellings counts as UDP, an empty text included.
    const auto protocol = texts.protocol == "TCP" || texts.protocol == "tcp" ? kQNPortMappingTCP : kQNPortMappingUDP;
    const auto entry = std::make_shared<QNExistingPortMapping>(
        texts.client, PortNumber(texts.internal_port), PortNumber(texts.external_port), protocol, texts.description);
    if (!isQuarnelPortMapping(entry)) {
      // The set holds bare numbers, so a foreign UDP entry on 4000 makes addPortMapping() step
      // over 4000 for TCP as well.
      takenPorts.insert(entry->externalPort());
      ++index;
      continue;
    }
    std::shared_ptr<QNPortMapping> wanted;
    for (const auto& mapping : desired) {
      // Matched by internal port and protocol, not by external port, which may lie above the
      // desired one after an earlier conflict.
      if (mapping->internalPort() == entry->internalPort() && (mapping->transportProtocol() & protocol) != 0) {
        wanted = mapping;
        break;
      }
    }
    if (wanted) {
      present.insert(wanted);
      // Takes over the port the router really uses: with 4000 desired and 4001 in the table, a
      // later removal must name 4001.
      wanted->setExternalPort(entry->externalPort());
      // For a single protocol this entry is the whole mapping, so no request is needed, and its
      // port is barred to the other mappings of this pass. For both protocols one entry does not
      // prove the other: the status stays, the mapping is added again, and its port is left out of
      // takenPorts so that it can be asked for once more.
      if (wanted->mappingStatus() != kQNPortMappingMapped && wanted->transportProtocol() != kQNPortMappingBoth) {
        wanted->setMappingStatus(kQNPortMappingMapped);
        takenPorts.insert(entry->externalPort());
      }
      ++index;
      continue;
    }
    QN_LOG_DEBUG("trying to delete port mapping '" << QNLogText(texts.description) << "'... ");
    if (router.deletePortMapping(texts.external_port, texts.protocol.c_str()) != 0) {
      QN_LOG_DEBUG("FAILED");
      // The entry still sits at this index, so going on would only meet it again; the rest of the
      // table stays unknown.
      return false;
    }
    QN_LOG_DEBUG("SUCCESS");
    deletedKey = EntryKey(texts);
  }
}

bool QNUPNPPortMapper::applyPortMapping(const QNUPnPCommands& router, const std::shared_ptr<QNPortMapping>& mapping,
                                        bool remove, const std::set<int>& takenPorts) {
  mapping->setMappingStatus(kQNPortMappingTrying);
  if (!remove) {
    QN_LOG_INFO("QNUPNPPortMapper: adding port mapping " << mapping->toString());
    return addPortMapping(router, *mapping, takenPorts);
  }
  QN_LOG_INFO("QNUPNPPortMapper: removing port mapping " << mapping->toString());
  // The port actually mapped, which differs from the desired one when a conflict moved it up.
  const std::string externalPort = std::to_string(mapping->externalPort());
  for (const int bit : {kQNPortMappingTCP, kQNPortMappingUDP}) {
    if (mapping->transportProtocol() & bit) router.deletePortMapping(externalPort, ProtocolName(bit));
  }
  mapping->setMappingStatus(kQNPortMappingUnmapped);
  return true;
}

bool QNUPNPPortMapper::addPortMapping(const QNUPnPCommands& router, QNPortMapping& mapping,
                                      const std::set<int>& takenPorts) {
  const int protocols = mapping.transportProtocol();
  const int desired = mapping.desiredExternalPort();
  const int last = desired + kMaxPortsAboveDesired;
  const std::string internalPort = std::to_string(mapping.internalPort());
  const std::string client = owner_->localIPAddress();
  bool ok = true;
  // UDP first, so that a mapping of both protocols ends with both on one
  // external port: a TCP conflict sends it back to UDP on the next port.
  int protocol = (protocols & kQNPortMappingUDP) ? kQNPortMappingUDP : (protocols & kQNPortMappingTCP);
  // Shared by both protocols and only ever raised. With 4000 taken, UDP gets 4001; if TCP then
  // conflicts on 4001, the UDP entry is deleted and UDP and TCP are tried on 4002.
  int candidate = desired;
  while (protocol != 0) {
    bool mapped = false;
    while (candidate <= last) {
      while (takenPorts.contains(candidate) && candidate < last) ++candidate;
      const std::string externalPort = std::to_string(candidate);
      QN_LOG_DEBUG("QNUPNPPortMapper: trying to map external " << candidate << " to local " << internalPort);
      // In UPnP a lease duration of 0 asks for a mapping that does not expire.
      const int result =
          router.addPortMapping(externalPort, internalPort, client, description_, ProtocolName(protocol), "0");
      if (result == 0) {
        QN_LOG_INFO("QNUPNPPortMapper: mapped local " << ProtocolName(protocol) << " port " << internalPort
                                                      << " to external port " << candidate);
        mapping.setExternalPort(candidate);
        mapping.setMappingStatus(kQNPortMappingMapped);
        mapped = true;
        break;
      }
      QN_LOG_ERROR("Error " << result << ": " << UPnPErrorName(result));
      // Another port would not cure a refusal of a different kind or a missing reply, and up to a
      // thousand more requests would use up the deadline.
      if (!IsConflict(result)) break;
      if (protocol == kQNPortMappingTCP && (protocols & kQNPortMappingUDP)) {
        // UDP already holds this port from the round before; left there, it would stay open on a
        // port the mapping no longer uses.
        router.deletePortMapping(externalPort, "UDP");
        protocol = kQNPortMappingUDP;
      }
      ++candidate;
    }
    if (!mapped) {
      mapping.setMappingStatus(kQNPortMappingUnmapped);
      ok = false;
    }
    // candidate is left as it is, so TCP first asks for the port UDP just got. Testing protocol
    // rather than counting rounds also covers a TCP round that fell back to UDP: TCP then gets its
    // turn again. After TCP, or when UDP alone is wanted, 0 ends the loop.
    protocol = (protocol == kQNPortMappingUDP && (protocols & kQNPortMappingTCP)) ? kQNPortMappingTCP : 0;
  }
  return ok;
}
