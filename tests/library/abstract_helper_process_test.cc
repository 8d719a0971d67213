// The helper supervisor against real child processes: the fake helper program
// under the names of the real ones, started, killed, stopped and talked to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qn_lock.h"
#include "common/qn_spawn.h"
#include "library/fake_helper_folder.h"
#include "library/qn_gd_client.h"
#include "library/qn_mediainfo_client.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "support/working_directory.h"

namespace {

using qn_test::FakeHelperFolder;
using qn_test::ProcessExists;
using qn_test::WaitFor;
using std::chrono::milliseconds;

// Drives the helper supervisor through the life of real child processes. The fixture installs a
// fake program under a real helper's name; a client starts it, watches it and restarts or stops
// it, while the fake leaves records of its starts and requests in the test folder. Children and
// supervisor threads run on their own, so the tests poll for a record, a log line or a process
// state before they go on. The lock tests at the end use the same tools but set up another helper
// and a lock folder.
class HelperSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_.Install("quarnel_mediainfo"); }

  std::shared_ptr<QNMediaInfoClient> MakeClient(QNHelperProcessTiming timing = FakeHelperFolder::FastTiming()) {
    return std::make_shared<QNMediaInfoClient>(3, folder_.logs(), folder_.helpers(), timing);
  }

  // Asks for at least this many starts, not exactly: a helper that keeps being restarted may have
  // added another between two polls.
  bool WaitForStarts(size_t count) {
    return WaitFor([&] { return folder_.Starts().size() >= count; });
  }

  // StartProcess gives a pid at once, which says nothing about how far the child has got. Tests
  // wait for this before they signal or stop a helper, so that the signal meets a running program
  // and not one still setting itself up.
  bool WaitListening(pid_t pid) {
    return WaitFor([&] { return folder_.Listening(pid); });
  }

  // Declared first: lives longer than every supervisor and its threads.
  qn_test::LogCapture log_{3};
  FakeHelperFolder folder_;
};

struct LogFolderCase {
  const char* name;
  bool logFolderExists;
};

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class HelperCommandLineTest : public HelperSupervisorTest, public ::testing::WithParamInterface<LogFolderCase> {};

TEST_P(HelperCommandLineTest, RunsFromTheHelperFolderWithLevelAndExistingLogFolder) {
  // The missing folder is never created, and the helper must then be started without the "-o"
  // option rather than with a path it can't use.
  const auto logFolder = GetParam().logFolderExists ? folder_.logs() : folder_.root() / "missing";
  auto client = std::make_shared<QNMediaInfoClient>(2, logFolder, folder_.helpers(), FakeHelperFolder::FastTiming());
  ASSERT_TRUE(client->StartProcess());
  ASSERT_TRUE(WaitForStarts(1));

  const auto start = folder_.Starts().front();
  EXPECT_EQ(start.pid, client->pid());
  EXPECT_TRUE(client->IsProcessReady());
  std::vector<std::string> expected{(folder_.helpers() / "quarnel_mediainfo").string(), "-l", "2"};
  if (GetParam().logFolderExists) {
    expected.push_back("-o");
    expected.push_back(logFolder.string());
  }
  EXPECT_EQ(start.argv, expected);
  EXPECT_TRUE(log_.Contains("Process [quarnel_mediainfo] [" + logFolder.string() + "] [" +
                            (folder_.helpers() / "quarnel_mediainfo").string() + "] Started"));
  client->StopProcess();
}

INSTANTIATE_TEST_SUITE_P(LogFolders, HelperCommandLineTest,
                         ::testing::Values(LogFolderCase{"Existing", true}, LogFolderCase{"Missing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperSupervisorTest, MissingProgramIsNotStarted) {
  // The fixture installs only quarnel_mediainfo, so this client looks for a program that isn't
  // there. The failed start leaves the client as it was built, with pid -1 and state kCreated, and
  // stopping it afterwards only logs a line.
  auto client = std::make_shared<QNGDClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  EXPECT_FALSE(client->StartProcess());
  EXPECT_EQ(client->pid(), -1);
  EXPECT_EQ(client->state(), QNAbstractHelperProcess::kCreated);
  EXPECT_TRUE(log_.Contains("Helper Process - quarnel_gd process not found!"));
  client->StopProcess();
  EXPECT_TRUE(log_.Contains("Helper Process - quarnel_gd process not started!"));
}

TEST_F(HelperSupervisorTest, ProgramOthersMayWriteIsRefused) {
  const auto program = folder_.helpers() / "quarnel_gd";
  // A real copy, because changing the permissions through a link would change the fake program
  // that the other tests share.
  std::filesystem::copy_file(FakeHelperFolder::FakeProgram(), program);
  std::filesystem::permissions(program, std::filesystem::perms::all);
  auto client = std::make_shared<QNGDClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  EXPECT_FALSE(client->StartProcess());
  // An empty list of starts shows that the check comes before the program runs, not after.
  EXPECT_TRUE(folder_.Starts().empty());
}

// The folder must be resolved when the client is built. By the time StartProcess runs, the scope
// has restored the old working directory, and "helpers" taken from there would name another place.
TEST_F(HelperSupervisorTest, RelativeHelperFolderIsMadeAbsolute) {
  std::shared_ptr<QNMediaInfoClient> client;
  {
    const qn_test::ScopedWorkingDirectory inside(folder_.root());
    client = std::make_shared<QNMediaInfoClient>(3, folder_.logs(), "helpers", FakeHelperFolder::FastTiming());
  }
  ASSERT_TRUE(client->StartProcess());
  ASSERT_TRUE(WaitForStarts(1));
  EXPECT_EQ(folder_.Starts().front().argv.front(), (folder_.helpers() / "quarnel_mediainfo").string());
  client->StopProcess();
}

TEST_F(HelperSupervisorTest, KilledHelperIsStartedAgainAndReaped) {
  auto client = MakeClient();
  ASSERT_TRUE(client->StartProcess());
  const pid_t first = client->pid();
  ASSERT_TRUE(WaitListening(first));
  ASSERT_EQ(kill(first, SIGKILL), 0);

  // Both conditions are needed: right after the kill the client may still report the old pid, and
  // a new pid alone doesn't mean that the new helper is ready.
  ASSERT_TRUE(WaitFor([&] { return client->pid() != first && client->IsProcessReady(); }));
  ASSERT_TRUE(WaitForStarts(2));
  EXPECT_EQ(folder_.Starts()[1].pid, client->pid());
  // A dead child that nobody has waited for keeps its process entry, so this holds only after the
  // supervisor has reaped it.
  EXPECT_TRUE(WaitFor([&] { return !ProcessExists(first); })) << "the killed helper is left a zombie";
  EXPECT_TRUE(log_.Contains("Helper Process - quarnel_mediainfo: Process Monitor finished with: 0"));

  // A new pid is not enough: the restarted helper must also answer a request through the same
  // client object.
  const auto file = folder_.MediaFile("song.mp3");
  EXPECT_NE(client->ExecuteCommand(file.string()), nullptr);
  client->StopProcess();
}

TEST_F(HelperSupervisorTest, HelperEndingAtOnceIsRestartedWithGrowingPauses) {
  FakeHelperFolder::SetMode("crash");
  auto client = MakeClient();
  ASSERT_TRUE(client->StartProcess());
  // Four starts are the first one and three restarts, which is enough for the third quick end to
  // be noticed and its longer pause to be logged.
  ASSERT_TRUE(WaitForStarts(4));
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("ended at once 3 times; restarting in 100 ms"); }));
  client->StopProcess();
  EXPECT_EQ(client->state(), QNAbstractHelperProcess::kStopped);
  // The stop falls somewhere in the cycle of ends and pauses, so every start recorded so far is
  // checked, not just the client's last pid.
  for (const auto& start : folder_.Starts()) {
    EXPECT_TRUE(WaitFor([&] { return !ProcessExists(start.pid); })) << start.pid;
  }
}

// The daemon blocks its shutdown signals in every thread; a helper must not
// inherit that mask, or each stop would wait for SIGKILL.
TEST_F(HelperSupervisorTest, StopEndsHelperWithSigtermDespiteBlockedSignals) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGQUIT);
  sigset_t previous;
  // A blocked mask passes to new threads and, through fork and exec, to new programs. Blocking the
  // signals before StartProcess therefore gives the supervisor the same starting point as in the
  // daemon.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  auto timing = FakeHelperFolder::FastTiming();
  // The grace is far longer than an orderly exit takes, so a helper that SIGTERM doesn't reach
  // shows up as a SIGKILL line in the log and not as a passing test.
  timing.stopGrace = milliseconds(10000);
  auto client = MakeClient(timing);
  ASSERT_TRUE(client->StartProcess());
  const pid_t pid = client->pid();
  ASSERT_TRUE(WaitListening(pid));
  client->StopProcess();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  EXPECT_TRUE(log_.Contains("Sending SIGTERM to " + std::to_string(pid)));
  EXPECT_TRUE(log_.Contains("Process " + std::to_string(pid) + " ended"));
  EXPECT_FALSE(log_.Contains("Sending SIGKILL"));
  EXPECT_TRUE(log_.Contains("Helper Process - Process quarnel_mediainfo Stoped."));
  EXPECT_EQ(client->state(), QNAbstractHelperProcess::kStopped);
  // Checked without waiting: StopProcess returns only once the child is gone and reaped.
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_EQ(folder_.Starts().size(), 1U) << "a helper stopped on request is not restarted";
  EXPECT_EQ(client->ExecuteCommand(folder_.MediaFile("a.mp3").string()), nullptr);
  EXPECT_TRUE(folder_.Requests().empty()) << "no request goes to a stopped helper";
}

TEST_F(HelperSupervisorTest, HelperIgnoringSigtermIsKilledAfterTheGrace) {
  FakeHelperFolder::SetMode("ignore_sigterm");
  auto timing = FakeHelperFolder::FastTiming();
  // A short grace keeps the test quick, since this helper lets the whole of it pass before SIGKILL
  // ends it.
  timing.stopGrace = milliseconds(200);
  auto client = MakeClient(timing);
  ASSERT_TRUE(client->StartProcess());
  const pid_t pid = client->pid();
  ASSERT_TRUE(WaitListening(pid));
  client->StopProcess();
  EXPECT_TRUE(log_.Contains("Sending SIGKILL to " + std::to_string(pid)));
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_EQ(folder_.Starts().size(), 1U);
}

// A forced stop skips SIGTERM and its grace. The client can be started again afterwards, but that
// helper is no longer looked after: when it is killed, the number of starts stays at 2, unlike in
// the test of a killed helper above.
TEST_F(HelperSupervisorTest, ForceStopKillsAtOnceAndLaterStartIsNotRestarted) {
  auto client = MakeClient();
  ASSERT_TRUE(client->StartProcess());
  const pid_t first = client->pid();
  ASSERT_TRUE(WaitListening(first));
  client->ForceStopProcess();
  EXPECT_TRUE(log_.Contains("Helper Process - Forcing process quarnel_mediainfo to stop."));
  EXPECT_TRUE(log_.Contains("Sending SIGKILL to " + std::to_string(first)));
  EXPECT_FALSE(ProcessExists(first));
  EXPECT_EQ(client->state(), QNAbstractHelperProcess::kStopped);

  ASSERT_TRUE(client->StartProcess());
  const pid_t second = client->pid();
  EXPECT_TRUE(client->IsProcessReady());
  ASSERT_TRUE(WaitListening(second));
  ASSERT_EQ(kill(second, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return !ProcessExists(second); }));
  EXPECT_EQ(folder_.Starts().size(), 2U);
  client->StopProcess();
}

TEST_F(HelperSupervisorTest, HelperHoldsNoneOfTheDaemonsDescriptors) {
  const auto secret = folder_.root() / "library.db";
  qn_test::WriteFile(secret, "rows");
  // Opened the way a careless library would: without close-on-exec.
  const int fd = open(secret.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto client = MakeClient();
  ASSERT_TRUE(client->StartProcess());
  // The start record is written by the new program itself. Looking earlier could find the child
  // between fork and exec, when it still has copies of the parent's descriptors.
  ASSERT_TRUE(WaitForStarts(1));

  const auto fds = std::filesystem::path("/proc") / std::to_string(client->pid()) / "fd";
  std::error_code error;
  // Each entry in this folder is a link to what the descriptor has open, so comparing link targets
  // finds the file under whatever number it has.
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), error), secret) << entry.path();
  }
  // If the folder can't be opened the loop has no turns and nothing is compared; this check keeps
  // that from counting as a pass.
  EXPECT_FALSE(error) << error.message();
  close(fd);
  client->StopProcess();
}

TEST_F(HelperSupervisorTest, DestroyingARunningSupervisorStopsItsHelper) {
  auto client = MakeClient();
  ASSERT_TRUE(client->StartProcess());
  const pid_t pid = client->pid();
  ASSERT_TRUE(WaitListening(pid));
  // This drops the last owner, so it works only while the supervisor's own threads hold no shared
  // pointer to the client. The destructor must also wait for the helper's end, as the next line
  // checks at once.
  client.reset();
  EXPECT_FALSE(ProcessExists(pid));
}

// Exit status 2: another instance holds the helper's lock. Only the holder
// named in the lock file gets SIGINT, and only when it runs this program.
class HelperLockClashTest : public HelperSupervisorTest {
 protected:
  // Replaces the base set-up, so only quarnel_gd is installed here. The lock folder is set twice,
  // for the supervisor's code in this process and through the environment for the fake helpers,
  // and both must happen before the first process is started.
  void SetUp() override {
    folder_.Install("quarnel_gd");
    qn_set_lock_folder(folder_.locks().string());
    setenv("FAKE_HELPER_LOCK_FOLDER", folder_.locks().c_str(), 1);
  }
  // Each process is waited for after the kill, so none is left as a zombie for later tests.
  // SIGKILL is used because it can't be ignored.
  void TearDown() override {
    for (pid_t pid : spawned_) {
      kill(pid, SIGKILL);
      qn_wait_child(pid);
    }
  }

  pid_t Spawn(const std::vector<std::string>& argv) {
    const pid_t pid = qn_spawn(argv, false);
    // A failed spawn gives -1, and kill(-1, ...) reaches every process the
    // test may signal: only real children are kept for the tear-down.
    if (pid > 0) spawned_.push_back(pid);
    return pid;
  }

  std::filesystem::path LockFile() const { return folder_.locks() / "quarnel_gd.pid"; }

  std::vector<pid_t> spawned_;
};

TEST_F(HelperLockClashTest, StrayInstanceGetsSigintAndTheHelperStarts) {
  // Something else whose command line names the helper, which pgrep -f
  // would have hit.
  std::filesystem::create_symlink(FakeHelperFolder::FakeProgram(), folder_.helpers() / "bystander");
  const pid_t bystander = Spawn({(folder_.helpers() / "bystander").string(), "-l", "0", "quarnel_gd"});
  const pid_t stray = Spawn({(folder_.helpers() / "quarnel_gd").string(), "-l", "0"});
  ASSERT_GT(bystander, 0);
  ASSERT_GT(stray, 0);
  // The stray must hold the lock before the client starts its own helper, or that helper could
  // take the lock first and no clash would happen.
  ASSERT_TRUE(WaitFor([&] { return qn_test::ReadFile(LockFile()) == std::to_string(stray) + "\n"; }));

  auto client = std::make_shared<QNGDClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  ASSERT_TRUE(client->StartProcess());

  ASSERT_TRUE(
      WaitFor([&] { return log_.Contains("Helper Process - sending KILL -INT to pid " + std::to_string(stray)); }));
  // The stray is this test's own child, so the test has to reap it. Exit status 0 shows that it
  // ended in order on SIGINT and was not killed by the signal.
  const int strayStatus = qn_wait_child(stray);
  EXPECT_TRUE(WIFEXITED(strayStatus) && WEXITSTATUS(strayStatus) == 0) << strayStatus;
  // Once reaped, the pid may be given to another process, so it must leave the list before the
  // tear-down kills what is on it.
  spawned_.erase(std::find(spawned_.begin(), spawned_.end(), stray));
  EXPECT_TRUE(log_.Contains("Helper Process - quarnel_gd: Process Monitor finished with: 2"));

  // The helper that met the clash ended with status 2; a later one must get the lock. Waiting for
  // its pid in the file ensures that the request below goes to a helper that has come through.
  ASSERT_TRUE(WaitFor([&] { return qn_test::ReadFile(LockFile()) == std::to_string(client->pid()) + "\n"; }));
  QNGDClient::Request request;
  request.path = folder_.MediaFile("a.jpg").string();
  std::shared_ptr<unsigned char> image;
  unsigned size = 0;
  EXPECT_TRUE(client->ExecuteCommand(request, image, size));
  // Signal 0 delivers nothing and only asks whether the pid can be signalled.
  EXPECT_EQ(kill(bystander, 0), 0);
  client->StopProcess();
}

// The helper reports a clash although the lock file names nobody. There is no one to signal, so
// the supervisor logs that and keeps restarting, as three starts show.
TEST_F(HelperLockClashTest, ExitWithoutALockHolderOnlyRestarts) {
  FakeHelperFolder::SetMode("exit2");
  auto client = std::make_shared<QNGDClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  ASSERT_TRUE(client->StartProcess());
  ASSERT_TRUE(WaitFor([&] { return folder_.Starts().size() >= 3; }));
  EXPECT_TRUE(log_.Contains("Helper Process - no pid in lock file " + LockFile().string()));
  client->StopProcess();
}

TEST_F(HelperLockClashTest, LockHolderRunningAnotherProgramIsLeftAlone) {
  // A process named like the helper (so the lock counts as held) that runs
  // another program.
  const auto impostor = folder_.root() / "other" / "quarnel_gd";
  std::filesystem::create_directories(impostor.parent_path());
  // The link gives the process the helper's name while the program that really runs is sleep, so a
  // check by name alone would take it for a stray helper.
  std::filesystem::create_symlink("/bin/sleep", impostor);
  const pid_t holder = Spawn({impostor.string(), "60"});
  ASSERT_GT(holder, 0);
  // sleep knows nothing of lock files, so the test writes the pid itself, in the form the helpers
  // use: the number and a newline.
  qn_test::WriteFile(LockFile(), std::to_string(holder) + "\n");

  auto client = std::make_shared<QNGDClient>(3, folder_.logs(), folder_.helpers(), FakeHelperFolder::FastTiming());
  ASSERT_TRUE(client->StartProcess());
  // Waiting for the refusal first gives the next check its meaning: the supervisor has looked at
  // the holder and decided, so a missing SIGINT line is not just an early look.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("of the lock file is not"); }));
  EXPECT_FALSE(log_.Contains("sending KILL -INT"));
  client->StopProcess();
  EXPECT_EQ(kill(holder, 0), 0);
}

}  // namespace
