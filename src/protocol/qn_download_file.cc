#include "protocol/qn_download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string_view>

#include "common/qn_unique_fd.h"

namespace {

// Temporary names tried when they keep being taken.
constexpr int kMaxNameAttempts = 100;

}  // namespace

QNDownloadFile::~QNDownloadFile() { Discard(); }

bool QNDownloadFile::IsTemporaryName(const std::string& name) {
  const std::string_view prefix(kTemporaryPrefix);
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool QNDownloadFile::Create(const std::string& folder) {
  // A name nobody else has, made with O_EXCL so that the file gets the
  // permissions of any new file (0666 less the process's mask); it is then
  // opened (and locked) as an upload's file is, for its appends and its move.
  std::random_device random;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string path = (std::filesystem::path(folder) / (kTemporaryPrefix + std::to_string(random()))).string();
    QNUniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!made) {
      if (errno == EEXIST) {
        continue;
      }
      return false;
    }
    made.reset();
    if (file_.Open(path) != QNUploadFile::OpenResult::kOpened) {
      const int error = errno;
      (void)::unlink(path.c_str());
      errno = error;
      return false;
    }
    folder_ = folder;
    return true;
  }
  errno = EEXIST;
  return false;
}

bool QNDownloadFile::Store(const std::string& name) {
  // One rename: whoever reads the name sees the old file or the whole copy,
  // never a half-written one.
  const std::string destination = (std::filesystem::path(folder_) / name).string();
  if (::rename(file_.path().c_str(), destination.c_str()) != 0) {
    return false;
  }
  stored_path_ = destination;
  file_.Close();
  return true;
}

void QNDownloadFile::Discard() {
  if (file_.is_open()) {
    (void)file_.Remove();
    file_.Close();
  }
}
