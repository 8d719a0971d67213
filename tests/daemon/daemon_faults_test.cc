// The daemon as a whole program under faults and refused input: a crash of
// the daemon, a full disk under the settings, and control-port commands whose
// arguments are refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "daemon_process_fixture.h"
#include "protocol/private_mount.h"
#include "support/child_process.h"
#include "support/wait_for.h"

namespace {

using namespace qn_daemon_test;

// The pids of the helpers' last starts, from the stand-in's record.
std::map<std::string, pid_t> HelperPids(const fs::path& starts) {
  std::map<std::string, pid_t> pids;
  const std::regex start("start (\\d+) \\S*/(quarnel_\\w+) ");
  const std::string text = qn_test::ReadFile(starts);
  for (std::sregex_iterator it(text.begin(), text.end(), start), end; it != end; ++it) {
    pids[(*it)[2]] = std::stoi((*it)[1]);
  }
  return pids;
}

// Running, and not a zombie waiting for a parent that is gone.
bool Alive(pid_t pid) {
  const std::string stat = qn_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto nameEnd = stat.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] != 'Z';
}

TEST_F(DaemonProcess, MediaInfoHelperEndsWhenTheDaemonIsKilled) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  std::map<std::string, pid_t> helpers;
  ASSERT_TRUE(qn_test::WaitFor([&] {
    helpers = HelperPids(dir / "helper-records" / "starts.log");
    return helpers.size() == 2;
  }));
  const pid_t mediaInfo = helpers["quarnel_mediainfo"];
  ASSERT_TRUE(Alive(mediaInfo));

  ASSERT_TRUE(daemon->Signal(SIGKILL));
  ASSERT_TRUE(daemon->Wait(10s).has_value());
  EXPECT_TRUE(qn_test::WaitFor([&] { return !Alive(mediaInfo); }, 10s)) << "orphaned helper " << mediaInfo;

  // quarnel_gd is ended by the next daemon through its lock file; here the
  // test ends the processes it caused.
  for (const auto& [name, pid] : helpers) {
    if (Alive(pid)) ::kill(pid, SIGKILL);
  }
}

// Fills the file system of a folder until a write fails for lack of space.
void FillDisk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(64 * 1024, 'x');
  ssize_t written;
  while ((written = ::write(fd, block.data(), block.size())) > 0) {
  }
  const int error = errno;
  ::close(fd);
  ASSERT_EQ(error, ENOSPC);
}

// The daemon's data folder on a small file system of its own.
class DaemonOnSmallDisk : public DaemonProcess {
 protected:
  void SetUp() override {
    const std::string why = qn_proto_test::EnterPrivateMountNamespace();
    if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why;
    data_ = std::make_unique<qn_proto_test::ScopedTmpfs>(dir / "data", 256 * 1024);
    ASSERT_TRUE(data_->mounted()) << data_->error();
    DaemonProcess::SetUp();
  }

  std::unique_ptr<qn_proto_test::ScopedTmpfs> data_;
};

TEST_F(DaemonOnSmallDisk, NameAndPortChangesThatCannotBeWrittenAreRefused) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const std::string name = Command(control_port, "get_name");
  const std::string port = Command(control_port, "get_port");
  const fs::path dataFile = dir / "data" / "quarnel.dat";
  const std::string stored = qn_test::ReadFile(dataFile);
  FillDisk(dir / "data" / "filler");

  EXPECT_EQ(Command(control_port, "set_name\nFull Disk"), "{\"value\":\"NO\",\"name\":\"\"}");
  EXPECT_EQ(Command(control_port, "set_port\n8080"), "{\"value\":\"NO\"}");
  EXPECT_EQ(Command(control_port, "get_name"), name) << "the old name stays";
  EXPECT_EQ(Command(control_port, "get_port"), port) << "the old port stays";
  EXPECT_EQ(qn_test::ReadFile(dataFile), stored);

  fs::remove(dir / "data" / "filler");
  EXPECT_EQ(Command(control_port, "set_name\nFull Disk"), "{\"value\":\"YES\",\"name\":\"Full Disk\"}");
  EXPECT_EQ(Command(control_port, "set_port\n8080"), "{\"value\":\"YES\"}");
  const std::string written = qn_test::ReadFile(dataFile);
  EXPECT_NE(written.find("TolvaneName=Full Disk\n"), std::string::npos) << written;
  EXPECT_NE(written.find("PortNumber=8080\n"), std::string::npos) << written;
}

// A log-in that cannot happen leaves the current user logged in and the
// services running: nothing is sent to the cloud and nothing restarts.
TEST_F(DaemonProcess, RefusedLoginKeepsTheCurrentUser) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const std::string cloudBefore = qn_test::ReadFile(dir / "cws.log");
  for (const std::string request : {"login\n\npw", "login\n..\npw", "login\na/b\npw", "register\n\npw"}) {
    EXPECT_EQ(Command(control_port, request), "{\"value\":\"NO\",\"user\":\"\",\"password\":\"\"}") << request;
  }
  EXPECT_EQ(Command(control_port, "login_status"),
            "{\"value\":\"YES\",\"user\":\"demo@example.org\",\"password\":\"\"}");
  EXPECT_EQ(qn_test::ReadFile(dir / "cws.log"), cloudBefore) << "no /logout, no /login";
  EXPECT_EQ(Log().find("restarting daemon and services"), std::string::npos);
  EXPECT_NE(Command(control_port, "get_status").find("Online"), std::string::npos);
}

TEST_F(DaemonProcess, ServerNameMustBeUtf8OfAtMost255Bytes) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  std::string euros;
  for (int i = 0; i < 85; ++i) euros += "\xe2\x82\xac";  // 255 bytes
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Living room", true},   {"B\xc3\xbcro \xe2\x98\x83", true}, {std::string(255, 'a'), true},
      {euros, true},           {std::string(256, 'a'), false},     {euros + "a", false},
      {"caf\xc3", false},       // cut-off sequence
      {"\xff\xfe", false},      // bytes that never occur
      {"\xc0\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},  // surrogate
      {"ok\x80then", false},    // stray continuation byte
  };
  for (const Case& c : cases) {
    const std::string before = Command(control_port, "get_name");
    const std::string reply = Command(control_port, "set_name\n" + c.name);
    if (c.accepted) {
      EXPECT_EQ(reply, "{\"value\":\"YES\",\"name\":\"" + c.name + "\"}") << c.name;
    } else {
      EXPECT_EQ(reply, "{\"value\":\"NO\",\"name\":\"\"}") << c.name;
      EXPECT_EQ(Command(control_port, "get_name"), before) << c.name;
    }
  }
}

}  // namespace
