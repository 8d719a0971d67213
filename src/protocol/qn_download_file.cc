#include "protocol/qn_download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "common/qn_unique_fd.h"
#include "protocol/qn_handle_set_file.h"

namespace {

// Hidden, so neither the scanner nor the watcher takes it into the library.
constexpr char kTemporaryPrefix[] = ".quarnel-download-";
// Names tried when names keep appearing meanwhile.
constexpr int kMaxNameAttempts = 100;

}  // namespace

QNDownloadFile::~QNDownloadFile() { Discard(); }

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
  const std::string wanted = (std::filesystem::path(folder_) / name).string();
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // Asked again each time: a name taken since the last look is skipped.
    const std::string destination = QNHandleSetFile::getDestinationPath(wanted);
    switch (file_.MoveNoReplace(destination)) {
      case QNUploadFile::MoveResult::kMoved:
        stored_path_ = destination;
        file_.Close();
        return true;
      case QNUploadFile::MoveResult::kExists:
        continue;
      case QNUploadFile::MoveResult::kFailed:
        if (errno != EINVAL && errno != ENOSYS) {
          return false;
        }
        break;
    }
    // A file system that cannot refuse to replace in a rename: a hard link
    // refuses an existing name all the same.
    if (::link(file_.path().c_str(), destination.c_str()) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return false;
    }
    (void)file_.Remove();
    stored_path_ = destination;
    file_.Close();
    return true;
  }
  errno = EEXIST;
  return false;
}

void QNDownloadFile::Discard() {
  if (file_.is_open()) {
    (void)file_.Remove();
    file_.Close();
  }
}
