#pragma once
// Replaces the process-wide log stream by one whose sink records every piece,
// for the life of the object; the previous stream comes back afterwards.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qn_test {

class LogCapture {
 public:
  explicit LogCapture(int level = 3);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::string Text() const;
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view text) const;

 private:
  struct Store {
    mutable std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Store> store_;
  std::shared_ptr<std::ostream> previous_;
  int previous_level_;
};

}  // namespace qn_test
