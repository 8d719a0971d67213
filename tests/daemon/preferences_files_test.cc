// A rewrite of a settings file must leave the previous file whole when the
// process dies in the middle or the disk refuses the write.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/preferences_fixture.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_user.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using qn_test::ReadFile;
using qn_test::WriteFile;

// Inside a death-test child: report a failed check on stderr and end.
void Require(bool condition, const std::string& what) {
  // std::_Exit ends the child without running destructors or exit handlers inherited from the test
  // process. Code 1 differs from the 0 the callers wait for, so a failed check fails the death
  // test, and the stderr text shows which one.
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::_Exit(1);
  }
}

// Whether this process may make a private mount namespace (root with
// CAP_SYS_ADMIN); asked in a child so this process stays as it is.
bool CanMountPrivately() {
  // The result travels back as the child's exit code: 0 when unshare worked, 1 when it was
  // refused.
  const pid_t child = fork();
  if (child == 0) std::_Exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  // A failed fork gives -1 and stops at the first condition, so it counts as "cannot mount" and
  // the caller skips its test.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a child: mounts that nobody outside the child sees.
void EnterPrivateMounts() {
  Require(unshare(CLONE_NEWNS) == 0, "unshare");
  // A new mount namespace keeps the propagation type of its parent, and where / is shared the
  // mounts made below would still spread to the host. Hence this follows unshare and comes before
  // the first tmpfs mount.
  Require(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
}

// The tmpfs hides whatever the folder held on disk, so it has to be mounted before the settings
// write there. It goes away with the namespace when the child ends.
void MountSmallTmpfs(const fs::path& folder, const char* options) {
  fs::create_directories(folder);
  Require(mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0, "mount tmpfs on " + folder.string());
}

// Fills a filesystem until it refuses another byte.
void FillUp(const fs::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "w");
  Require(out != nullptr, "open filler");
  const std::string block(4096, 'f');
  // Only a short write ends this loop, so the file must be on a filesystem with a size limit, such
  // as the 64 KiB tmpfs below.
  while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
  }
  std::fclose(out);
}

// Keeps a snapshot of the data file, which the tests compare byte for byte after a rewrite that
// failed.
class PreferencesRewrite : public qn_test::PreferencesFixture {
 protected:
  // The data file as it stands before the rewrite under test.
  std::unique_ptr<QNPreferences> StartWithDataFile() {
    WriteData("TolvaneUUID=old-uuid\nLastUser=\nEnableManualPortForward=no\n");
    auto prefs = Start();
    // This setter rewrites the file, so the snapshot taken next is the settings' own output with
    // the name "before", not the text written by hand above.
    EXPECT_TRUE(prefs->set_tolvane_name("before"));
    before_ = ReadFile(DataFile());
    return prefs;
  }

  std::string before_;
};

TEST_F(PreferencesRewrite, KilledMidWriteLeavesThePreviousFile) {
  auto prefs = StartWithDataFile();
  const std::string longName(64 * 1024, 'n');
  // The file size limit stops the temporary file after 1 KiB with SIGXFSZ,
  // which ends the process in the middle of the rewrite.
  const auto child = [&] {
    // The 64 KiB name cannot fit under this limit. SIGXFSZ keeps its default action here, which
    // kills the process.
    rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    (void)prefs->set_tolvane_name(longName);
    // Reached only when the write was not stopped; a normal exit then fails the KilledBySignal
    // expectation.
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGXFSZ), "");
  // The child shares the disk but not the memory of this process, so the file shows what the
  // killed rewrite left behind, and a second start proves it can still be read.
  EXPECT_EQ(ReadFile(DataFile()), before_);
  const auto reread = Start();
  EXPECT_EQ(reread->tolvane_name(), "before");
  EXPECT_EQ(reread->tolvane_uuid(), "old-uuid");
}

// A name the file cannot take is refused, so that what the setter answers is
// what the next start reads.
TEST_F(PreferencesRewrite, RefusedWriteIsOneWarningAndKeepsTheOldName) {
  auto prefs = StartWithDataFile();
  const std::string longName(64 * 1024, 'n');
  const auto child = [&] {
    // With the signal ignored, write fails with EFBIG ("File too large") instead of killing the
    // process, so the setter gets to handle the error.
    std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays unlimited so that the child can raise
    // the soft one again further down.
    rlimit limit{1024, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    qn_test::LogCapture log;
    Require(!prefs->set_tolvane_name(longName), "the setter reports the failure");
    Require(ReadFile(DataFile()) == before_, "previous file kept");
    Require(log.Contains("WARN: ") && log.Contains("could not write [" + DataFile().string() + "] (write): "),
            "warning names the path and the error: " + log.Text());
    Require(log.Contains("File too large"), "warning carries the error text: " + log.Text());
    Require(!fs::exists(DataFolder() / ".quarnel.dat.tmp"), "temporary file removed");
    Require(prefs->tolvane_name() == "before", "old value kept in memory");
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    // Setting another value writes the file again. Had the refused name stayed in memory, it would
    // reach the file now.
    Require(prefs->set_tolvane_uuid("new-uuid"), "next setter");
    Require(ReadFile(DataFile()).find("TolvaneName=before\n") != std::string::npos, "the refused name stays out");
    // The same long name now succeeds, which shows that the file's limit caused the refusal and
    // not the length of the name.
    Require(prefs->set_tolvane_name(longName), "accepted once the file can take it");
    const std::string after = ReadFile(DataFile());
    Require(after.find("TolvaneName=" + longName + "\n") != std::string::npos, "value written");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PreferencesRewrite, FullFilesystemLeavesThePreviousFile) {
  if (!CanMountPrivately()) GTEST_SKIP() << "needs a private mount namespace";
  const auto child = [&] {
    EnterPrivateMounts();
    // Mounted before the start, so that the data file and its rewrites land on the filesystem that
    // is about to be filled.
    MountSmallTmpfs(DataFolder(), "size=64k");
    auto prefs = StartWithDataFile();
    Require(fs::exists(DataFile()), "data file on the small filesystem");
    FillUp(DataFolder() / "filler");
    qn_test::LogCapture log;
    Require(!prefs->PersistGlobalData(), "persist reports the failure");
    Require(!prefs->set_tolvane_name("after"), "the setter reports the failure");
    Require(!prefs->set_port_number(8080), "so does the port setter");
    Require(prefs->tolvane_name() == "before" && prefs->port_number() != 8080, "old values kept");
    Require(ReadFile(DataFile()) == before_, "previous file kept");
    Require(log.Contains("No space left on device"), "warning with the error: " + log.Text());
    // Removing the filler gives the space back, and the same setter call that failed above must
    // now work on the same object.
    fs::remove(DataFolder() / "filler");
    Require(prefs->set_tolvane_name("after"), "space again");
    Require(ReadFile(DataFile()).find("TolvaneName=after\n") != std::string::npos, "written once there is room");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PreferencesRewrite, ReadOnlyFolderLeavesThePreviousFiles) {
  if (!CanMountPrivately()) GTEST_SKIP() << "needs a private mount namespace";
  const QNUser alice("alice@example.org", "d", "u", "s");
  const auto child = [&] {
    EnterPrivateMounts();
    MountSmallTmpfs(DataFolder(), "size=1m");
    MountSmallTmpfs(UsersFolder(), "size=1m");
    auto prefs = StartWithDataFile();
    // The log-in has to come before the read-only remounts, because it needs to write the user's
    // file that is compared later.
    Require(prefs->UserLoggedin(alice), "log-in");
    const std::string userBefore = ReadFile(UserFile("alice@example.org"));
    Require(mount(nullptr, DataFolder().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0, "data ro");
    Require(mount(nullptr, UsersFolder().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0, "users ro");
    qn_test::LogCapture log;
    // The two kinds of setter answer differently when the disk refuses: a user's root folder is
    // accepted and held in memory, while the machine's name is refused and keeps its old value.
    Require(prefs->add_root_folder("/srv/new"), "stored in memory");
    Require(!prefs->set_tolvane_name("after") && prefs->tolvane_name() == "before", "name refused");
    Require(ReadFile(UserFile("alice@example.org")) == userBefore, "user file kept");
    Require(ReadFile(DataFile()).find("TolvaneName=before\n") != std::string::npos, "data file kept");
    Require(log.Contains("Read-only file system"), "warning with the error: " + log.Text());
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PreferencesRewrite, RewriteKeepsTheDataFileModeAndLeavesNoTemporaryFile) {
  auto prefs = StartWithDataFile();
  // A mode set by hand after the file exists: a rewrite that puts a new file in place has to carry
  // it over, or the group's read access would change.
  ASSERT_EQ(::chmod(DataFile().c_str(), 0640), 0);
  ASSERT_TRUE(prefs->set_tolvane_uuid("new-uuid"));
  struct stat st {};
  ASSERT_EQ(::stat(DataFile().c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds next to the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The iterator also returns names that begin with a dot, so a leftover .quarnel.dat.tmp would
  // make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(DataFolder()), fs::directory_iterator()), 1);
}

}  // namespace
