#pragma once
// Sets (or, given no value, removes) an environment variable for a scope and
// restores what was there at its end, so that the next test in the same
// process sees the environment it started with.

#include <optional>
#include <string>

namespace qn_test {

class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qn_test
