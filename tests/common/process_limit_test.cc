// The CPU limiter start against a recording stub "cpulimit" in a temporary
// helper folder: the arguments it gets, the limits that start nothing, the
// clean signal state it starts with, and that no zombie is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/qn_constants.h"
#include "common/qn_process_limit_settings.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/working_directory.h"

namespace fs = std::filesystem;

namespace {

// The QNService base lets the registry hold it under the preferences name, and the
// QNProcessLimitSettings base supplies the two limits that set_process_limit reads.
class FakeLimitSettings : public QNService, public QNProcessLimitSettings {
 public:
  FakeLimitSettings(int thumbnail, int metadata) : thumbnail_(thumbnail), metadata_(metadata) {}
  int thumbnail_proc_max_cpu() const override { return thumbnail_; }
  int metadata_proc_max_cpu() const override { return metadata_; }

 private:
  int thumbnail_;
  int metadata_;
};

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has ended, so only
// -1 with ECHILD proves there is neither. A zombie found here is reaped by the call, so a second
// call may be true where the first was false.
bool HasNoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class ProcessLimit : public testing::Test {
 protected:
  // The registry outlives each test, and the NoSettings case relies on finding no preferences
  // service in it.
  void TearDown() override { QNServiceRegistry::RemoveService(kQNPreferencesServiceName); }

  // Registering again under the same name replaces the earlier service, so a test can change the
  // limits halfway through.
  void UseSettings(int thumbnail, int metadata) {
    QNServiceRegistry::RegisterService(kQNPreferencesServiceName,
                                       std::make_shared<FakeLimitSettings>(thumbnail, metadata));
  }
  // A stub that appends its program path, arguments and signal state as one
  // line to <folder>/calls.
  void WriteStub(const fs::path& folder) const {
    const fs::path stub = folder / "cpulimit";
    // $0 is the path the stub was executed by, so the record shows whether a folder was put before
    // the name. tr squeezes the tabs and newlines of the status lines into single blanks, which
    // keeps a record on one line and gives the "SigBlk: 0000..." spelling searched for below.
    qn_test::WriteFile(stub,
                       "#!/bin/sh\n"
                       "state=$(grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -s '\\t\\n' '  ')\n"
                       "echo \"$0 $* | $state\" >> \"$(dirname \"$0\")/calls\"\n");
    // Without the execute bit the exec would fail and no record would appear.
    fs::permissions(stub, fs::perms(0755));
  }
  std::vector<std::string> Calls(const fs::path& folder) const {
    std::vector<std::string> lines;
    std::istringstream in(qn_test::ReadFile(folder / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The limiter is no child of the test, so waitpid cannot wait for it; its record file is polled
  // instead. More lines than count also satisfy this, so a test that needs an exact number checks
  // the size itself.
  bool WaitForCalls(const fs::path& folder, std::size_t count) const {
    return qn_test::WaitFor([&] { return Calls(folder).size() >= count; });
  }

  // Must stay declared before helper_path_: members are initialised in this order, and the
  // variable takes its value from the folder's path.
  qn_test::TempDir dir_;
  const qn_test::ScopedEnvironmentVariable helper_path_{kQNHelperProcessesPathVariable, dir_.str()};
};

TEST_F(ProcessLimit, StartsTheStubWithPidAndLimitAndLeavesNoZombie) {
  WriteStub(dir_.path());
  UseSettings(50, 75);
  set_process_limit("quarnel_gd", 1234);
  EXPECT_TRUE(HasNoChildren()) << "the intermediate child is reaped before the call returns";
  set_process_limit("quarnel_mediainfo", 4321);
  EXPECT_TRUE(HasNoChildren());
  ASSERT_TRUE(WaitForCalls(dir_.path(), 2));
  std::vector<std::string> args;
  // Drops the signal state after the bar, which has a test of its own.
  for (const auto& line : Calls(dir_.path())) args.push_back(line.substr(0, line.find(" |")));
  // The two stubs run independently and may write in either order; sorting puts pid 1234 before
  // 4321.
  std::sort(args.begin(), args.end());
  const std::string program = (dir_ / "cpulimit").string();
  EXPECT_EQ(args, (std::vector<std::string>{program + " -p 1234 -l 50", program + " -p 4321 -l 75"}));
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(ProcessLimit, ZeroAndHundredStartNothing) {
  WriteStub(dir_.path());
  qn_test::LogCapture log;
  // The thumbnail limit of 0 applies to quarnel_gd and the metadata limit of 100 to
  // quarnel_mediainfo, so each call below meets one of the two disabled values.
  UseSettings(0, 100);
  set_process_limit("quarnel_gd", 1234);
  set_process_limit("quarnel_mediainfo", 1234);
  EXPECT_TRUE(log.Contains("set_process_limit: process limit is disabled. Value is 0"));
  EXPECT_TRUE(log.Contains("set_process_limit: process limit is disabled. Value is 100"));
  // A start with a real limit comes after them: had either started the stub,
  // its line would be there too (each start returns only after the exec).
  UseSettings(30, 100);
  set_process_limit("quarnel_gd", 99);
  ASSERT_TRUE(WaitForCalls(dir_.path(), 1));
  const auto calls = Calls(dir_.path());
  // WaitForCalls accepts one line or more, so the exact count is what shows that the two disabled
  // starts wrote nothing.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(" -p 99 -l 30 |"), std::string::npos) << calls[0];
  EXPECT_TRUE(HasNoChildren());
}

TEST_F(ProcessLimit, LimiterStartsWithNoBlockedOrIgnoredSignals) {
  WriteStub(dir_.path());
  UseSettings(50, 50);
  // As the daemon does: shutdown signals blocked for sigwait, SIGPIPE ignored.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  // A forked child inherits the signal mask, and exec keeps both the mask and ignored signals, so
  // the stub would report these settings if they were not reset on the way.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);

  set_process_limit("quarnel_gd", 1234);

  // Both settings are put back before the first assertion that can leave the test early, so later
  // tests do not run with them.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(WaitForCalls(dir_.path(), 1));
  const std::string line = Calls(dir_.path())[0];
  // The kernel prints a mask as 16 hex digits with signal n at bit n-1. SIGINT (2) and SIGTERM
  // (15) left blocked would read 0000000000004002, and an ignored SIGPIPE (13) 0000000000001000.
  EXPECT_NE(line.find("SigBlk: 0000000000000000"), std::string::npos) << line;
  EXPECT_NE(line.find("SigIgn: 0000000000000000"), std::string::npos) << line;
}

TEST_F(ProcessLimit, BareNameIsTakenFromTheWorkingDirectory) {
  // Undoes what the fixture set, so there is no helper folder to put before the program name.
  unsetenv(kQNHelperProcessesPathVariable);
  WriteStub(dir_.path());
  UseSettings(40, 40);
  {
    // Only the start needs this folder: the new process inherits it, while the checks below use
    // the full path.
    const qn_test::ScopedWorkingDirectory inside(dir_.path());
    set_process_limit("quarnel_mediainfo", 77);
  }
  ASSERT_TRUE(WaitForCalls(dir_.path(), 1));
  // $0 has no folder part here; dirname then gives ".", so the stub still writes its record into
  // the folder it was started in.
  EXPECT_EQ(Calls(dir_.path())[0].substr(0, Calls(dir_.path())[0].find(" |")), "cpulimit -p 77 -l 40");
}

TEST_F(ProcessLimit, MissingLimiterIsLoggedByTheDaemonNotFatal) {
  // No stub is written in this test, so the helper folder is empty and the exec has nothing to
  // run.
  UseSettings(50, 50);
  qn_test::LogCapture log;
  set_process_limit("quarnel_gd", 1234);
  EXPECT_TRUE(log.Contains("set_process_limit - cpulimit Execl() failed!")) << log.Text();
  EXPECT_TRUE(log.Contains("set_process_limit run path " + (dir_ / "cpulimit").string()));
  EXPECT_TRUE(HasNoChildren());
}

// One way for set_process_limit to refuse a call. settingsOfAnotherKind counts only when
// registerSettings is true.
struct Refusal {
  const char* name;
  bool registerSettings;
  bool settingsOfAnotherKind;
  const char* process;
  const char* error;
};

// ProcessLimit already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ProcessLimitRefusal : public ProcessLimit, public testing::WithParamInterface<Refusal> {};

TEST_P(ProcessLimitRefusal, LogsOneErrorAndStartsNothing) {
  WriteStub(dir_.path());
  if (GetParam().registerSettings) {
    if (GetParam().settingsOfAnotherKind) {
      // The name is found but the object has no QNProcessLimitSettings side, which must end in the
      // same error as no service at all.
      QNServiceRegistry::RegisterService(kQNPreferencesServiceName, std::make_shared<QNService>());
    } else {
      UseSettings(50, 50);
    }
  }
  // Capturing starts after the registration, so the single line counted below comes from
  // set_process_limit.
  qn_test::LogCapture log;
  set_process_limit(GetParam().process, 1234);
  EXPECT_TRUE(log.Contains(GetParam().error)) << log.Text();
  EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_TRUE(HasNoChildren()) << "nothing was forked";
}

// UnknownProgram registers usable settings, so only the name can be at fault. "quarnel" is the
// beginning of both accepted names, which shows that a mere prefix is not enough.
INSTANTIATE_TEST_SUITE_P(Errors, ProcessLimitRefusal,
                         testing::Values(Refusal{"NoSettings", false, false, "quarnel_gd",
                                                 "set_process_limit: could not get Preferences service"},
                                         Refusal{"WrongService", true, true, "quarnel_gd",
                                                 "set_process_limit: could not get Preferences service"},
                                         Refusal{"UnknownProgram", true, false, "quarnel",
                                                 "set_process_limit: invalid process name quarnel"}),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
