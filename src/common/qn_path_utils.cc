/*
 * Handles paths as plain text, without touching the file system, except where a path is resolved
 * or checked for existence.
 */
#include "common/qn_path_utils.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <iomanip>
#include <sstream>

#include "common/qn_utils.h"

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) {
    return name;
  }
  if (folder.back() == '/') {
    return folder + name;
  }
  return folder + "/" + name;
}

std::string QuotedPath(std::string_view path) {
  std::ostringstream out;
  out << std::quoted(path, '"', '&');
  return out.str();
}

bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) {
    return false;
  }
  if (path == folder) {
    return true;
  }
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  // The second test catches a folder written with a trailing slash: for path "/a/b" and folder
  // "/a/b/" the prefix is "/a/b/", longer than the path, so only path + "/" matches it.
  return path.compare(0, prefix.size(), prefix) == 0 || path + "/" == prefix;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) {
    return std::nullopt;
  }
  return std::string(buffer);
}

long long IdOf(const struct stat& status) {
  return static_cast<long long>(MakeResourceIdFrom(status.st_dev, status.st_ino));
}

int Low32(std::uint64_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

bool Vanished(const std::string& path) {
  struct stat status {};
  // The order matters: errno means something only once lstat has failed, since a successful call
  // leaves an old value in it.
  return ::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}
