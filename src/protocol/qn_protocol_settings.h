#pragma once
// QNProtocolSettings: the pauses and threads of the client-protocol
// handlers. The server hands a copy to every connection it accepts, whose
// dispatcher hands it to each handler it makes. Plain data; the defaults are
// the daemon's.

#include <chrono>
#include <cstddef>

#include "net/qn_transport_settings.h"

struct QNProtocolSettings {
  // Pause of a get-file transfer that ends in an error before the handler
  // returns and its connection closes.
  std::chrono::milliseconds get_file_abort_pause{2000};
  // Stack of a handler's own thread (the one that sends a listing's packets).
  std::size_t thread_stack_size = kQNConnectionThreadStackSize;
};
