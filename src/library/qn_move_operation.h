#pragma once
// One rename seen by the folder watcher in a batch of inotify events: the
// moved-from path and the moved-to path, joined by the kernel's cookie. An
// empty side means that its record did not come in this batch (the entry left
// or entered the watched folders), or was set aside as hidden. A plain value,
// used on the watcher thread only.

#include <filesystem>

class QNMoveOperation {
 public:
  std::filesystem::path source;
  std::filesystem::path destination;
  // The source was a watched folder whose watches were already given the
  // destination's paths when the pair became complete.
  bool rekeyed = false;
};
