/*
 * Keeps finished PNG thumbnails on disk, under names made from the resource id, the requested
 * size, the full-screen flag and the source file's modification time. A changed source gets
 * another name, so Read simply misses and no stored time has to be compared. Save clears out files
 * with the same prefix, writes a temporary file and renames it into place. Both build the path
 * with the same functions, so a change to the naming affects lookup and cleanup together. Failures
 * are logged or end as a miss; none is passed on as an exception by design of the error codes
 * used.
 */
#include "helpers/qn_thumbnail_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_unique_fd.h"
#include "library/qn_thumbnail_data.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The value is unsigned, so a negative id or time cast to it becomes its 16-digit two's complement
// form, without a minus sign in the file name.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Call this straight after the failing system call, before anything else can change errno.
std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// The thumbnail folder made absolute, ending with "/".
std::string CacheFolder(const std::string& thumbnailFolder, std::error_code& error) {
  std::string folder = fs::absolute(fs::path(thumbnailFolder), error).string();
  if (error) return {};
  // Callers append the file name directly, so the slash has to be there.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

bool ModificationTime(const std::string& path, int64_t& time, std::error_code& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = LastError();
    return false;
  }
  // Whole seconds only: two changes to a source within the same second give the same cache name.
  time = static_cast<int64_t>(info.st_mtime);
  return true;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Reads a whole file of the given size; false with error set.
bool ReadWhole(int fd, unsigned char* out, size_t size, std::error_code& error) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size measured earlier, for example because it was
    // shortened meanwhile. errno is not set in that case, so an error is made up.
    if (n <= 0) {
      error = n == 0 ? std::make_error_code(std::errc::io_error) : LastError();
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteWhole(int fd, const unsigned char* bytes, size_t size, std::error_code& error) {
  size_t done = 0;
  while (done < size) {
    // A write may take only part of the bytes; the next round goes on from done.
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n == 0 ? std::make_error_code(std::errc::io_error) : LastError();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Thumbnails show what the library holds, so the cache is private to the
// daemon's user: folders this creates are 0700, and a cache folder left
// wider by an older version (0755) is tightened on the next save. Parents
// that already exist are not touched; they may be shared folders.
bool MakePrivateFolder(const std::string& folder, std::error_code& error) {
  fs::path partial;
  for (const fs::path& element : fs::path(folder)) {
    partial /= element;
    // The root cannot be created, and the folder's trailing slash yields an empty last element.
    // For "/a/b/" the folders tried are "/a" and "/a/b".
    if (element.empty() || element == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    const std::error_code mkdirError = LastError();
    // mkdir can fail for another reason than EEXIST on a parent that exists, such as a read-only
    // file system. That is fine if the folder is there; otherwise the mkdir error is the one worth
    // reporting.
    if (!fs::is_directory(partial, error)) {
      error = mkdirError;
      return false;
    }
  }
  const fs::perms mode = fs::status(folder, error).permissions();
  if (error) return false;
  // Only group and other bits are tested and removed: 0755 has 055 set and becomes 0700, while the
  // owner's bits stay as they are.
  const fs::perms wide = fs::perms::group_all | fs::perms::others_all;
  if ((mode & wide) == fs::perms::none) return true;
  std::error_code tightenError;
  fs::permissions(folder, wide, fs::perm_options::remove, tightenError);
  // The files are 0600 whatever the folder is, so saving goes on.
  if (tightenError)
    QN_LOG_ERROR("Cannot make thumbnail folder \"" << QNLogText(folder) << "\" private. " << tightenError.message());
  return true;
}

// Removes every file of the folder whose name begins with the prefix, and
// temporary files of that prefix left by a helper that was killed.
bool RemoveOlderVersions(const std::string& folder, const std::string& prefix, const std::string& source,
                         std::error_code& error) {
  fs::directory_iterator entries(folder, error);
  if (error) {
    QN_LOG_ERROR("Path \"" << QNLogText(folder) << "\" cannot be reached.");
    error.clear();
    return false;
  }
  // Paths are collected first and removed afterwards, so the folder does not change while it is
  // being iterated.
  std::vector<fs::path> marked;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string name = entries->path().filename().string();
    if (!StartsWith(name, prefix) && !StartsWith(name, "." + prefix)) continue;
    // Kept apart from error, so an entry that vanishes during the scan is skipped and does not
    // fail the cleanup.
    std::error_code statError;
    if (entries->is_directory(statError) || !entries->exists(statError)) continue;
    QN_LOG_INFO("Mark for deletion: " << QNLogText(entries->path().native()));
    marked.push_back(entries->path());
  }
  for (const auto& path : marked) {
    // Also stops before the first removal when the scan itself failed, since error is then still
    // set.
    if (error) break;
    fs::remove(path, error);
  }
  if (error) {
    QN_LOG_ERROR("Problems when trying to cleanup outdated thumbnails for \"" << QNLogText(source) << "\". "
                                                                              << error.message());
    return false;
  }
  return true;
}

}  // namespace

std::string QNThumbnailCache::CachePrefix(const QNThumbnailData& data) {
  // Id 31 at 200 x 100, not full screen, gives "1f_200x100_0". The time is left out so that the
  // prefix matches every version of this thumbnail, but not other sizes.
  return Hex(static_cast<uint64_t>(data.resourceId)) + "_" + std::to_string(data.width) + "x" +
         std::to_string(data.height) + "_" + (data.fullScreen ? "1" : "0");
}

std::string QNThumbnailCache::CacheFileName(const QNThumbnailData& data, int64_t modificationTime) {
  // With the prefix above and a modification time of 4096 the name is "1f_200x100_0_1000.png".
  return CachePrefix(data) + "_" + Hex(static_cast<uint64_t>(modificationTime)) + ".png";
}

bool QNThumbnailCache::Read(QNThumbnailData& data) {
  std::error_code error;
  const std::string folder = CacheFolder(data.thumbnailFolder, error);
  int64_t modified = 0;
  // The source must still exist, because its time is part of the name; without it the cached
  // picture cannot be found.
  if (error || !ModificationTime(data.path, modified, error)) return false;
  const std::string cachePath = folder + CacheFileName(data, modified);

  QNUniqueFd fd(::open(cachePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // An absent file or folder is an ordinary miss and logged as information; other failures are
  // logged as errors below.
  if (!fd && (errno == ENOENT || errno == ENOTDIR)) {
    QN_LOG_INFO("No cached thumbnail for \"" << QNLogText(data.path) << "\".");
    return false;
  }
  struct stat info {};
  if (fd && ::fstat(fd.get(), &info) != 0) fd.reset();
  if (!fd) {
    error = LastError();
  } else if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(sizeof(kPngSignature)) ||
             info.st_size > static_cast<off_t>(QNProcessHelperSocket::kQNMaxReplyFrameLength)) {
    // The lower bound guarantees that the signature comparison stays inside the buffer; the upper
    // one keeps out pictures larger than a reply frame.
    error = std::make_error_code(std::errc::invalid_argument);
  } else {
    const size_t size = static_cast<size_t>(info.st_size);
    // The nothrow form turns a failed allocation into a logged miss instead of an exception.
    std::shared_ptr<unsigned char> bytes(new (std::nothrow) unsigned char[size],
                                         std::default_delete<unsigned char[]>());
    if (!bytes) {
      error = std::make_error_code(std::errc::not_enough_memory);
    } else if (ReadWhole(fd.get(), bytes.get(), size, error)) {
      if (std::memcmp(bytes.get(), kPngSignature, sizeof(kPngSignature)) != 0) {
        error = std::make_error_code(std::errc::invalid_argument);
      } else {
        // The request is filled in only after every check has passed, so a false result leaves its
        // image fields untouched.
        data.image = std::move(bytes);
        data.imageSize = static_cast<int64_t>(size);
        QN_LOG_INFO("Sending cached thumbanil for \"" << QNLogText(data.path) << "\".");
        return true;
      }
    }
  }
  QN_LOG_ERROR("Cannot open saved thumbnail file for \"" << QNLogText(data.path) << "\", located in \""
                                                         << QNLogText(cachePath) << "\"" << error.message());
  return false;
}

void QNThumbnailCache::Save(const QNThumbnailData& data) {
  std::error_code error;
  const std::string folder = CacheFolder(data.thumbnailFolder, error);
  int64_t modified = 0;
  if (error || !ModificationTime(data.path, modified, error)) {
    QN_LOG_ERROR("Problems when trying to obtain info from resource " << data.resourceId << ". " << error.message());
    return;
  }
  const std::string prefix = CachePrefix(data);
  const std::string name = CacheFileName(data, modified);
  const std::string cachePath = folder + name;

  if (!MakePrivateFolder(folder, error)) {
    QN_LOG_ERROR("Problems when trying to cleanup outdated thumbnails for \"" << QNLogText(data.path) << "\". "
                                                                              << error.message());
    return;
  }
  // The prefix also matches a file with the current time, so there is no cached copy from here
  // until the rename. A failed cleanup ends the save.
  if (!RemoveOlderVersions(folder, prefix, data.path, error)) return;

  // Measured after the cleanup, so the space freed by older versions counts.
  const fs::space_info space = fs::space(folder, error);
  if (error) {
    QN_LOG_ERROR("Problems when trying to save thumbnail for \"" << QNLogText(data.path) << "\". " << error.message());
    return;
  }
  if (space.available < static_cast<uintmax_t>(data.imageSize)) {
    QN_LOG_ERROR("Unable to cache thumbnail. Insufficient disk space. Require "
                 << data.imageSize << " but availble only " << space.available << ". ");
    return;
  }

  // In the same folder, so the rename stays within one file system. The leading dot and ".tmp"
  // keep Read from finding a half-written file, and the cleanup knows the dotted form.
  const std::string temporaryPath = folder + "." + name + ".tmp";
  // O_TRUNC drops leftover content, and O_NOFOLLOW makes the open fail if the name is a symbolic
  // link.
  QNUniqueFd fd(::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    QN_LOG_ERROR("Cannot open file \"" << QNLogText(cachePath) << "\" for writing.");
    return;
  }
  bool saved = WriteWhole(fd.get(), data.image.get(), static_cast<size_t>(data.imageSize), error);
  // A late write error (full disk on a network file system) shows at close.
  if (saved && !fd.Close()) {
    error = LastError();
    saved = false;
  }
  // The rename replaces the target in one step, so a reader sees either no file or the complete
  // one. It must follow the close, whose result decides whether the data counts as written.
  if (saved && std::rename(temporaryPath.c_str(), cachePath.c_str()) != 0) {
    error = LastError();
    saved = false;
  }
  if (!saved) {
    ::unlink(temporaryPath.c_str());
    QN_LOG_ERROR("Problems when trying to save thumbnail for \"" << QNLogText(data.path) << "\". " << error.message());
  }
}
