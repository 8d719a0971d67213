/*
 * Reads the lock folder from the environment afresh at each call, caching nothing.
 */
#include "helpers/qn_helper_environment.h"

#include <cstdlib>

std::string QNHelperEnvironment::LockFolder() {
  const char* folder = std::getenv(kQNLockFolderVariable);
  if (folder == nullptr || *folder == '\0') return kQNDefaultLockFolder;
  return folder;
}
