#pragma once
// QNUploadFile: the temporary file of one upload, held open and locked from
// the accepted request until the upload ends. It opens (creating, never
// truncating) and locks the file, appends the chunks, moves the file to its
// final name without replacing anything there, or removes it on a cancel.
//
// Every step goes through the descriptor of the file's folder and follows no
// link (QNFolder): the folder may be open to every local user, and a link or
// FIFO planted at the temporary name must never turn an upload into a write
// elsewhere. Only a regular file with one name is ever written.
//
// Why the lock: two uploads of one name into one folder would otherwise
// append into the same temporary file. The lock is an exclusive flock taken
// without waiting, held until the object goes; a second upload finds it held
// and is refused. The move and the removal run while the lock is held, so a
// later upload of the name never writes into a file that has just become a
// stored one.
//
// Guarantees: the file's length is the count of bytes the file system
// accepted; after a failed write it is cut back to that count, so a resumed
// upload starts at a true offset. Descriptors are close-on-exec. Destroying
// the object closes the file and leaves it on disk.
//
// Threads: one connection's read thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/qn_folder.h"
#include "common/qn_unique_fd.h"

class QNUploadFile {
 public:
  // kNotPlain: something other than a regular file with one name is there
  // (a link, a FIFO, a device, a hard link to a file elsewhere); it is left
  // as it is.
  enum class OpenResult { kOpened, kBusy, kNotPlain, kFailed };
  enum class MoveResult { kMoved, kExists, kFailed };

  QNUploadFile() = default;
  QNUploadFile(const QNUploadFile&) = delete;
  QNUploadFile& operator=(const QNUploadFile&) = delete;

  // Opens the file name in folder (kept for the later steps) for writing at
  // its end, creating it (mode 0666 before the process's mask) when
  // missing. kBusy: another upload holds it, or moved it away while this one
  // waited for it; kFailed: see errno.
  [[nodiscard]] OpenResult Open(QNFolder folder, const std::string& name);
  // The same for a path: its folder is opened first.
  [[nodiscard]] OpenResult Open(const std::string& path);
  bool is_open() const { return fd_.valid(); }
  // The folder of the file (valid once opened).
  const QNFolder& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  std::string path() const { return folder_.PathOf(name_); }
  // Bytes in the file: what it held when opened, plus every byte appended.
  std::uint64_t length() const { return length_; }
  // The file's device and inode numbers as a resource id.
  std::uint64_t resource_id() const { return resource_id_; }

  // Appends all n bytes. False after a failed write, with the file cut back
  // to the bytes accepted and errno of the failure.
  [[nodiscard]] bool Append(const std::uint8_t* data, std::size_t n);
  // Sets exactly these permission bits, whatever the process's mask.
  [[nodiscard]] bool SetMode(mode_t mode);
  // Moves the file to the name in its folder unless something is there
  // already (kExists); on kFailed errno says why (EINVAL or ENOSYS: the file
  // system cannot refuse to replace).
  [[nodiscard]] MoveResult MoveNoReplace(const std::string& destination);
  // Copies the file's bytes to a new file of that name in its folder, with
  // exactly mode: the move where renaming fails (the file itself stays, for
  // Remove). kExists when something is at the name already; kFailed: see
  // errno (a copy that was begun is removed again).
  [[nodiscard]] MoveResult CopyTo(const std::string& destination, mode_t mode) const;
  // Removes the file from its folder.
  [[nodiscard]] bool Remove();
  // Closes (and so unlocks) the file; it stays on disk.
  void Close();

 private:
  bool CopyBytes(int target) const;

  QNFolder folder_;
  QNUniqueFd fd_;
  std::string name_;
  std::uint64_t length_ = 0;
  std::uint64_t resource_id_ = 0;
};
