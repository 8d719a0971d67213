// Fuzz target (label "net"): any bytes as what the relay agent sends during
// the dialogue, cut into reads of a size the first byte chooses (its low
// seven bits; 0: everything in one read). The bytes go through the length
// framing of the agent's messages (messageLength with its size cap, asked
// as receiveData asks it) to handleReceivedData: challenges, results, relay
// server lists, other types and whatever is not JSON. With the first byte's
// top bit set every answer fails to send, as on a connection the agent has
// left.
//
// No agent and no socket: the handler is never started; its answers are
// taken by sendData, which this target overrides. Every message the framing
// cuts is handed on, up to the dialogue's message bound, also past the point
// where the dialogue itself would have ended.
//
// Checks: the framing never hands on a message longer than it holds or than
// the cap allows; every answer is one frame whose length prefix counts its
// text, and the text is exactly the answer object with an 88-character
// Base64 proof; there is at most one answer per message; the shared text is
// never sent.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/qn_encoding.h"
#include "common/qn_logger.h"
#include "net/qn_agent_connection_handler.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// 2048 hexadecimal characters, as the setting holds them.
std::string SharedText() {
  std::string text;
  for (std::size_t i = 0; text.size() < QNAgentConnectionHandler::kSharedTextLength; ++i) {
    text += "0123456789abcdef"[(i * 7 + 3) % 16];
  }
  return text;
}

class FuzzAgent : public QNAgentConnectionHandler {
 public:
  using QNAgentConnectionHandler::kIncomplete;
  using QNAgentConnectionHandler::kUnframeable;
  using QNAgentConnectionHandler::messageLength;
  using QNAgentConnectionHandler::QNAgentConnectionHandler;

  bool sendData(const char* data, unsigned int length) override {
    sent.emplace_back(data, length);
    return sends_succeed;
  }

  std::vector<std::string> sent;
  bool sends_succeed = true;
};

bool IsBase64Proof(const std::string& proof) {
  if (proof.size() != 88 || proof.compare(86, 2, "==") != 0) return false;
  for (std::size_t i = 0; i < 86; ++i) {
    const char c = proof[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return false;
  }
  return true;
}

void CheckAnswer(const std::string& frame, const std::string& sharedText) {
  static const std::string kHead = "{\"message_type\":2,\"rs_list\":[],\"value\":\"";
  static const std::string kTail = "\"}";
  Check(frame.size() >= 4 && intFromByteArray(frame.data()) == frame.size() - 4);
  const std::string text = frame.substr(4);
  Check(text.size() == kHead.size() + 88 + kTail.size());
  Check(text.compare(0, kHead.size(), kHead) == 0);
  Check(text.compare(text.size() - kTail.size(), kTail.size(), kTail) == 0);
  Check(IsBase64Proof(text.substr(kHead.size(), 88)));
  Check(frame.find(sharedText) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;
  static const std::string sharedText = SharedText();
  if (size == 0) return 0;

  QNAgentConnectionSettings settings;
  settings.shared_text = sharedText;
  FuzzAgent agent("127.0.0.1", QNAgentConnectionHandler::kAgentPort, settings);
  agent.sends_succeed = (data[0] & 0x80) == 0;
  const std::size_t piece = (data[0] & 0x7F) == 0 ? size : (data[0] & 0x7F);

  std::string buffered;
  unsigned messages = 0;
  bool ended = false;
  for (std::size_t at = 1; at < size && !ended;) {
    const std::size_t n = std::min(piece, size - at);
    buffered.append(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    while (!ended) {
      const std::size_t length = agent.messageLength(buffered);
      if (length == FuzzAgent::kIncomplete) break;
      if (length == FuzzAgent::kUnframeable) {
        // The dialogue ends with a message it cannot frame.
        ended = true;
        break;
      }
      Check(length >= 4 && length <= buffered.size() && length - 4 <= settings.connection.max_message_size);
      agent.handleReceivedData(buffered.data(), static_cast<unsigned>(length));
      buffered.erase(0, length);
      ended = ++messages == settings.max_messages;
    }
  }
  Check(agent.sent.size() <= messages);
  for (const std::string& frame : agent.sent) CheckAnswer(frame, sharedText);
  Check(agent.haveRelayServers() == !agent.relayServers().empty());
  return 0;
}
