/*
 * Sends one multicast search per target from a single UDP socket, then collects the LOCATION of
 * each reply until the waiter stops it. Replies are sorted by their ST field into gateways and
 * root devices, and the second list is returned only if the first is empty. The header fields are
 * parsed by QNRouterHttpClient::headerField, since an SSDP reply has the form of an HTTP header.
 */
#include "net/qn_ssdp_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "common/qn_unique_fd.h"
#include "net/qn_router_http_client.h"

namespace {

// The SSDP group and port (as the search's HOST line names them too).
constexpr char kMulticastAddress[] = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 1900;
// Multicast hops of the search (miniupnpc's default): the local network only.
constexpr int kMulticastTtl = 2;
constexpr char kRootDevice[] = "upnp:rootdevice";
// What is searched for, the gateway first.
constexpr const char* kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    kRootDevice,
};
// An SSDP reply fits one datagram; a longer one is cut.
constexpr std::size_t kMaxReply = 2048;

std::string SearchRequest(const char* target, std::chrono::milliseconds timeout) {
  // MX: the most seconds a device may wait before it answers.
  const long long wait = std::max<long long>(1, timeout.count() / 1000);
  std::string request = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ";
  request.append(target).append("\r\nMAN: \"ssdp:discover\"\r\nMX: ");
  request.append(std::to_string(wait)).append("\r\n\r\n");
  return request;
}

// Drops empty and repeated URLs, as one device may answer several of the searches. The limit holds
// for each list by itself.
void Keep(std::vector<std::string>& urls, std::string_view url) {
  if (url.empty() || urls.size() >= QNSsdpDiscovery::kMaxDevices) return;
  if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.emplace_back(url);
}

}  // namespace

std::vector<std::string> QNSsdpDiscovery::discover(std::chrono::milliseconds timeout, const QNExchangeWaiter& waiter) {
  // Fixed before the sends, so the time they take counts and later replies don't extend the
  // collection.
  const auto end = QNExchangeWaiter::Clock::now() + timeout;
  const QNUniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    QN_LOG_WARN("UPnP: discovery: socket: " << ErrnoText(errno));
    return {};
  }
  const int ttl = kMulticastTtl;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    QN_LOG_WARN("UPnP: discovery: IP_MULTICAST_TTL: " << ErrnoText(errno));
    return {};
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kMulticastAddress, &group.sin_addr);
  bool sent = false;
  for (const char* target : kSearchTargets) {
    const std::string request = SearchRequest(target, timeout);
    if (sendto(fd.get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group),
               sizeof group) == static_cast<ssize_t>(request.size())) {
      // One search that went out is enough to wait for replies; the failure of the others is not
      // reported.
      sent = true;
    }
  }
  if (!sent) {
    QN_LOG_WARN("UPnP: discovery: the search could not be sent: " << ErrnoText(errno));
    return {};
  }

  std::vector<std::string> gateways;
  std::vector<std::string> rootDevices;
  char buffer[kMaxReply];
  while (waiter.wait(fd.get(), POLLIN, end) == QNExchangeWaiter::Outcome::kReady) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    // A failed or empty read loses only that datagram; the loop still ends through the waiter.
    if (n <= 0) continue;
    const std::string_view reply(buffer, static_cast<std::size_t>(n));
    if (!reply.starts_with("HTTP/1.")) continue;  // another host's search
    const auto location = QNRouterHttpClient::headerField(reply, "LOCATION");
    if (!location) continue;
    const auto target = QNRouterHttpClient::headerField(reply, "ST");
    // A reply without an ST field counts as a gateway, as does one with any value but the root
    // device's.
    Keep(target && *target == kRootDevice ? rootDevices : gateways, *location);
  }
  return gateways.empty() ? rootDevices : gateways;
}
