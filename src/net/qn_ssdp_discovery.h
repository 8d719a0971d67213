#pragma once
// QNSsdpDiscovery: finds the Internet gateway devices on the local network
// by SSDP (a multicast M-SEARCH to 239.255.255.250:1900 and the unicast
// replies to it), as the root description URLs they answer with.
//
// It asks for the gateway device and its two WAN connection services, and
// for every root device; the root devices' answers count only when no
// gateway answered. Replies are collected for the discovery time-out, within
// the pass's deadline and until a cancel, however many arrive; at most
// kMaxDevices different URLs are kept.
//
// Threads: one discovery on the caller's thread; no state is kept.

#include <chrono>
#include <string>
#include <vector>

#include "net/qn_exchange_waiter.h"

class QNSsdpDiscovery {
 public:
  static constexpr std::size_t kMaxDevices = 64;

  // The description URLs in the order they first answered; empty when none
  // did (a failure to send is one WARN line).
  static std::vector<std::string> discover(std::chrono::milliseconds timeout, const QNExchangeWaiter& waiter);
};
