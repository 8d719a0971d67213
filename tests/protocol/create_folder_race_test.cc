// A local user who can write a library folder swaps a folder for a link to a
// folder outside at the worst moment of a create or a move: right after the
// new folder is made (before its mode is set), or right before the rename.
// The moment is caught at the system call: this program's own mkdir,
// mkdirat and renameat2 pass every call to the kernel and, when a test has
// armed them, make the swap at that call, as a racing user would. Nothing
// outside may change mode or receive the folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "write_side_fixture.h"

// ThreadSanitizer makes the folder of its report files with this mkdir from
// inside its own runtime, where instrumented code crashes: so the calls on
// that path are not instrumented, and until a test arms a swap they only
// make the call.
#define QN_NOT_UNDER_THREAD_SANITIZER __attribute__((no_sanitize("thread")))

namespace {

// The swap to make at the next call whose new name ends in the given name.
struct Swap {
  std::string name;
  std::function<void()> act;
};

struct Swaps {
  std::mutex mutex;
  Swap after_mkdir;
  Swap before_rename;
};

// Until a test arms a swap, the calls go straight to the kernel and touch
// nothing else (the sanitizer runtimes call mkdir too). Read and written
// with the compiler's atomic built-ins, which stay inline even unoptimised
// (std::atomic's members would be calls into instrumented code).
bool everArmed = false;

QN_NOT_UNDER_THREAD_SANITIZER bool EverArmed() { return __atomic_load_n(&everArmed, __ATOMIC_ACQUIRE); }

Swaps& ArmedSwaps() {
  static Swaps swaps;
  return swaps;
}

// Takes the armed swap when the call is the one it waits for.
std::function<void()> Take(Swap Swaps::*which, const char* name) {
  if (!EverArmed()) return nullptr;
  Swaps& swaps = ArmedSwaps();
  std::lock_guard<std::mutex> lock(swaps.mutex);
  Swap& swap = swaps.*which;
  if (!swap.act || name == nullptr || !std::string(name).ends_with(swap.name)) return nullptr;
  return std::exchange(swap, Swap{}).act;
}

int AfterMkdir(int result, const char* name) {
  const int error = errno;
  if (result == 0) {
    if (auto act = Take(&Swaps::after_mkdir, name)) act();
  }
  errno = error;
  return result;
}

}  // namespace

extern "C" QN_NOT_UNDER_THREAD_SANITIZER int mkdir(const char* path, mode_t mode) noexcept {
  const int result = static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  return EverArmed() ? AfterMkdir(result, path) : result;
}

extern "C" QN_NOT_UNDER_THREAD_SANITIZER int mkdirat(int folder, const char* path, mode_t mode) noexcept {
  const int result = static_cast<int>(::syscall(SYS_mkdirat, folder, path, mode));
  return EverArmed() ? AfterMkdir(result, path) : result;
}

extern "C" int renameat2(int from, const char* oldPath, int to, const char* newPath, unsigned int flags) noexcept {
  if (auto act = Take(&Swaps::before_rename, newPath)) act();
  return static_cast<int>(::syscall(SYS_renameat2, from, oldPath, to, newPath, flags));
}

namespace qn_proto_test {
namespace {

class CreateFolderRaceTest : public WatchedLibraryTest {
 protected:
  void SetUp() override {
    WatchedLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    outside_ = fs::canonical(dir_.path()) / "outside";
    fs::create_directory(outside_);
    ASSERT_EQ(::chmod(outside_.c_str(), 0700), 0);
    qn_test::WriteFile(outside_ / "private.txt", "private");
    ASSERT_EQ(::chmod((outside_ / "private.txt").c_str(), 0600), 0);
  }
  void TearDown() override {
    Swaps& swaps = ArmedSwaps();
    {
      std::lock_guard<std::mutex> lock(swaps.mutex);
      swaps.after_mkdir = Swap{};
      swaps.before_rename = Swap{};
    }
    WatchedLibraryTest::TearDown();
  }

  // What a local user does to the library folder at name: moves it aside
  // and puts a link to the outside folder in its place.
  std::function<void()> SwapForLink(const std::string& name) {
    return [this, name] {
      fs::rename(library_ / name, library_ / (name + "-moved"));
      fs::create_directory_symlink(outside_, library_ / name);
    };
  }

  qn_test::Reply Ask(const std::string& json) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(JsonRequest(0xD4, json)));
    auto reply = client->ReadReply();
    EXPECT_TRUE(client->ServerClosed());
    return reply.value_or(qn_test::Reply{});
  }

  fs::path outside_;
};

TEST_F(CreateFolderRaceTest, FolderSwappedForALinkOpensUpNothingOutside) {
  fs::create_directory(library_ / "drafts");
  const std::uint64_t drafts = IdOf(library_ / "drafts");
  ASSERT_TRUE(WaitForRow(library_ / "drafts", drafts));
  fs::create_directory(library_ / "archive");
  const std::uint64_t archive = IdOf(library_ / "archive");
  ASSERT_TRUE(WaitForRow(library_ / "archive", archive));

  struct Case {
    const char* what;
    Swap Swaps::*when;
    std::string watched;  // the new name the swap waits for
    std::string swapped;  // the library folder that becomes a link
    std::string json;
    fs::path made;  // where the created or moved folder is afterwards
  };
  const std::vector<Case> cases = {
      {"created folder swapped before its mode is set", &Swaps::after_mkdir, "raced", "raced",
       "{\"name\":\"raced\",\"parentId\":" + std::to_string(root_id_) + "}", library_ / "raced-moved"},
      {"destination folder of a move swapped before the rename", &Swaps::before_rename, "2024", "archive",
       "{\"name\":\"2024\",\"parentId\":" + std::to_string(archive) + ",\"resourceId\":" + std::to_string(drafts) + "}",
       library_ / "archive-moved" / "2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Swaps& swaps = ArmedSwaps();
      std::lock_guard<std::mutex> lock(swaps.mutex);
      swaps.*c.when = Swap{c.watched, SwapForLink(c.swapped)};
      __atomic_store_n(&everArmed, true, __ATOMIC_RELEASE);
    }
    const qn_test::Reply reply = Ask(c.json);
    EXPECT_EQ(reply.type, 0xD5);
    EXPECT_TRUE(fs::is_symlink(library_ / c.swapped)) << "the swap was made";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.made))) << c.made;

    EXPECT_EQ(ModeOf(outside_), 0700u);
    EXPECT_EQ(ModeOf(outside_ / "private.txt"), 0600u);
    EXPECT_EQ(TreeOf(outside_), std::set<std::string>{(outside_ / "private.txt").string()});
  }
}

}  // namespace
}  // namespace qn_proto_test
