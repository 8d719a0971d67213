#pragma once
// The daemon blocks SIGPIPE before its first thread, so a write to a closed
// connection fails instead of ending the program. Test programs that run the
// transport do the same, once, before main.

#include <csignal>

namespace qn_test {
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace qn_test
