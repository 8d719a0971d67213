#pragma once
// Looks at a helper program's socket path before the program claims it:
// whether the path fits a socket address whole, and whether some process
// serves it now. A second instance that unlinked a served path and bound its
// own socket there would take the daemon's connections from the running one
// without a word; a path cut to fit the address would bind (and first
// unlink) another file.
//
// Stateless; callable from any thread.

#include <cstddef>
#include <string>

class QNSocketPathProbe {
 public:
  // The longest path a socket address holds: sun_path less its final NUL.
  static const size_t kQNMaxSocketPathLength;

  static bool Fits(const std::string& path);
  // True when something accepts connections on the path now, or has its
  // backlog full. False for a path that does not fit, names nothing, or
  // names a socket file nobody listens on (the leftover of a server that
  // ended). Never waits.
  static bool IsServed(const std::string& path);
};
