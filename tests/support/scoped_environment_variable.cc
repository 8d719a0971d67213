/*
 * Swaps one environment variable in the constructor and puts it back in the destructor; both go
 * through one helper, for which nullopt means unset.
 */
#include "support/scoped_environment_variable.h"

#include <cstdlib>
#include <utility>

namespace qn_test {
namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before Put, because setenv may invalidate the pointer getenv returned.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  Put(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { Put(name_, previous_); }

}  // namespace qn_test
