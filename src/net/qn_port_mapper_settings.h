#pragma once
// QNPortMapperSettings: what the port mapper and its UPnP client take from
// the settings, as one value given at construction (the daemon fills it from
// QNPreferences; tests give fixtures, loopback gateways and milliseconds).
// Plain data; copies are independent.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct QNPortMapperSettings {
  // The kernel's routing table, read for the default route's interface and gateway.
  std::string route_file = "/proc/net/route";
  // How long SSDP discovery waits for gateways to answer.
  std::chrono::milliseconds discovery_timeout{2500};
  // Root description URLs of the gateways to ask instead of discovering them.
  // Empty: SSDP discovery, which sends multicast on the local network, so
  // anything but the daemon on its NAS (tests and demos outside a private
  // network namespace) names its gateway here.
  std::vector<std::string> gateway_description_urls;
  // The longest one refresh may talk to the router: discovery, description
  // and every SOAP action together. Past it the refresh fails as against a
  // router that refused, so a router that stalls cannot keep the start
  // sequence (and the client port) waiting.
  std::chrono::milliseconds exchange_deadline{60000};
  // The longest the removal of the mappings at a stop may take: a stop is
  // not cancelled, since what was mapped must go, but must not wait long.
  std::chrono::milliseconds removal_deadline{3000};
  // The most bytes one reply from the router may have, header included (a
  // root description is a few kilobytes).
  std::size_t max_reply_size = 1 << 20;
  // Most entries one refresh reads from the router's table, counting an
  // index read again after a deletion: a router whose table never ends cannot
  // hold the refresh for ever.
  int max_table_reads = 1024;
};
