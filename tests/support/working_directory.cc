/*
 * Remembers the current folder before moving, and returns without throwing, since a destructor
 * must not let an exception out.
 */
#include "support/working_directory.h"

#include <system_error>

namespace qn_test {

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::filesystem::path& folder)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace qn_test
