#pragma once
// QNFolder: an open folder, and the steps on names inside it that are safe
// when a local user can write the folder (the folders the apps create, the
// download folder and Documents are open to all, and the daemon runs as
// root). Every step works on the folder's descriptor, so a folder that is
// swapped for a link after it was opened still gets the step; no step
// follows a link at the name or waits on a FIFO planted there, and a file is
// written only when it is a regular file with no second name elsewhere (a
// hard link to a file outside would otherwise be written through).
//
// Owns one close-on-exec descriptor. Movable, not copyable. The steps keep
// no state, so one object may serve several threads at once.
//
// Results are bools or descriptors with errno set on failure; the caller
// logs.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "common/qn_unique_fd.h"

class QNFolder {
 public:
  QNFolder() = default;
  QNFolder(QNFolder&&) noexcept = default;
  QNFolder& operator=(QNFolder&&) noexcept = default;
  QNFolder(const QNFolder&) = delete;
  QNFolder& operator=(const QNFolder&) = delete;

  // Opens the folder at path. The path is walked one component at a time,
  // and a link on the way is followed only where it stands in a folder that
  // no other local user may write (one of this process's user, writable by
  // nobody else): there the owner made it, while one in a folder open to
  // others may have been planted, to send what is made in the folder
  // elsewhere. Such a link fails with ELOOP. Not valid() on failure (errno).
  [[nodiscard]] static QNFolder Open(const std::string& path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The path of a name inside, for log lines and replies.
  std::string PathOf(const std::string& name) const;

  // True for what may be written as a file: a regular file with one name.
  static bool IsPlainFile(const struct stat& status);

  // The status of the entry itself (of a link, not of its target); nothing,
  // with errno, when it cannot be read (ENOENT: nothing is there).
  std::optional<struct stat> Status(const std::string& name) const;
  // Whether anything is there, a dangling link included.
  bool Exists(const std::string& name) const { return Status(name).has_value(); }

  // Opens name for writing; create_flags is 0, O_CREAT or O_CREAT | O_EXCL
  // (nothing else is taken: O_TRUNC would cut a file before it is known to
  // be plain), and a new file gets mode less the process's mask. A link at
  // the name fails with ELOOP, a FIFO without a reader with ENXIO; what opens
  // but is not a plain file (a FIFO, a device, a file with a second name) is
  // closed again untouched, failing with EPERM.
  [[nodiscard]] QNUniqueFd OpenFileForWriting(const std::string& name, int create_flags, mode_t mode) const;

  // Makes the folder name (one level); mode passes through the process's
  // mask, as mkdir's does.
  [[nodiscard]] bool MakeFolder(const std::string& name, mode_t mode) const;
  // Gives the folder at name exactly mode, through a descriptor of it: a
  // link that stands at the name now fails with ELOOP and changes nothing.
  [[nodiscard]] bool SetFolderMode(const std::string& name, mode_t mode) const;

  // Renames name to to_name inside folder to. 0 or the errno: EEXIST when
  // something is at to_name already; EINVAL also when this file system
  // cannot refuse to replace.
  [[nodiscard]] int RenameNoReplace(const std::string& name, const QNFolder& to, const std::string& to_name) const;
  // The same, replacing a file (or an empty folder) at to_name.
  [[nodiscard]] int Rename(const std::string& name, const QNFolder& to, const std::string& to_name) const;
  // Removes the name (a file, or a link itself).
  [[nodiscard]] bool Remove(const std::string& name) const;

 private:
  QNUniqueFd fd_;
  std::string path_;
};
