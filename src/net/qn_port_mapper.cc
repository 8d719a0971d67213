/*
 * Finds the default route's interface and gateway in the route file, turns them into two dotted
 * addresses, and keeps them beside the sets of wanted and unwanted mappings for the UPnP mapper to
 * work from. Passes (start, refresh, stop) hold pass_mutex_ throughout and take mutex_ inside it
 * just to store or clear results. The add and remove calls change the sets first and then, if
 * asked, run a refresh as a separate step.
 */
#include "net/qn_port_mapper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "common/qn_logger.h"
#include "common/qn_utils.h"
#include "net/qn_upnp_port_mapper.h"

namespace {

// Far more than any routing table the kernel writes: a file that is not one
// is not read to its end.
constexpr std::size_t kMaxRouteFileSize = 1 << 20;

struct DefaultRoute {
  std::string interface_name;
  std::uint32_t gateway = 0;  // the address's bytes in network order, as the kernel writes them
};

std::string ReadRouteFile(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return {};
  std::string text;
  char buffer[4096];
  // The limit is tested before each chunk, so the text can end up to 4095 bytes above it.
  while (text.size() < kMaxRouteFileSize) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    if (got == 0) break;
    text.append(buffer, got);
  }
  return text;
}

// The Gateway column: eight hexadecimal digits; anything else counts as no gateway.
std::uint32_t ParseGateway(const std::string& word) {
  std::uint32_t value = 0;
  const char* end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(word.data(), end, value, 16);
  // Requiring the parse to stop at the end of the word rejects trailing characters, as in
  // "0101A8C0x".
  return error == std::errc() && stop == end ? value : 0;
}

// The first line whose Destination column is 00000000 is the default route.
DefaultRoute parseRouteFile(const std::string& path) {
  std::istringstream lines(ReadRouteFile(path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream columns(line);
    std::vector<std::string> words;
    for (std::string word; columns >> word;) words.push_back(std::move(word));
    // A heading line drops out here, since its second word is not eight zeros.
    if (words.size() > 1 && words[1] == "00000000") {
      return {words[0], words.size() > 2 ? ParseGateway(words[2]) : 0};
    }
  }
  return {};
}

// The first IPv4 address of the interface (empty when it has none), or
// nothing when the interface list cannot be read.
std::optional<std::string> InterfaceAddress(const std::string& interfaceName) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    QN_LOG_ERROR("Could not get interface addresses");
    return std::nullopt;
  }
  // Frees the whole list on each return below; the entries point into it, so the address is copied
  // out as text first.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || interfaceName != entry->ifa_name) {
      continue;
    }
    char host[NI_MAXHOST];
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      return std::string(host);
    }
  }
  return std::string();
}

std::string DottedAddress(std::uint32_t networkOrder) {
  in_addr address{};
  // On a little-endian machine the column "0101A8C0" is the number 0x0101A8C0, whose bytes in
  // memory are C0 A8 01 01: 192.168.1.1.
  address.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

}  // namespace

// The mutexes, sets and addresses are declared after upnp_, so they are built after it and
// destroyed before it: the QNUPNPPortMapper constructor and destructor must not use the pointer to
// reach them.
QNPortMapper::QNPortMapper(const std::string& name, QNPortMapperSettings settings)
    : settings_(std::move(settings)), upnp_(std::make_unique<QNUPNPPortMapper>(this, name, settings_)) {}

// Defined here, where QNUPNPPortMapper is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
QNPortMapper::~QNPortMapper() = default;

void QNPortMapper::start() {
  QNMutexLock pass(pass_mutex_);
  refreshLocalAndRouterAddresses();
  QNMutexLock lock(mutex_);
  started_ = true;
}

bool QNPortMapper::addPortMapping(const std::shared_ptr<QNPortMapping>& mapping, bool refreshNow, bool skipUPnP) {
  {
    // The block releases mutex_ before refresh(), which takes pass_mutex_ first and then mutex_
    // itself; holding it on would break that order and lock it twice.
    QNMutexLock lock(mutex_);
    desired_mappings_.insert(mapping);
  }
  return !refreshNow || refresh(skipUPnP);
}

bool QNPortMapper::removePortMapping(const std::shared_ptr<QNPortMapping>& mapping, bool refreshNow) {
  {
    QNMutexLock lock(mutex_);
    desired_mappings_.erase(mapping);
    // Queued even if the mapping was not in the desired set.
    removal_queue_.insert(mapping);
  }
  return !refreshNow || refresh(false);
}

bool QNPortMapper::refresh(bool skipUPnP) {
  QNMutexLock pass(pass_mutex_);
  refreshLocalAndRouterAddresses();
  return skipUPnP || upnp_->refresh();
}

void QNPortMapper::stop() {
  QNMutexLock pass(pass_mutex_);
  // Runs before the sets are cleared, because it takes the mappings to remove from them, and
  // without mutex_, which portMappings() locks.
  upnp_->stop();
  QNMutexLock lock(mutex_);
  desired_mappings_.clear();
  removal_queue_.clear();
  started_ = false;
}

void QNPortMapper::cancelExchanges() { canceller_.cancel(); }

void QNPortMapper::allowExchanges() { canceller_.allow(); }

std::string QNPortMapper::localIPAddress() const {
  QNMutexLock lock(mutex_);
  return local_ip_address_;
}

std::string QNPortMapper::routerIPAddress() const {
  QNMutexLock lock(mutex_);
  return router_ip_address_;
}

std::string QNPortMapper::externalIPAddress() const { return upnp_->externalIPAddress(); }

bool QNPortMapper::started() const {
  QNMutexLock lock(mutex_);
  return started_;
}

QNPortMapper::MappingSet QNPortMapper::portMappings() const {
  QNMutexLock lock(mutex_);
  return desired_mappings_;
}

QNPortMapper::MappingSet QNPortMapper::removeMappingQueue() const {
  QNMutexLock lock(mutex_);
  return removal_queue_;
}

void QNPortMapper::removeFromRemovalQueue(const MappingSet& handled) {
  QNMutexLock lock(mutex_);
  for (const auto& mapping : handled) removal_queue_.erase(mapping);
}

// Both addresses start empty, so a missing default route or an unreadable interface list clears
// the earlier values instead of leaving stale ones. An interface without an IPv4 address empties
// just the local one. The lookups run before mutex_ is taken, and the pair is then replaced under
// one lock.
void QNPortMapper::refreshLocalAndRouterAddresses() {
  std::string local;
  std::string router;
  const DefaultRoute route = parseRouteFile(settings_.route_file);
  if (!route.interface_name.empty()) {
    if (auto address = InterfaceAddress(route.interface_name)) {
      local = std::move(*address);
      router = DottedAddress(route.gateway);
    }
  }
  QNMutexLock lock(mutex_);
  local_ip_address_ = std::move(local);
  router_ip_address_ = std::move(router);
}

std::string QNPortMapper::parseHostFromURL(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto begin = scheme + 3;
  std::string host = url.substr(begin, url.find('/', begin) - begin);
  to_lower(host);
  if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

std::string QNPortMapper::resolveHostToIP(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return {};
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  char text[16];
  if (getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text;
}
