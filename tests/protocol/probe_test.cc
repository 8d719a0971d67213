// The person's road: demo TLS material from scripts/make-demo-cert, a
// client-protocol server on it, and the qn_probe tool pinging it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "protocol_fixture.h"

namespace {

// Runs two external commands end to end and judges them by exit status and printed text. SetUp()
// makes demo certificates with a script and starts a server on them; each test then lets Probe()
// ping that server and searches the output. The server must be listening before Probe() asks for
// its port.
struct RunResult {
  int status = -1;
  std::string output;
};

// The command line is built from paths of the test's own temporary folder.
RunResult RunCommand(const std::string& command) {
  RunResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) result.output += buffer;
  // Reading to the end before pclose() waits keeps a talkative command from blocking on a full
  // pipe. A status of -1 means the pipe could not be opened or the shell did not exit normally.
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class ProbeTest : public qn_test::ProtocolFixture {
 protected:
  void SetUp() override {
    ProtocolFixture::SetUp();
    demo_ = dir_.path() / "demo";
    const auto made = RunCommand(std::string(QN_SOURCE_DIR) + "/scripts/make-demo-cert " + demo_.string());
    ASSERT_EQ(made.status, 0) << made.output;
    QNTransportSettings settings = Settings();
    settings.certificate_path = (demo_ / "quarnel.pem").string();
    std::string passPhrase = qn_test::ReadFile(demo_ / "pass-phrase");
    // Drops all trailing newlines: "abc\n" is erased from index 3, and a text of newlines alone
    // gives npos + 1 = 0, so it becomes empty.
    passPhrase.erase(passPhrase.find_last_not_of('\n') + 1);
    settings.certificate_password = passPhrase;
    server_ = std::make_unique<QNTCPServer>(settings);
    ASSERT_TRUE(server_->Listen(0));
  }

  RunResult Probe(const std::string& extra) {
    // The -f and -d files are those the base SetUp() wrote, which hold the tokens and uuid the
    // server uses too.
    return RunCommand(std::string(QN_FAKES_DIR) + "/qn_probe ping 127.0.0.1 " + std::to_string(server_->port()) +
                      " -f " + (dir_.path() / "quarnel.conf").string() + " -d " +
                      (dir_.path() / "data" / "quarnel.dat").string() + " -c " + (demo_ / "ca.pem").string() + " " +
                      extra);
  }

  std::filesystem::path demo_;
};

TEST_F(ProbeTest, ProbePrintsAVerifiedReply) {
  const auto result = Probe("-v 1.3 -t 2");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("{\"stat\":\"ok\"}"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("): verified"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("server certificate verified"), std::string::npos) << result.output;
}

TEST_F(ProbeTest, ProbeReportsTheErrorReply) {
  // 9.9 differs from the fixture's library version, 1.3.
  const auto result = Probe("-v 9.9");
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("error reply 107"), std::string::npos) << result.output;
}

}  // namespace
