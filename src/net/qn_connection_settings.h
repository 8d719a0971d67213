#pragma once
// QNConnectionSettings: what the connection manager hands to the servers and
// connections it makes, and its own bounds and periods. The daemon builds it
// from its settings at start-up; a manager made without one uses the
// defaults of each part. Plain data.

#include <chrono>
#include <string>

#include "common/qn_constants.h"
#include "common/qn_networking_constants.h"
#include "net/qn_agent_connection_handler.h"
#include "net/qn_port_mapper_settings.h"
#include "net/qn_relay_server_connection_handler.h"
#include "net/qn_transport_settings.h"
#include "protocol/qn_protocol_settings.h"

struct QNConnectionSettings {
  // Certificate, TLS versions and the bounds of every socket.
  QNTransportSettings transport;
  // The pauses of the client-protocol handlers.
  QNProtocolSettings protocol;
  // The router mapping: route file, discovery, gateways to ask.
  QNPortMapperSettings port_mapper;
  // The relay agent dialogue (its shared text, its bounds) and where the
  // agent is; no built-in host.
  QNAgentConnectionSettings agent;
  std::string relay_agent_host;
  int relay_agent_port = QNAgentConnectionHandler::kAgentPort;
  // The relay server connections, the port they are reached on, and the one
  // relay server tried when the agent's list gives no relay port.
  QNRelayServerConnectionSettings relay;
  int relay_server_port = kQNRelayTCPPort;
  std::string backup_relay_host;
  // How long the relay servers of the agent's list are tried in all, however
  // many it names; the backup relay server is tried after it, within its own
  // bounds.
  std::chrono::milliseconds relay_setup_timeout = std::chrono::minutes(2);
  // How often the address monitor asks the router for its external address
  // (the interval setting in minutes, 5 to 60, default 30).
  std::chrono::milliseconds address_check_period = std::chrono::minutes(kDefaultExternalIpCheckInterval);
  // How often the reachability monitor checks that an endpoint is known.
  std::chrono::milliseconds reachability_period = std::chrono::minutes(15);
  // How long the self-ping of the external endpoint may take, handshake
  // included, before it counts as failed.
  std::chrono::milliseconds self_ping_wait{500};
};
