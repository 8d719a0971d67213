#pragma once
// Path and file-status helpers shared by the daemon, the library and the
// connections. No state of their own; all are reentrant and callable from
// any thread.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The name appended to the folder with one "/" between them: none is added
// when the folder is empty or already ends in "/". Unlike
// std::filesystem::path's operator/, an absolute name never replaces the
// folder, so the result always begins with the folder.
std::string JoinPath(const std::string& folder, const std::string& name);

// The path as log lines quote it: between double quotes, with "&" before
// every double quote or "&" inside.
std::string QuotedPath(std::string_view path);

// True when the path is the folder itself or lies below it, compared as
// texts component by component: "/a/bc" is not below "/a/b". A folder
// written with a trailing "/" (the root "/" included) means the same folder.
// An empty folder holds nothing.
bool IsSameOrBelow(const std::string& path, const std::string& folder);

// The absolute path with every link, "." and ".." resolved; empty when the
// path cannot be resolved (errno says why).
std::optional<std::string> RealPath(const std::string& path);

// The resource id of the file behind a stat record (MakeResourceIdFrom of
// its device and inode numbers).
long long IdOf(const struct stat& status);

// The low 32 bits of an inode or device number, as the library stores them.
int Low32(std::uint64_t value);

// True only when the path certainly no longer exists (ENOENT or ENOTDIR):
// a permission problem, an I/O error or a busy network share says nothing
// about the file. Links are not followed.
bool Vanished(const std::string& path);
