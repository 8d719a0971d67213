#pragma once
// A small file system of a known size for tests that need a disk that is
// (nearly) full: a tmpfs mounted in a mount namespace of the test process's
// own, so nothing of it is seen outside the process.
//
// EnterPrivateMountNamespace() moves the calling thread into a new mount
// namespace whose mounts do not propagate back. Threads started by it
// afterwards share that namespace, so call it on the test's main thread
// before the test starts any server thread. It needs root (or CAP_SYS_ADMIN).

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qn_proto_test {

// Empty on success, else why it could not be done.
inline std::string EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  return {};
}

// A tmpfs of `bytes` bytes mounted on a folder (created when missing) for
// the object's lifetime.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace qn_proto_test
