#pragma once
// QNSharedKeyCheck: the shared-key check of the library read handlers (get
// resources, get file, get thumbnail). A key is asked of the shared-key cache
// when it is registered, else of the cloud directly ("/share/check").
//
// Threads: any connection read thread; it may wait for the cloud.
//
// Guarantees: a key that is not exactly 32 bytes long is refused without a
// cloud call (the cloud check reads 32 bytes). A valid key is accepted for
// the whole library: the cloud's answer does not say which resource it
// shares, so nothing here binds the key to the requested resource.

#include <cstdint>
#include <string>

class QNSharedKeyCheck {
 public:
  static constexpr std::size_t kKeySize = 32;

  QNSharedKeyCheck() = delete;

  // True when the key is accepted; recipient then names the share's first
  // recipient when the check named one (left as it was otherwise).
  [[nodiscard]] static bool Accepted(const std::string& key, std::uint64_t resourceId, std::string& recipient);
};
