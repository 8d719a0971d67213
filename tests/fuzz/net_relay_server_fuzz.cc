// Fuzz target (label "net"): any bytes as what a relay server sends on the
// server's connection to it, cut into reads of a size the first byte
// chooses (its low seven bits; 0: everything in one read). The bytes go
// through the handler's own framing (messageLength, asked as receiveData
// asks it: one message at a time, what follows kept for the next) to
// handleReceivedData: port grants, refusals, client announcements and types
// nobody knows. With the first byte's top bit set the handler accepts
// clients, and every announcement opens a relayed client connection to the
// relay's address, a loopback port that is bound and never listens, so the
// connect is refused at once and nothing leaves the machine.
//
// No relay server and no run thread: the handler is never started, and the
// target plays the part of the run thread's reads. A grant starts the
// refresh thread, which stop wakes and joins before the input ends; the
// refresh interval is long enough that it never writes.
//
// Checks: the framing never hands on an empty message or more than it
// holds; the observer hears of one grant at most, with the port the handler
// reports; every announcement handed on while accepting leaves exactly one
// relayed client (none of which could connect); a stopped handler keeps no
// thread.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/qn_logger.h"
#include "net/qn_relay_server_connection_handler.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A loopback port that refuses every connect for the life of the process:
// bound, so nobody else can take it, and never listening.
int RefusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  return ntohs(address.sin_port);
}

class FuzzRelay : public QNRelayServerConnectionHandler {
 public:
  using QNRelayServerConnectionHandler::kIncomplete;
  using QNRelayServerConnectionHandler::kUnframeable;
  using QNRelayServerConnectionHandler::messageLength;
  using QNRelayServerConnectionHandler::QNRelayServerConnectionHandler;
};

class CountingObserver : public QNRelayServerConnectionObserver {
 public:
  void relay_port_received(int port) override {
    ++grants;
    granted_port = port;
  }
  void relay_port_failed() override { ++refusals; }
  void relay_server_connection_dropped() override { ++drops; }
  void relay_server_connection_failed() override { ++connect_failures; }

  int grants = 0;
  int granted_port = kQNInvalidPort;
  int refusals = 0;
  int drops = 0;
  int connect_failures = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;
  static const int refusingPort = RefusingPort();
  if (size == 0) return 0;

  QNRelayServerConnectionSettings settings;
  settings.refresh_interval = std::chrono::hours(1);
  settings.connection.transport.io_timeout = std::chrono::milliseconds(500);
  CountingObserver observer;
  std::size_t announcements = 0;
  {
    FuzzRelay relay("127.0.0.1", refusingPort, settings);
    relay.set_observer(&observer);
    const bool accepts = (data[0] & 0x80) != 0;
    relay.set_accepts_clients(accepts);
    const std::size_t piece = (data[0] & 0x7F) == 0 ? size : (data[0] & 0x7F);

    std::string buffered;
    for (std::size_t at = 1; at < size;) {
      const std::size_t n = std::min(piece, size - at);
      buffered.append(reinterpret_cast<const char*>(data) + at, n);
      at += n;
      for (;;) {
        const std::size_t length = relay.messageLength(buffered);
        if (length == FuzzRelay::kIncomplete) break;
        Check(length != FuzzRelay::kUnframeable && length <= buffered.size());
        if (accepts && buffered[0] == 6 && length == 9) ++announcements;
        relay.handleReceivedData(buffered.data(), static_cast<unsigned>(length));
        buffered.erase(0, length);
      }
    }
    Check(observer.grants <= 1);
    Check(observer.grants == 0 ? relay.relay_port() == kQNInvalidPort : relay.relay_port() == observer.granted_port);
    Check(observer.connect_failures == 0);
    Check(relay.client_count() == announcements);
    relay.set_observer(nullptr);
    relay.stop();
  }
  return 0;
}
