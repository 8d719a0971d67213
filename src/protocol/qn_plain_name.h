#pragma once
// QNPlainName: whether a name a client sends may name an entry inside a
// library folder. It must be one path component that stays where it is put:
// not empty, not "." or "..", without "/" and without NUL (the system call
// would end the name there), and no longer than the file system allows
// (NAME_MAX bytes). Stateless; any thread.

#include <string>

class QNPlainName {
 public:
  QNPlainName() = delete;

  [[nodiscard]] static bool Valid(const std::string& name);
};
