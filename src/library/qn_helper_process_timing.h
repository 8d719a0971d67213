#pragma once
// Bounds of every wait of the daemon on one helper program. The defaults are
// the daemon's; tests shorten them. A plain value, copied into each
// supervisor at construction.

#include <chrono>

struct QNHelperProcessTiming {
  std::chrono::milliseconds stopGrace{10000};       // SIGTERM or SIGQUIT, then SIGKILL
  std::chrono::milliseconds connectTimeout{5000};   // all connect attempts of one exchange
  std::chrono::milliseconds receiveTimeout{60000};  // one reply frame
  std::chrono::milliseconds readyWait{10000};       // a sender waiting for a (re)start
  std::chrono::milliseconds restartBackoff{500};    // first pause once a helper keeps ending at once
  std::chrono::milliseconds restartBackoffCap{30000};
  std::chrono::milliseconds quickExit{10000};  // an end sooner than this after its start is "at once"
};
