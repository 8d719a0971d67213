// The real helper programs under a real daemon that dies by SIGKILL: both
// helpers end with it at once, whichever thread started them, and a daemon
// started again makes thumbnails right away (no helper of the dead daemon
// holds the lock or the socket).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_process_fixture.h"
#include "helpers/picture_fixtures.h"
#include "library_query.h"

namespace {

using namespace qn_daemon_test;

struct Process {
  pid_t pid;
  std::string name;
};

// The name and parent of a process from its stat line, when it runs (a
// zombie has ended).
struct ProcessStat {
  std::string name;
  char state = 0;
  pid_t parent = 0;
};
std::optional<ProcessStat> StatOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
  ProcessStat stat;
  stat.name = line.substr(open + 1, close - open - 1);
  stat.state = line[close + 2];
  stat.parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
  return stat;
}

bool Running(const Process& process) {
  const auto stat = StatOf(process.pid);
  return stat && stat->state != 'Z' && stat->name == process.name;
}

// The helper programs the daemon runs now.
std::vector<Process> HelpersOf(pid_t daemon) {
  std::vector<Process> helpers;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = StatOf(static_cast<pid_t>(std::stol(name)));
    // The kernel keeps the first 15 bytes of a program's name.
    if (stat && stat->parent == daemon && stat->state != 'Z' &&
        (stat->name == "quarnel_gd" || stat->name == std::string("quarnel_mediainfo").substr(0, 15))) {
      helpers.push_back({static_cast<pid_t>(std::stol(name)), stat->name});
    }
  }
  return helpers;
}

class HelperLifetime : public DaemonProcess {
 protected:
  void SetUp() override {
    DaemonProcess::SetUp();
    if (HasFatalFailure()) return;
    for (const char* helper : {"quarnel_gd", "quarnel_mediainfo"}) {
      fs::remove(dir / "helpers" / helper);
      fs::create_symlink(fs::path(QN_BIN_DIR) / helper, dir / "helpers" / helper);
    }
  }
  void TearDown() override {
    // Helpers that outlived their daemon are not left to the next test.
    for (const auto& helper : seen_) {
      if (Running(helper)) ::kill(helper.pid, SIGKILL);
    }
  }

  void AddPicture(const std::string& name) {
    auto picture = qn_helpers_test::QuadrantPicture(64, 48);
    qn_test::WriteFile(dir / "library" / name, qn_helpers_test::EncodePng(picture.get()));
  }
  bool ThumbnailsMade(const std::string& name) {
    return Query(Library(), "SELECT smallThumbGenerated || bigThumbGenerated FROM t_resources WHERE path = " +
                                Quoted((dir / "library" / name).string())) == "11";
  }

  std::vector<Process> seen_;
};

TEST_F(HelperLifetime, HelpersEndWithAKilledDaemonAndARestartMakesThumbnailsAtOnce) {
  AddPicture("before.png");
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  ASSERT_TRUE(qn_test::WaitFor([&] { return ThumbnailsMade("before.png"); }, 10s)) << Log();
  ASSERT_TRUE(qn_test::WaitFor([&] { return HelpersOf(daemon->pid()).size() == 2; }, 10s)) << Log();
  seen_ = HelpersOf(daemon->pid());

  ASSERT_TRUE(daemon->Signal(SIGKILL));
  ASSERT_TRUE(daemon->Wait(5s).has_value());
  for (const auto& helper : seen_) {
    EXPECT_TRUE(qn_test::WaitFor([&] { return !Running(helper); }, 2s))
        << helper.name << " (pid " << helper.pid << ") outlived its daemon";
  }

  auto again = StartDaemon("quarnel-2.out");
  ASSERT_TRUE(WaitForStatus("Online")) << qn_test::ReadFile(dir / "quarnel-2.out");
  AddPicture("after.png");
  EXPECT_TRUE(qn_test::WaitFor([&] { return ThumbnailsMade("after.png"); }, 10s))
      << qn_test::ReadFile(dir / "quarnel-2.out");
  for (const auto& helper : HelpersOf(again->pid())) seen_.push_back(helper);
}

}  // namespace
