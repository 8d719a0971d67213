#include "net/qn_upnp_port_mapper.h"

#include <miniupnpc/upnpcommands.h>

#include <deque>
#include <utility>
#include <vector>

#include "common/qn_encoding.h"
#include "common/qn_logger.h"
#include "common/qn_utils.h"

namespace {

// Length of the hash that opens the description, and of the hash with its "-".
constexpr std::size_t kHashLength = 6;
constexpr std::size_t kHashAndDashLength = 7;
// External ports tried for one mapping: the desired one and up to this many above it.
constexpr int kMaxPortsAboveDesired = 1000;
// Multicast hops of the discovery's search request (miniupnpc's own default).
constexpr unsigned char kDiscoveryTtl = 2;

constexpr int kUPnPConflictInMappingEntry = 718;
// A socket or another service on the router holds the port (miniupnpd's
// answer when something there listens on it): a conflict like 718.
constexpr int kUPnPConflictWithOtherMechanisms = 729;

std::string BuildPortMappingDescription(const std::string& uuid) {
  const std::string base = std::string(kQNPortMappingDescriptionPrefix) + "-" + uuid;
  return Base64Encode(Md5(base), false).substr(0, kHashLength) + "-" + base;
}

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

bool IsConflict(int code) { return code == kUPnPConflictInMappingEntry || code == kUPnPConflictWithOtherMechanisms; }

// A port of the router's table; what is not a number counts as 0.
int PortNumber(const char* text) { return static_cast<int>(LeadingNumber(text).value_or(0)); }

const char* ProtocolName(int protocolBit) { return protocolBit == kQNPortMappingUDP ? "UDP" : "TCP"; }

std::vector<std::string> DiscoverGateways(std::chrono::milliseconds timeout) {
  int error = 0;
  const std::unique_ptr<UPNPDev, decltype(&freeUPNPDevlist)> devices(
      upnpDiscover(static_cast<int>(timeout.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kDiscoveryTtl, &error),
      &freeUPNPDevlist);
  std::vector<std::string> urls;
  for (const UPNPDev* device = devices.get(); device != nullptr; device = device->pNext) {
    if (device->descURL != nullptr) urls.emplace_back(device->descURL);
  }
  return urls;
}

// One entry of the router's table as miniupnpc writes it, in buffers of the
// sizes it expects.
struct TableEntryTexts {
  char external_port[6] = {};
  char client[16] = {};
  char internal_port[6] = {};
  char protocol[4] = {};
  char description[80] = {};
  char enabled[6] = {};
  char remote_host[64] = {};
  char duration[16] = {};

  // What tells two entries apart on the router.
  std::string key() const { return std::string(protocol) + " " + external_port + " " + remote_host; }
};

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
  FreeUPNPUrls(&urls_);
}

bool QNUPNPPortMapper::refresh() {
  QNMutexLock lock(gateway_mutex_);
  if (!refreshExternalIPInternal()) {
    // Cleared only now: while the router is asked, readers (the
    // reachability monitor) still see the address of the last pass rather
    // than none.
    {
      QNMutexLock addressLock(address_mutex_);
      external_ip_address_.clear();
    }
    QN_LOG_ERROR("Router doesn't support UPnP or not enabled");
    return false;
  }
  return updatePortMappingsInternal();
}

void QNUPNPPortMapper::stop() {
  QNMutexLock lock(gateway_mutex_);
  for (const auto& mapping : owner_->portMappings()) {
    if (mapping->mappingStatus() != kQNPortMappingMapped) continue;
    const std::string externalPort = std::to_string(mapping->externalPort());
    for (const int bit : {kQNPortMappingUDP, kQNPortMappingTCP}) {
      if (mapping->transportProtocol() & bit) deletePortMapping(externalPort, ProtocolName(bit));
    }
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
  const bool shortened = theirs.size() >= kHashLength && description_.starts_with(theirs);
  const bool withoutHash = description_.compare(kHashAndDashLength, std::string::npos, theirs) == 0;
  return (shortened || withoutHash) && entry->ipAdress() == owner_->localIPAddress();
}

bool QNUPNPPortMapper::refreshExternalIPInternal() {
  const std::vector<std::string> found = settings_.gateway_description_urls.empty()
                                             ? DiscoverGateways(settings_.discovery_timeout)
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
    QN_LOG_INFO("QNUPNPPortMapper:adding " << url << " [" << host << "] [" << address << "]");
    if (!router.empty() && router == address) {
      candidates.push_front(url);
    } else {
      candidates.push_back(url);
    }
  }
  for (const auto& url : candidates) {
    QN_LOG_INFO("QNUPNPPortMapper: checking " << url);
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[16] = {};
    const int described = UPNP_GetIGDFromUrl(url.c_str(), &urls, &data, lanAddress, sizeof lanAddress);
    QN_LOG_DEBUG("QNUPNPPortMapper: UPNP_GetIGDFromUrl returned " << described);
    if (described == 0) continue;
    FreeUPNPUrls(&urls_);
    urls_ = urls;
    data_ = data;
    char externalAddress[16] = {};
    const int result = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, externalAddress);
    QN_LOG_DEBUG("QNUPNPPortMapper: UPNP_GetExternalIPAddress returned " << result);
    if (result != 0) {
      QN_LOG_ERROR("GetExternalIPAddress() failed [" << result << "]");
    } else if (externalAddress[0] == '\0') {
      QN_LOG_INFO("No external IP address!");
    } else {
      {
        QNMutexLock lock(address_mutex_);
        external_ip_address_ = externalAddress;
      }
      QN_LOG_INFO("Found external IP address " << externalAddress);
      return true;
    }
  }
  QN_LOG_ERROR("No IDG Device found on the network!");
  return false;
}

bool QNUPNPPortMapper::updatePortMappingsInternal() {
  const QNPortMapper::MappingSet removals = owner_->removeMappingQueue();
  const QNPortMapper::MappingSet desired = owner_->portMappings();
  std::set<int> takenPorts;
  QNPortMapper::MappingSet present;
  if (enumeratePortMappings(desired, takenPorts, present)) {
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

  for (const auto& mapping : removals) {
    if (mapping->mappingStatus() == kQNPortMappingMapped) mapping->setMappingStatus(kQNPortMappingUnmapped);
  }
  owner_->removeFromRemovalQueue(removals);

  const bool started = owner_->started();
  bool ok = true;
  for (const auto& mapping : desired) {
    const QNPortMappingStatus status = mapping->mappingStatus();
    if ((status == kQNPortMappingUnmapped && started) || (status == kQNPortMappingMapped && !started)) {
      ok = applyPortMapping(mapping, !started, takenPorts) && ok;
    }
  }
  return ok;
}

bool QNUPNPPortMapper::enumeratePortMappings(const QNPortMapper::MappingSet& desired, std::set<int>& takenPorts,
                                             QNPortMapper::MappingSet& present) {
  // After a deletion the same index is read again, since the next entry has
  // moved into it; a router that reports the deletion but keeps the entry
  // would otherwise be asked the same index for ever.
  std::string deletedKey;
  int index = 0;
  for (int reads = 0;; ++reads) {
    if (reads >= settings_.max_table_reads) {
      QN_LOG_WARN("UPnP: stopped reading the port mapping table after " << reads << " entries");
      return false;
    }
    TableEntryTexts texts;
    const std::string indexText = std::to_string(index);
    if (const int result = UPNP_GetGenericPortMappingEntry(
            urls_.controlURL, data_.first.servicetype, indexText.c_str(), texts.external_port, texts.client,
            texts.internal_port, texts.protocol, texts.description, texts.enabled, texts.remote_host, texts.duration);
        result != 0) {
      // The router's answer past the last entry is an error code; no answer
      // at all leaves the rest of the table unknown.
      return result > 0;
    }
    QN_LOG_DEBUG("UPnP: " << index << ". " << texts.protocol << " " << texts.external_port << "->" << texts.client
                          << ":" << texts.internal_port << " '" << texts.description << "' '" << texts.remote_host
                          << "'");
    if (!deletedKey.empty() && deletedKey == texts.key()) {
      QN_LOG_WARN("UPnP: the router kept port mapping '" << texts.description << "' that it reported deleted");
      return false;
    }
    deletedKey.clear();
    const auto protocol = std::string_view(texts.protocol) == "TCP" || std::string_view(texts.protocol) == "tcp"
                              ? kQNPortMappingTCP
                              : kQNPortMappingUDP;
    const auto entry = std::make_shared<QNExistingPortMapping>(
        texts.client, PortNumber(texts.internal_port), PortNumber(texts.external_port), protocol, texts.description);
    if (!isQuarnelPortMapping(entry)) {
      takenPorts.insert(entry->externalPort());
      ++index;
      continue;
    }
    std::shared_ptr<QNPortMapping> wanted;
    for (const auto& mapping : desired) {
      if (mapping->internalPort() == entry->internalPort() && (mapping->transportProtocol() & protocol) != 0) {
        wanted = mapping;
        break;
      }
    }
    if (wanted) {
      present.insert(wanted);
      wanted->setExternalPort(entry->externalPort());
      if (wanted->mappingStatus() != kQNPortMappingMapped && wanted->transportProtocol() != kQNPortMappingBoth) {
        wanted->setMappingStatus(kQNPortMappingMapped);
        takenPorts.insert(entry->externalPort());
      }
      ++index;
      continue;
    }
    QN_LOG_DEBUG("trying to delete port mapping '" << texts.description << "'... ");
    if (deletePortMapping(texts.external_port, texts.protocol) != 0) {
      QN_LOG_DEBUG("FAILED");
      return false;
    }
    QN_LOG_DEBUG("SUCCESS");
    deletedKey = texts.key();
  }
}

bool QNUPNPPortMapper::applyPortMapping(const std::shared_ptr<QNPortMapping>& mapping, bool remove,
                                        const std::set<int>& takenPorts) {
  mapping->setMappingStatus(kQNPortMappingTrying);
  if (!remove) {
    QN_LOG_INFO("QNUPNPPortMapper: adding port mapping " << mapping->toString());
    return addPortMapping(*mapping, takenPorts);
  }
  QN_LOG_INFO("QNUPNPPortMapper: removing port mapping " << mapping->toString());
  const std::string externalPort = std::to_string(mapping->externalPort());
  for (const int bit : {kQNPortMappingTCP, kQNPortMappingUDP}) {
    if (mapping->transportProtocol() & bit) deletePortMapping(externalPort, ProtocolName(bit));
  }
  mapping->setMappingStatus(kQNPortMappingUnmapped);
  return true;
}

bool QNUPNPPortMapper::addPortMapping(QNPortMapping& mapping, const std::set<int>& takenPorts) {
  const int protocols = mapping.transportProtocol();
  const int desired = mapping.desiredExternalPort();
  const int last = desired + kMaxPortsAboveDesired;
  const std::string internalPort = std::to_string(mapping.internalPort());
  const std::string client = owner_->localIPAddress();
  bool ok = true;
  // UDP first, so that a mapping of both protocols ends with both on one
  // external port: a TCP conflict sends it back to UDP on the next port.
  int protocol = (protocols & kQNPortMappingUDP) ? kQNPortMappingUDP : (protocols & kQNPortMappingTCP);
  int candidate = desired;
  while (protocol != 0) {
    bool mapped = false;
    while (candidate <= last) {
      while (takenPorts.contains(candidate) && candidate < last) ++candidate;
      const std::string externalPort = std::to_string(candidate);
      QN_LOG_DEBUG("QNUPNPPortMapper: trying to map external " << candidate << " to local " << internalPort);
      const int result =
          UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, externalPort.c_str(), internalPort.c_str(),
                              client.c_str(), description_.c_str(), ProtocolName(protocol), nullptr, "0");
      if (result == 0) {
        QN_LOG_INFO("QNUPNPPortMapper: mapped local " << ProtocolName(protocol) << " port " << internalPort
                                                      << " to external port " << candidate);
        mapping.setExternalPort(candidate);
        mapping.setMappingStatus(kQNPortMappingMapped);
        mapped = true;
        break;
      }
      QN_LOG_ERROR("Error " << result << ": " << UPnPErrorName(result));
      if (!IsConflict(result)) break;
      if (protocol == kQNPortMappingTCP && (protocols & kQNPortMappingUDP)) {
        deletePortMapping(externalPort, "UDP");
        protocol = kQNPortMappingUDP;
      }
      ++candidate;
    }
    if (!mapped) {
      mapping.setMappingStatus(kQNPortMappingUnmapped);
      ok = false;
    }
    protocol = (protocol == kQNPortMappingUDP && (protocols & kQNPortMappingTCP)) ? kQNPortMappingTCP : 0;
  }
  return ok;
}

int QNUPNPPortMapper::deletePortMapping(const std::string& externalPort, const char* protocol) {
  return UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, externalPort.c_str(), protocol, nullptr);
}
