#pragma once
// QNPlainName: whether a name a client sends may name an entry inside a
// library folder, and the numbered forms that stand in for a name that is
// taken. A name must be one path component that stays where it is put: not
// empty, not "." or "..", without "/" and without NUL (the system call
// would end the name there), and no longer than the file system allows
// (NAME_MAX bytes). Stateless; any thread.

#include <string>

class QNPlainName {
 public:
  QNPlainName() = delete;

  // One component that stays in its folder: neither "." nor "..".
  [[nodiscard]] static bool Valid(const std::string& name);
  // One component of the file system: not empty, no "/", no NUL, at most
  // NAME_MAX bytes. "." and ".." are components (of the folder itself and
  // of its parent).
  [[nodiscard]] static bool Component(const std::string& name);
  [[nodiscard]] static bool IsDotName(const std::string& name);

  // The n-th numbered form "stem (n)extension" of a name, the extension
  // from its last dot (a name without a dot has none; a hidden name such as
  // ".notes" has an empty stem). When the form would pass NAME_MAX bytes the
  // stem is shortened, at a UTF-8 character boundary, so that it fits with
  // the extension kept; an extension too long for that is shortened as part
  // of the stem.
  [[nodiscard]] static std::string Numbered(const std::string& name, unsigned long n);
};
