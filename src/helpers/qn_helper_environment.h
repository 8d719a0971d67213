#pragma once
// What the helper programs take from their environment besides "-l" and "-o".
// The daemon starts them with a fixed command line, so the folders that tests
// and installations move elsewhere are handed down as environment variables:
// the socket folder (QNProcessHelperSocket::kQNHelperSocketFolderVariable,
// default "/tmp") and the lock folder of quarnel_gd's single-instance lock
// (kQNLockFolderVariable below, default "/var/run").
//
// Read once by main before any thread exists.

#include <string>

class QNHelperEnvironment {
 public:
  // Folder of "quarnel_gd.pid"; a daemon whose lock folder is not the default
  // exports it under this name before it starts quarnel_gd.
  static constexpr const char* kQNLockFolderVariable = "QUARNEL_LOCK_FOLDER";
  static constexpr const char* kQNDefaultLockFolder = "/var/run";

  QNHelperEnvironment() = delete;

  // The variable's value, or the default when it is unset or empty.
  static std::string LockFolder();
};
