// What the programs the daemon starts inherit and how long they live: a
// helper program, the CPU limiter and the NAS logger command, each started
// while the daemon holds a socket and a file opened without close-on-exec
// (as miniupnpc opens its sockets), hold no descriptor but 0-2; and a helper
// started by a thread that then ends keeps running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/qn_constants.h"
#include "common/qn_log2_kvlogger.h"
#include "common/qn_process_limit_settings.h"
#include "common/qn_service_registry.h"
#include "common/qn_unique_fd.h"
#include "common/qn_utils.h"
#include "library/qn_helper_child_process.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kProbe = fs::path(QN_FAKES_DIR) / "fd_probe";

class LimitSettings : public QNService, public QNProcessLimitSettings {
 public:
  int thumbnail_proc_max_cpu() const override { return 50; }
  int metadata_proc_max_cpu() const override { return 50; }
};

struct StartCase {
  const char* what;
  // The name the probe is started under, in the folder of the helper
  // programs (which is also put first on PATH).
  const char* name;
  std::function<void(const fs::path& folder)> start;
};

class ChildDescriptors : public ::testing::TestWithParam<StartCase> {
 protected:
  // Descriptor numbers of every probe run, one list per run.
  std::vector<std::vector<int>> Runs() const {
    std::vector<std::vector<int>> runs;
    std::istringstream in(qn_test::ReadFile(record_));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string pid;
      words >> pid;
      runs.emplace_back();
      for (int fd; words >> fd;) runs.back().push_back(fd);
    }
    return runs;
  }

  qn_test::TempDir dir_;
  const std::string record_ = (dir_ / "record").string();
  const qn_test::ScopedEnvironmentVariable recordVariable_{"FD_PROBE_RECORD", record_};
  const qn_test::ScopedEnvironmentVariable helperFolder_{kQNHelperProcessesPathVariable, dir_.str()};
  const qn_test::ScopedEnvironmentVariable path_{"PATH", dir_.str() + ":" + std::getenv("PATH")};
};

TEST_P(ChildDescriptors, ChildHoldsNoDescriptorOfTheDaemonButTheStandardThree) {
  const StartCase& c = GetParam();
  fs::create_symlink(kProbe, dir_ / c.name);
  // Opened the way a library that knows nothing of close-on-exec opens them.
  const QNUniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(static_cast<bool>(socket));
  qn_test::WriteFile(dir_ / "open.txt", "held by the daemon");
  const QNUniqueFd file(::open((dir_ / "open.txt").c_str(), O_RDONLY));
  ASSERT_TRUE(static_cast<bool>(file));

  c.start(dir_.path());
  ASSERT_TRUE(qn_test::WaitFor([&] { return !Runs().empty(); })) << "the probe did not run";
  for (const auto& run : Runs()) {
    for (const int fd : run) {
      EXPECT_LE(fd, 2) << c.what << " inherited descriptor " << fd << " (socket " << socket.get() << ", file "
                       << file.get() << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ChildDescriptors,
    ::testing::Values(StartCase{"helper program", "quarnel_gd",
                                [](const fs::path& folder) {
                                  auto child = QNHelperChildProcess::Start(
                                      {(folder / "quarnel_gd").string(), "-l", "3"}, "ERROR: probe not started\n");
                                  ASSERT_NE(child, nullptr);
                                  EXPECT_EQ(child->Reap(), 0);
                                }},
                      StartCase{"CPU limiter", "cpulimit",
                                [](const fs::path&) {
                                  QNServiceRegistry::RegisterService(kQNPreferencesServiceName,
                                                                     std::make_shared<LimitSettings>());
                                  set_process_limit("quarnel_gd", getpid());
                                  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
                                }},
                      StartCase{"NAS logger command", "kvlogger", [](const fs::path&) { QNLog2Kvlogger logger; }}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST(HelperChildProcess, HelperStartedByAThreadThatEndsLivesOn) {
  std::shared_ptr<QNHelperChildProcess> child;
  std::thread starter([&child] { child = QNHelperChildProcess::Start({"/bin/sleep", "30"}, "not started\n"); });
  starter.join();
  ASSERT_NE(child, nullptr);
  // The thread that asked for it is gone; the helper is the daemon's.
  EXPECT_FALSE(child->WaitExit(300ms)) << "the helper ended with the thread that started it";
  EXPECT_TRUE(child->Signal(SIGKILL));
  EXPECT_EQ(child->Reap(), 0);
}

}  // namespace
