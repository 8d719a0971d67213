// The pid-file lock against real processes: a live child started under a
// name that contains the lock name, a live process of another program, a
// dead one, and lock files that are anything but a pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/qn_lock.h"
#include "common/qn_spawn.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;

namespace {

// A child process that is killed and reaped when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) : pid_(qn_spawn(argv, false)) {}
  // Two copies would each kill and reap the same pid, and after the first reap that number may
  // belong to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Reap(); }
  pid_t pid() const { return pid_; }
  void Reap() {
    // The guard matters because kill() gives special meaning to small values: 0 signals the whole
    // process group and -1 every process the user may signal. A failed spawn must not get there.
    if (pid_ > 0) {
      // SIGKILL also ends a stopped process, which the shell that stops itself in one of the tests
      // needs.
      kill(pid_, SIGKILL);
      qn_wait_child(pid_);
      // Resetting the pid makes a second call do nothing, so a test may reap early and the
      // destructor still runs harmlessly.
      pid_ = -1;
    }
  }

 private:
  pid_t pid_;
};

class LockFile : public testing::Test {
 protected:
  // The lock folder is a setting of the whole process; pointing it at the temporary folder keeps
  // the tests away from the real one.
  void SetUp() override { qn_set_lock_folder(dir_.str()); }
  void TearDown() override {
    // Both settings outlive the fixture, so they are put back for later tests.
    // LockFolder.DefaultsToVarRun runs in the same program and expects this folder.
    qn_set_lock_folder("/var/run");
    qn_set_lock_helper_messages(false);
  }

  fs::path PidFile(const std::string& name) const { return dir_ / (name + ".pid"); }
  void WritePidFile(const std::string& name, const std::string& content) const {
    qn_test::WriteFile(PidFile(name), content);
  }
  // A live child whose first argument is <dir>/quarnel_fake: /bin/sleep
  // started through a symlink of that name.
  std::unique_ptr<Child> StartFakeQuarnel() const {
    // The lock check looks at the command line of the process, so a harmless program only has to
    // be started under a path that contains the name.
    const fs::path fake = dir_ / "bin" / "quarnel_fake";
    fs::create_directories(fake.parent_path());
    fs::create_symlink("/bin/sleep", fake);
    // Sleeping 300 seconds keeps the holder alive well beyond a test; the Child object ends it
    // earlier.
    auto child = std::make_unique<Child>(std::vector<std::string>{fake.string(), "300"});
    EXPECT_GT(child->pid(), 0);
    // Until exec, /proc shows the test program's command line.
    EXPECT_TRUE(qn_test::WaitFor([&] {
      return qn_test::ReadFile("/proc/" + std::to_string(child->pid()) + "/cmdline").find("quarnel_fake") !=
             std::string::npos;
    }));
    return child;
  }

  qn_test::TempDir dir_;
};

TEST_F(LockFile, LiveHolderStartedUnderTheNameHoldsTheLock) {
  const auto fake = StartFakeQuarnel();
  WritePidFile("quarnel", std::to_string(fake->pid()) + "\n");
  qn_test::LogCapture log;
  // Here 1 means that the lock is held and 0 that it is free to take.
  EXPECT_EQ(qn_check_lock("quarnel"), 1);
  // The name is a substring test on the first argument.
  WritePidFile("fake", std::to_string(fake->pid()) + "\n");
  // "fake" is only the end of quarnel_fake, and that is enough to count as the holder.
  EXPECT_EQ(qn_check_lock("fake"), 1);
  EXPECT_FALSE(log.Contains("WARN")) << log.Text();
}

TEST_F(LockFile, OnlyTheFirstArgumentCounts) {
  // A shell that stops itself, with "quarnel" among its later arguments.
  Child other({"/bin/sh", "-c", "kill -STOP $$", "quarnel"});
  // rfind with position 0 tests for a prefix. The wait lasts until the child has become the shell,
  // since before exec it still shows the test program's command line.
  ASSERT_TRUE(qn_test::WaitFor(
      [&] { return qn_test::ReadFile("/proc/" + std::to_string(other.pid()) + "/cmdline").rfind("/bin/sh", 0) == 0; }));
  WritePidFile("quarnel", std::to_string(other.pid()) + "\n");
  qn_test::LogCapture log;
  // With -c, the argument after the script only becomes $0 inside the shell. The process therefore
  // carries "quarnel" on its command line while its first argument stays /bin/sh.
  EXPECT_EQ(qn_check_lock("quarnel"), 0);
  EXPECT_TRUE(log.Contains("Pid file mismatch!"));
}

TEST_F(LockFile, DeadOrZombieHolderDoesNotHoldTheLock) {
  qn_test::LogCapture log;
  {
    Child zombie({"/bin/true"});
    // Ended but not reaped: its command line is empty.
    ASSERT_TRUE(qn_test::WaitFor([&] {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped, so it stays a zombie for the check below. With WNOHANG,
      // waitid also returns 0 when nothing has ended yet, and only the pid in the zeroed info
      // tells the two apart.
      return waitid(P_PID, zombie.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == zombie.pid();
    }));
    WritePidFile("quarnel", std::to_string(zombie.pid()) + "\n");
    EXPECT_EQ(qn_check_lock("quarnel"), 0);
    EXPECT_TRUE(log.Contains("Pid file mismatch!"));
    // Once reaped, the process has no /proc entry any more, so the next check ends at the stat
    // message and not at the mismatch.
    zombie.Reap();
    EXPECT_EQ(qn_check_lock("quarnel"), 0);
  }
  EXPECT_TRUE(log.Contains("Failed to stat the proc file!"));
}

TEST_F(LockFile, OwnLockIsHeldByThisProgram) {
  // The test program's first argument ends in "common_tests".
  ASSERT_EQ(qn_lock("common_tests"), 0);
  EXPECT_EQ(qn_test::ReadFile(PidFile("common_tests")), std::to_string(getpid()) + "\n");
  EXPECT_EQ(qn_check_lock("common_tests"), 1);
  EXPECT_EQ(qn_unlock("common_tests"), 0);
  EXPECT_FALSE(fs::exists(PidFile("common_tests")));
}

// One row is a pid file that names no live holder, with the warning that tells at which step the
// check gave up. The name becomes the test name, so it may hold only letters, digits and
// underscores.
struct Evidence {
  const char* name;
  std::string content;
  const char* warning;
};

class UnreadableEvidence : public LockFile, public testing::WithParamInterface<Evidence> {};

TEST_P(UnreadableEvidence, NeverBlocksAStart) {
  WritePidFile("quarnel", GetParam().content);
  qn_test::LogCapture log;
  EXPECT_EQ(qn_check_lock("quarnel"), 0);
  EXPECT_TRUE(log.Contains(GetParam().warning)) << log.Text();
}

// Zero, Negative and NoSuchProcess parse as numbers and fail only at the /proc lookup; 2147483647
// is above the highest pid Linux hands out. NulFirst is written as two literals because "\01"
// would be read as one octal escape; its three bytes are NUL, '1' and a line feed.
INSTANTIATE_TEST_SUITE_P(
    Garbage, UnreadableEvidence,
    testing::Values(Evidence{"Empty", "", "Failed to parse the pid file content"},
                    Evidence{"Letters", "abc", "Failed to parse the pid file content"},
                    Evidence{"Blanks", " \t\n", "Failed to parse the pid file content"},
                    Evidence{"NulFirst",
                             std::string("\0"
                                         "1\n",
                                         3),
                             "Failed to parse the pid file content"},
                    Evidence{"TooBigForAPid", "99999999999999999999\n", "Failed to parse the pid file content"},
                    Evidence{"Zero", "0\n", "Failed to stat the proc file!"},
                    Evidence{"Negative", "-1\n", "Failed to stat the proc file!"},
                    Evidence{"NoSuchProcess", "2147483647\n", "Failed to stat the proc file!"},
                    Evidence{"BinaryJunk", std::string("\xff\xfe\x01\x02", 4), "Failed to parse the pid file content"}),
    [](const testing::TestParamInfo<Evidence>& info) { return info.param.name; });

TEST_F(LockFile, OnlyTheFirst1023BytesAreRead) {
  const auto fake = StartFakeQuarnel();
  const std::string pid = std::to_string(fake->pid());
  qn_test::LogCapture log;
  WritePidFile("quarnel", pid + "\n" + std::string(5000, 'x'));
  // The number ends at the line feed, so the long tail, most of it beyond the part that is read,
  // does not matter.
  EXPECT_EQ(qn_check_lock("quarnel"), 1);
  // 1023 blanks use up all that is read, so the valid pid behind them is never seen although its
  // process is alive.
  WritePidFile("quarnel", std::string(1023, ' ') + pid + "\n");
  EXPECT_EQ(qn_check_lock("quarnel"), 0);
  EXPECT_TRUE(log.Contains("Failed to parse the pid file content"));
}

TEST_F(LockFile, MissingDirectoryFifoAndSymlinkAreUnreadableEvidence) {
  const auto fake = StartFakeQuarnel();
  qn_test::LogCapture log;
  // No pid file has been written yet, which is the ordinary state before a first start. The log
  // then collects messages from the later steps too, so each step looks for a different text.
  EXPECT_EQ(qn_check_lock("quarnel"), 0);
  EXPECT_TRUE(log.Contains("Failed to stat the lock file!"));

  fs::create_directory(PidFile("quarnel"));
  EXPECT_EQ(qn_check_lock("quarnel"), 0);
  // A directory can be opened for reading, but reading from it fails, hence a read error and not
  // an open error.
  EXPECT_TRUE(log.Contains("Lock file read error!"));
  fs::remove(PidFile("quarnel"));

  ASSERT_EQ(mkfifo(PidFile("quarnel").c_str(), 0644), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a blocking
  // open would hang the test at this line.
  EXPECT_EQ(qn_check_lock("quarnel"), 0) << "a FIFO with no writer must not block";
  fs::remove(PidFile("quarnel"));

  // A link to a pid file of a live holder is still not followed.
  qn_test::WriteFile(dir_ / "elsewhere.pid", std::to_string(fake->pid()) + "\n");
  fs::create_symlink(dir_ / "elsewhere.pid", PidFile("quarnel"));
  // The target names a live holder, so following the link would give 1. The 0 shows that the link
  // itself was refused.
  EXPECT_EQ(qn_check_lock("quarnel"), 0);
  EXPECT_TRUE(log.Contains("Failed to open the lock file!"));
}

TEST_F(LockFile, LockReplacesAStaleFileAndNeverWritesThroughALink) {
  // The old content is longer than a pid line, so a file overwritten without being emptied would
  // keep a tail and fail the exact comparison below.
  WritePidFile("quarnel", "1234\nleftover text that is longer than a pid\n");
  ASSERT_EQ(qn_lock("quarnel"), 0);
  EXPECT_EQ(qn_test::ReadFile(PidFile("quarnel")), std::to_string(getpid()) + "\n");
  struct stat info {};
  ASSERT_EQ(stat(PidFile("quarnel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  const fs::path target = dir_ / "victim";
  qn_test::WriteFile(target, "precious\n");
  fs::remove(PidFile("quarnel"));
  fs::create_symlink(target, PidFile("quarnel"));
  ASSERT_EQ(qn_lock("quarnel"), 0);
  // Writing through the link would have put a pid into the target. The link has to be replaced by
  // a regular file and its target left untouched.
  EXPECT_EQ(qn_test::ReadFile(target), "precious\n");
  EXPECT_FALSE(fs::is_symlink(PidFile("quarnel")));
  EXPECT_EQ(qn_test::ReadFile(PidFile("quarnel")), std::to_string(getpid()) + "\n");
}

TEST_F(LockFile, LockFailsWhenTheFileCannotBeReplaced) {
  // A directory with something in it can be removed neither by unlink nor by rmdir, so the stale
  // entry stays and the new file cannot be made.
  fs::create_directories(PidFile("quarnel") / "inside");
  qn_test::LogCapture log;
  EXPECT_EQ(qn_lock("quarnel"), 1);
  EXPECT_TRUE(log.Contains("Failed to remove stale lock file!"));
  EXPECT_TRUE(log.Contains("Quarnel lock file creation failed!"));
}

TEST_F(LockFile, UnlockReportsAMissingFileInTheProgramsOwnWords) {
  qn_test::LogCapture log;
  EXPECT_EQ(qn_unlock("quarnel"), 1);
  EXPECT_TRUE(log.Contains("Removing lock file quarnel"));
  EXPECT_TRUE(log.Contains("quarnel lock file already deleted?"));

  qn_test::LogCapture helperLog;
  // This switches the wording for the whole process until TearDown switches it back: the
  // "Removing" line goes away and the other message no longer starts with the lock's own name.
  qn_set_lock_helper_messages(true);
  EXPECT_EQ(qn_unlock("quarnel_gd"), 1);
  EXPECT_FALSE(helperLog.Contains("Removing lock file"));
  EXPECT_TRUE(helperLog.Contains("Quarnel lock file already deleted?"));
}

TEST_F(LockFile, NullNamesAreRefused) {
  qn_test::LogCapture log;
  // For the check, 1 means held, so a null name can never look like a free lock.
  EXPECT_EQ(qn_check_lock(nullptr), 1);
  EXPECT_EQ(qn_lock(nullptr), 1);
  EXPECT_EQ(qn_unlock(nullptr), 1);
  EXPECT_TRUE(log.Contains("qn_check_lock received NULL parameter!"));
  EXPECT_TRUE(log.Contains("qn_lock received NULL parameter!"));
  EXPECT_TRUE(log.Contains("qn_unlock received NULL parameter!"));
}

TEST(LockFolder, DefaultsToVarRun) { EXPECT_EQ(qn_lock_folder(), "/var/run"); }

}  // namespace
