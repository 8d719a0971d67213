#pragma once
// QNConnectionSettings: what the connection manager hands to the servers and
// connections it makes. The daemon builds it from its settings at start-up;
// a manager made without one uses the defaults of each part. Plain data.

#include "net/qn_transport_settings.h"
#include "protocol/qn_protocol_settings.h"

struct QNConnectionSettings {
  // Certificate, TLS versions and the bounds of every socket.
  QNTransportSettings transport;
  // The pauses of the client-protocol handlers.
  QNProtocolSettings protocol;
};
