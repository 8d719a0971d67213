// Path and file-status helpers, and the errno text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/qn_errno_text.h"
#include "common/qn_path_utils.h"
#include "common/qn_utils.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(JoinPath, AddsOneSeparatorAndNeverLetsTheNameReplaceTheFolder) {
  EXPECT_EQ(JoinPath("/users", "a@b.c"), "/users/a@b.c");
  EXPECT_EQ(JoinPath("/users/", "a@b.c"), "/users/a@b.c");
  // An empty folder gives the bare name; a separator in front would turn a relative name into one
  // below the root.
  EXPECT_EQ(JoinPath("", "quarnel.dat"), "quarnel.dat");
  EXPECT_EQ(JoinPath("/", "nasvol"), "/nasvol");
  // std::filesystem::path would give "/etc" here: the result must stay
  // below the folder it was asked for.
  EXPECT_EQ(JoinPath("/users", "/etc"), "/users//etc");
}

TEST(IsSameOrBelow, ComparesWholeComponentsAndAcceptsATrailingSlash) {
  // "/a/bc" starts with the text "/a/b", but the next character is not a separator, so it is a
  // sibling and not a child. An empty folder contains nothing, not even an empty path.
  const struct {
    const char* path;
    const char* folder;
    bool below;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true},  {"/a/b/c", "/a/b/", true}, {"/a/b", "/a/b/", true},
      {"/a/bc", "/a/b", false}, {"/a/bc", "/a/b/", false}, {"/a", "/a/b", false},     {"/anything", "/", true},
      {"/a/b", "", false},      {"", "", false},           {"/a/b/", "/a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSameOrBelow(c.path, c.folder), c.below) << c.path << " in " << c.folder;
  }
}

TEST(RealPath, ResolvesLinksAndIsEmptyWithErrnoForAMissingPath) {
  qn_test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The expected text is itself canonical, because the temporary folder may lie behind a link.
  const std::string resolved = fs::canonical(dir / "real").string();
  EXPECT_EQ(RealPath((dir / "link").string()), resolved);
  EXPECT_EQ(RealPath((dir / "real" / ".." / "real").string()), resolved);

  // Cleared first, so that ENOENT below can only come from the failed lookup.
  errno = 0;
  EXPECT_EQ(RealPath((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileStatus, IdAndLow32AreTheLibrarysFormOfStatNumbers) {
  struct stat status {};
  status.st_dev = 2049;
  // The inode needs more than 32 bits: its low half is 5, which Low32 keeps while it drops the
  // upper 1. With all 32 low bits set, the signed result is -1.
  status.st_ino = 0x1'0000'0005ULL;
  EXPECT_EQ(IdOf(status), static_cast<long long>(MakeResourceIdFrom(2049, 0x1'0000'0005ULL)));
  EXPECT_EQ(Low32(0x1'0000'0005ULL), 5);
  EXPECT_EQ(Low32(0xFFFF'FFFFULL), -1);
}

TEST(Vanished, OnlyAMissingPathHasVanished) {
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "file", "x");
  // The target is not created, so following the link fails although the link exists.
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(Vanished((dir / "file").string()));
  EXPECT_FALSE(Vanished((dir / "dangling").string())) << "the link itself is there";
  EXPECT_TRUE(Vanished((dir / "gone").string()));
  EXPECT_TRUE(Vanished((dir / "file" / "below").string())) << "ENOTDIR";
  // Root passes permission checks, so the closed folder would not hinder it and the case would
  // show nothing.
  if (::geteuid() != 0) {
    // A folder we may not search says nothing about what is in it.
    fs::create_directory(dir / "closed");
    qn_test::WriteFile(dir / "closed" / "inside", "x");
    fs::permissions(dir / "closed", fs::perms::none);
    EXPECT_FALSE(Vanished((dir / "closed" / "inside").string()));
    // The owner's rights come back so that an ordinary user can empty and delete the folder.
    fs::permissions(dir / "closed", fs::perms::owner_all);
  }
}

TEST(ErrnoText, IsTheSystemMessageFromAnyThread) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, and no reallocation moves
  // the strings under it.
  std::vector<std::string> texts(8);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Odd indexes ask for
    // EACCES and even ones for ENOSPC, so different messages are being fetched at once.
    threads.emplace_back([&texts, i] { texts[i] = ErrnoText(i % 2 ? EACCES : ENOSPC); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], i % 2 ? "Permission denied" : "No space left on device");
  }
}

}  // namespace
