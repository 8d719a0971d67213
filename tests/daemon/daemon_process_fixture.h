#pragma once
// The daemon as a whole program in a temporary folder: the cloud stand-in, a
// configuration with every path and port of its own, the stand-in helper
// programs, and a client of the control port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/cloud_test_support.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace qn_daemon_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kQuarnel = QN_BIN_DIR "/quarnel";
inline const std::string kCwsFake = QN_SOURCE_DIR "/tests/fakes/cws_fake.py";
inline const std::string kToken = "4b9d2f0c-6a1e-4c3b-9f7d-2e5a8c1b0d34";
// A router that refuses every connection: no SSDP discovery from a test, and
// no mapping. Tests that want a router append their own line (the last wins).
inline const std::string kNoRouter = "UpnpGatewayUrls=http://127.0.0.1:1/rootDesc.xml\n";

// One TCP connection to the control port: sends the bytes, reads to the end.
// A daemon that never answers fails the test within the receive limit
// instead of holding it to the suite's time-out.
inline std::string Ask(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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

inline std::string Command(int port, const std::string& request) { return Ask(port, request + '\0'); }

// A run-time control of the cloud stand-in (see cws_fake.py); the body's
// values need no escaping.
inline bool CloudControl(int port, const std::string& path, const std::string& body) {
  return qn_cloud_test::PostToFake(port, path, body);
}

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder :
         {"users", "data", "model", "locks", "sockets", "helpers", "helper-records", "volume", "library", "certs"}) {
      fs::create_directories(dir / folder);
    }
    qn_test::WriteFile(dir / "library" / "a.txt", "hello");
    ASSERT_EQ(
        qn_test::RunProgram({QN_SOURCE_DIR "/scripts/make-model-db", (dir / "model").string()}, dir.path()).status, 0);
    control_port = qn_test::FreePort();
    client_port = qn_test::FreePort();
    // The stand-in helper programs answer every request.
    for (const char* helper : {"quarnel_gd", "quarnel_mediainfo"}) {
      fs::create_symlink(QN_FAKES_DIR "/fake_helper", dir / "helpers" / helper);
    }
    cws = std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", kCwsFake, "--token", kToken, "--port-file",
                                 (dir / "cws.port").string(), "--log", (dir / "cws.log").string(), "--ip", "127.0.0.1",
                                 "--quiet"},
        qn_test::ChildProcess::Options{dir.path(), {}, dir / "cws.out"});
    ASSERT_TRUE(qn_test::WaitFor([&] { return !qn_test::ReadFile(dir / "cws.port").empty(); }));
    cws_port = std::stoi(qn_test::ReadFile(dir / "cws.port"));
    WriteConfiguration();
  }

  // Lines added to the configuration file, for the tests that tune a service.
  void WriteConfiguration(const std::string& extra = "") {
    const std::string email = "demo@example.org";
    const std::string password = "demo-password";
    const std::string d = dir.str();
    qn_test::WriteFile(
        dir / "quarnel.conf",
        "CwsURL=http://127.0.0.1:" + std::to_string(cws_port) + "\nCwsClientToken=" + kToken + "\nEmail=" + email +
            "\nPassword=" + password + "\nUserDataPath=" + d + "/users\nQuarnelDataFolder=" + d +
            "/data\nDatabaseModelFolder=" + d + "/model\nThumbnailCacheFolder=" + d +
            "/thumbnails\nDefaultThumbnailFolder=" + d +
            "/thumbnails\nMimeTypesFile=" QN_SOURCE_DIR "/data/mime.types\nMimeMappingsFile=" QN_SOURCE_DIR
            "/data/mime.mappings\nSSLCertificateFolder=" +
            d + "/certs\nQuarnelDownloadFolder=" + d + "/volume/Quarnel Downloads\nDataVolumePath=" + d +
            "/volume/\nRootFolder=" + d + "/library\nLocalIP=127.0.0.1\nControlPort=" + std::to_string(control_port) +
            "\nControlPortReadTimeoutMs=300\nLockFolder=" + d + "/locks\nHelperSocketFolder=" + d +
            "/sockets\nModelNameFile=" + d + "/modelname\n" + kNoRouter + extra);
    qn_test::WriteFile(dir / "data" / "quarnel.dat", "PortNumber=" + std::to_string(client_port) + "\n");
  }

  std::unique_ptr<qn_test::ChildProcess> StartDaemon(const std::string& output = "quarnel.out") {
    return std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{kQuarnel, "-c", "-l", "3", "-f", (dir / "quarnel.conf").string(), "-x",
                                 (dir / "share.log").string()},
        qn_test::ChildProcess::Options{dir.path(),
                                       {"QUARNEL_HELPER_PROCESSES_PATH=" + (dir / "helpers").string(),
                                        "FAKE_HELPER_RECORD_DIR=" + (dir / "helper-records").string()},
                                       dir / output});
  }

  bool WaitForStatus(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return qn_test::WaitFor([&] { return Command(control_port, "get_status").find(text) != std::string::npos; },
                            timeout);
  }

  std::string Log() const { return qn_test::ReadFile(dir / "quarnel.out"); }
  std::filesystem::path Library() const { return dir.path() / "users" / "demo@example.org" / "quarnel.db"; }

  qn_test::TempDir dir;
  int control_port = 0;
  int client_port = 0;
  int cws_port = 0;
  std::unique_ptr<qn_test::ChildProcess> cws;
};

}  // namespace qn_daemon_test
