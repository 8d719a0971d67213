#pragma once
// QNDownloadFile: the file a copy from another server is written into. It is
// created empty under a unique hidden name in the download folder (so the
// library never indexes a half-written copy and two copies never write one
// file), filled chunk by chunk, and only when complete renamed to the name
// asked for, replacing a file of that name in one step. A copy that does not
// complete is removed, at the latest when the object goes.
//
// Threads: one connection's read thread (or any single thread at a time).

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/qn_upload_file.h"

class QNDownloadFile {
 public:
  // The hidden name of a copy under way: this prefix and a decimal number.
  // Hidden, so neither the scanner nor the watcher takes it into the library.
  static constexpr char kTemporaryPrefix[] = ".quarnel-download-";
  // Whether name is exactly of that form.
  static bool IsTemporaryName(const std::string& name);

  QNDownloadFile() = default;
  QNDownloadFile(const QNDownloadFile&) = delete;
  QNDownloadFile& operator=(const QNDownloadFile&) = delete;
  // Removes a file that was not stored.
  ~QNDownloadFile();

  // Creates the temporary file in folder; false with errno on failure.
  [[nodiscard]] bool Create(const std::string& folder);
  bool is_open() const { return file_.is_open(); }
  // Appends all n bytes; false with errno after a failed write.
  [[nodiscard]] bool Append(const std::uint8_t* data, std::size_t n) { return file_.Append(data, n); }
  std::uint64_t length() const { return file_.length(); }
  // The new file's device and inode numbers as a resource id (the id the
  // library gives it once stored).
  std::uint64_t resource_id() const { return file_.resource_id(); }

  // Renames the complete file to name in the folder, replacing what is
  // there; false, with errno, when it could not be stored. The stored path
  // is in stored_path() afterwards.
  [[nodiscard]] bool Store(const std::string& name);
  const std::string& stored_path() const { return stored_path_; }
  // Removes the temporary file (nothing once stored).
  void Discard();

 private:
  QNUploadFile file_;
  std::string folder_;
  std::string stored_path_;
};
