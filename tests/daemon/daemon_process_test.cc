// The daemon as a whole program: its command line, the control port, the
// cloud stand-in, restarts and the shutdown by signal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kQuarnel = QN_BIN_DIR "/quarnel";
const std::string kCwsFake = QN_SOURCE_DIR "/tests/fakes/cws_fake.py";
const std::string kToken = "4b9d2f0c-6a1e-4c3b-9f7d-2e5a8c1b0d34";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One TCP connection to the control port: sends the bytes, reads to the end.
std::string Ask(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, size_t(got));
  }
  close(fd);
  return reply;
}

std::string Command(int port, const std::string& request) { return Ask(port, request + '\0'); }

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"users", "data", "model", "locks", "sockets", "helpers", "volume", "library", "certs"}) {
      fs::create_directories(dir / folder);
    }
    qn_test::WriteFile(dir / "library" / "a.txt", "hello");
    ASSERT_EQ(qn_test::RunProgram({QN_SOURCE_DIR "/scripts/make-model-db", (dir / "model").string()},
                                  dir.path())
                  .status,
              0);
    control_port = FreePort();
    // The stand-in helper programs answer every request.
    for (const char* helper : {"quarnel_gd", "quarnel_mediainfo"}) {
      fs::create_symlink(QN_FAKES_DIR "/fake_helper", dir / "helpers" / helper);
    }
    cws = std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", kCwsFake, "--token", kToken, "--port-file",
                                 (dir / "cws.port").string(), "--log", (dir / "cws.log").string(), "--ip",
                                 "127.0.0.1", "--quiet"},
        qn_test::ChildProcess::Options{dir.path(), {}, dir / "cws.out"});
    ASSERT_TRUE(qn_test::WaitFor([&] { return !qn_test::ReadFile(dir / "cws.port").empty(); }));
    cws_port = std::stoi(qn_test::ReadFile(dir / "cws.port"));
    WriteConfiguration("demo@example.org", "demo-password");
  }

  void WriteConfiguration(const std::string& email, const std::string& password) {
    const std::string d = dir.str();
    qn_test::WriteFile(dir / "quarnel.conf",
                       "CwsURL=http://127.0.0.1:" + std::to_string(cws_port) + "\nCwsClientToken=" + kToken +
                           "\nEmail=" + email + "\nPassword=" + password + "\nUserDataPath=" + d +
                           "/users\nQuarnelDataFolder=" + d + "/data\nDatabaseModelFolder=" + d +
                           "/model\nThumbnailCacheFolder=" + d + "/thumbnails\nDefaultThumbnailFolder=" + d +
                           "/thumbnails\nMimeTypesFile=" QN_SOURCE_DIR "/data/mime.types\nMimeMappingsFile=" QN_SOURCE_DIR
                           "/data/mime.mappings\nSSLCertificateFolder=" + d + "/certs\nQuarnelDownloadFolder=" + d +
                           "/volume/Quarnel Downloads\nDataVolumePath=" + d + "/volume/\nRootFolder=" + d +
                           "/library\nLocalIP=127.0.0.1\nControlPort=" + std::to_string(control_port) +
                           "\nControlPortReadTimeoutMs=300\nLockFolder=" + d + "/locks\nHelperSocketFolder=" + d +
                           "/sockets\nModelNameFile=" + d + "/modelname\n");
    qn_test::WriteFile(dir / "data" / "quarnel.dat", "PortNumber=" + std::to_string(FreePort()) + "\n");
  }

  std::unique_ptr<qn_test::ChildProcess> StartDaemon(const std::string& output = "quarnel.out") {
    return std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{kQuarnel, "-c", "-l", "3", "-f", (dir / "quarnel.conf").string(), "-x",
                                 (dir / "share.log").string()},
        qn_test::ChildProcess::Options{dir.path(), {"QUARNEL_HELPER_PROCESSES_PATH=" + (dir / "helpers").string()},
                                       dir / output});
  }

  bool WaitForStatus(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return qn_test::WaitFor([&] { return Command(control_port, "get_status").find(text) != std::string::npos; },
                            timeout);
  }

  std::string Log() const { return qn_test::ReadFile(dir / "quarnel.out"); }

  qn_test::TempDir dir;
  int control_port = 0;
  int cws_port = 0;
  std::unique_ptr<qn_test::ChildProcess> cws;
};

TEST(DaemonCommandLine, VersionHelpAndBadOptions) {
  qn_test::TempDir dir;
  const auto version = qn_test::RunProgram({kQuarnel, "-v"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "Quarnel Tolvane 0.11.8\n");

  const auto help = qn_test::RunProgram({kQuarnel, "-c", "--help", "-v"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("Quarnel Tolvane\n\nArguments: \n\t-h, --help \n\t\t Display this help text and exit.\n\n", 0),
            0u);
  EXPECT_NE(help.output.find("\t-x file, --sharedlog=file \n\t\t Set the shared file log to 'file'\n\n"),
            std::string::npos);

  const auto bad = qn_test::RunProgram({kQuarnel, "--bogus", "-q", "-v"}, dir.path());
  EXPECT_EQ(bad.status, 0) << "a bad option is reported and ignored";
  EXPECT_NE(bad.output.find("unrecognized option"), std::string::npos);
  EXPECT_NE(bad.output.find("Quarnel Tolvane 0.11.8"), std::string::npos);
}

TEST_F(DaemonProcess, ComesOnlineAndAnswersTheControlPort) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("\"text\" : \"Online\"")) << Log();
  EXPECT_EQ(Command(control_port, "get_status"),
            "{\"value\":\"YES\", \"stage\":\"IDLE\", \"info\":{\"text\" : \"Online\"},\"ready\":\"YES\"}");
  EXPECT_EQ(Command(control_port, "login_status"),
            "{\"value\":\"YES\",\"user\":\"demo@example.org\",\"password\":\"\"}");
  const std::string folders = Command(control_port, "get_rf_list");
  EXPECT_NE(folders.find("{\"id\":\"0\", \"path\":\"" + dir.str() + "/library\"}"), std::string::npos) << folders;
}

TEST_F(DaemonProcess, SecondInstanceRefusesToStart) {
  auto first = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const std::string lock = qn_test::ReadFile(dir / "locks" / "quarnel.pid");
  auto second = StartDaemon("second.out");
  EXPECT_EQ(second->Wait(20s), std::optional<int>(1));
  EXPECT_NE(qn_test::ReadFile(dir / "second.out").find("Quarnel already running!"), std::string::npos);
  EXPECT_EQ(qn_test::ReadFile(dir / "locks" / "quarnel.pid"), lock) << "the first instance's lock stays";
  EXPECT_TRUE(first->Running());
}

TEST_F(DaemonProcess, LoginLowerCasesTheUserLogsOutFirstAndRestarts) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  EXPECT_EQ(Command(control_port, "login\nOther.User@Example.ORG\nPass Word"),
            "{\"value\":\"NO\",\"user\":\"\",\"password\":\"\"}")
      << "no such account yet";
  EXPECT_EQ(Command(control_port, "register\nOther.User@Example.ORG\nPass Word"),
            "{\"value\":\"YES\",\"user\":\"other.user@example.org\",\"password\":\"\"}");
  EXPECT_EQ(Command(control_port, "login\nOTHER.user@example.org\nPass Word"),
            "{\"value\":\"YES\",\"user\":\"other.user@example.org\",\"password\":\"\"}");
  const std::string requests = qn_test::ReadFile(dir / "cws.log");
  const auto lastLogout = requests.rfind("/logout ok");
  const auto lastLogin = requests.rfind("/login ok");
  ASSERT_NE(lastLogout, std::string::npos) << requests;
  ASSERT_NE(lastLogin, std::string::npos) << requests;
  EXPECT_LT(lastLogout, lastLogin) << "the old user is logged out before the new log-in";
  EXPECT_NE(requests.substr(lastLogin).find("email=other.user%40example.org"), std::string::npos);
  EXPECT_TRUE(WaitForStatus("Online")) << "the services run again for the new user";
}

TEST_F(DaemonProcess, RefusedPortChangesNothingAndAValidOneIsStored) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const std::string before = qn_test::ReadFile(dir / "data" / "quarnel.dat");
  for (const std::string bad : {"80", "", "abc", "-1", "99999999999", "65536"}) {
    EXPECT_EQ(Command(control_port, "set_port\n" + bad), "{\"value\":\"NO\"}") << bad;
  }
  EXPECT_EQ(Command(control_port, "set_port"), "{\"value\":\"NO\"}") << "argument line missing";
  EXPECT_EQ(qn_test::ReadFile(dir / "data" / "quarnel.dat"), before);
  EXPECT_EQ(Command(control_port, "set_port\n8080"), "{\"value\":\"YES\"}");
  EXPECT_NE(qn_test::ReadFile(dir / "data" / "quarnel.dat").find("PortNumber=8080"), std::string::npos);
  EXPECT_EQ(Command(control_port, "get_port"), "{\"value\":\"YES\", \"port\":\"8080\"}");
}

TEST_F(DaemonProcess, NamesAndPathsAreEscapedInReplies) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  EXPECT_EQ(Command(control_port, "set_name\nNAS \"living\" \\ room"),
            "{\"value\":\"YES\",\"name\":\"NAS \\\"living\\\" \\\\ room\"}");
  EXPECT_EQ(Command(control_port, "get_name"), "{\"value\":\"NO\",\"name\":\"NAS \\\"living\\\" \\\\ room\"}");
  const fs::path odd = dir / "odd \"quoted\" folder";
  fs::create_directories(odd);
  EXPECT_EQ(Command(control_port, "edit_rf_list\n99\n" + odd.string()), "{\"value\":\"YES\"}");
  EXPECT_NE(Command(control_port, "get_rf_list").find("odd \\\"quoted\\\" folder"), std::string::npos);
  EXPECT_EQ(Command(control_port, "edit_rf_list\n99\n" + (dir / "missing").string()), "{\"value\":\"NO\"}");
  EXPECT_EQ(Command(control_port, "edit_rf_list\n0"), "{\"value\":\"NO\"}");
}

TEST_F(DaemonProcess, SilentClientIsDroppedAndTheNextOneServed) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  EXPECT_EQ(Ask(control_port, "get_status"), "") << "no NUL: dropped after the read time-out";
  EXPECT_NE(Command(control_port, "get_status").find("Online"), std::string::npos);
}

TEST_F(DaemonProcess, SigtermEndsWithStatusOneAndRemovesTheLock) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  ASSERT_TRUE(fs::exists(dir / "locks" / "quarnel.pid"));
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  daemon->Signal(SIGTERM);  // a second one during the shutdown does no harm
  EXPECT_EQ(daemon->Wait(10s), std::optional<int>(1)) << Log();
  EXPECT_FALSE(fs::exists(dir / "locks" / "quarnel.pid"));
  EXPECT_NE(Log().find("Quarnel going down! Caught a SIG!"), std::string::npos);
}

}  // namespace
