#pragma once
// Moves the process into a folder for a scope and back out at its end, so
// that the next test in the same process finds the folder it started in
// (the folder a test moved into is often removed with the test).

#include <filesystem>

namespace qn_test {

class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& folder);
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  ~ScopedWorkingDirectory();

 private:
  std::filesystem::path previous_;
};

}  // namespace qn_test
