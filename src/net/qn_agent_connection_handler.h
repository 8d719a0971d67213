#pragma once
// QNAgentConnectionHandler: the dialogue with the relay agent, which tells a
// genuine server of this system which relay servers it may use. Over one TLS
// connection (QNTCPConnectionHandler's length-prefixed JSON messages) the
// agent sends a challenge, the server answers with the Base64 of
// SHA-512(challenge bytes followed by the shared text), the agent sends the
// result and then the list of relay servers.
//
// The whole dialogue runs inside start, on the caller's thread, as a loop
// bounded by a number of messages and a time limit, so an agent that floods,
// trickles or falls silent cannot hold the caller. The shared text is a
// setting: it is never logged or sent.
//
// Threads: one owner thread; relayServers and haveRelayServers after start.

#include <chrono>
#include <string>
#include <vector>

#include "net/qn_tcp_connection_handler.h"

namespace JSON {
class JSONParser;
}

struct QNAgentConnectionSettings {
  QNTCPConnectionHandlerSettings connection;
  // The 2048 characters the server and the agent both know; a secret, with
  // no built-in value.
  std::string shared_text;
  // Bounds of the whole dialogue, connect and handshake included (the
  // handler bounds each of those by the network time-out and its owner the
  // whole); a normal dialogue is three messages.
  std::chrono::milliseconds dialogue_timeout{60000};
  unsigned max_messages = 16;
};

class QNAgentConnectionHandler : public QNTCPConnectionHandler {
 public:
  // The relay agent's port.
  static constexpr int kAgentPort = 23456;
  static constexpr std::size_t kSharedTextLength = 2048;

  QNAgentConnectionHandler(std::string host, int port, QNAgentConnectionSettings settings);

  // Connects and runs the dialogue to its end. True when the TLS connection
  // came up; whether the dialogue gave relay servers shows in
  // haveRelayServers. False without any traffic when the shared text is not
  // configured as 2048 characters.
  [[nodiscard]] bool start() override;

  std::vector<std::string> relayServers() const { return relay_servers_; }
  bool haveRelayServers() const { return !relay_servers_.empty(); }

  // One message of the agent, its length prefix included.
  void handleReceivedData(const char* data, unsigned int length) override;

 private:
  // Answers the challenge; false when it cannot be answered.
  [[nodiscard]] bool handleHandshakeRequest(const std::string& challenge);
  void handleResult(const JSON::JSONParser& message);
  void handleRelayList(const JSON::JSONParser& message);

  const QNAgentConnectionSettings agent_settings_;
  std::vector<std::string> relay_servers_;
  // Set by a message that lets the dialogue go on (a challenge answered, an
  // accepted result); every other message ends it.
  bool dialogue_goes_on_ = false;
};
