#pragma once
// QNDownloadLeftovers: removes the hidden files that copies killed mid-way
// (a crash, kill -9, a power cut) left in the download folder tree. Copies
// cannot resume, so such a file is only lost space. Run before the service
// takes copies: a live copy's file has the same name form.
//
// The folder is writable by every local user, so the walk follows no link:
// each subfolder is opened relative to its parent's descriptor with
// O_NOFOLLOW, and only a regular file whose whole name is the temporary form
// (QNDownloadFile::IsTemporaryName) is removed, relative to its folder's
// descriptor. Only the configured folder itself is opened by its path.
//
// Threads: any; it keeps no state.

#include <cstddef>
#include <string>

class QNDownloadLeftovers {
 public:
  // Subfolder levels below the download folder that are searched; deeper
  // ones are left alone (each level holds one descriptor while it is read).
  static constexpr int kMaxDepth = 32;

  // Removes every leftover in folder and below; the number removed (0 when
  // the folder does not exist). Logs one INFO line with the count.
  static std::size_t RemoveIn(const std::string& folder);

 private:
  // Sweeps the open folder dirFd (owned by the call), depth levels below
  // the download folder.
  static std::size_t Sweep(int dirFd, int depth);
};
