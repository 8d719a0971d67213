#pragma once
// QNProtocolSettings: the pauses of the client-protocol handlers. The server
// hands a copy to every connection it accepts, whose dispatcher hands it to
// each handler it makes. Plain data; the defaults are the daemon's.

#include <chrono>

struct QNProtocolSettings {
  // Pause of a get-file transfer that ends in an error before the handler
  // returns and its connection closes.
  std::chrono::milliseconds get_file_abort_pause{2000};
};
