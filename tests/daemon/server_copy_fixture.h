#pragma once
// Two real daemons of one account on loopback, each with its own folders,
// ports and TLS material, and the cloud stand-in listing both; a client app
// of the account asks B to copy a file of A.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon_process_fixture.h"
#include "daemon/library_query.h"
#include "protocol/qn_test_client.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace qn_daemon_test {

inline const std::string kEmail = "demo@example.org";
inline const std::string kDigest = "S02VKRSNjZRA1+IMeCh/aQ==";  // Base64 of MD5("demo-password")
inline const std::string kDbVersion = "1.0";
inline const std::string kAndroidToken = "6f1c2a9e-3b4d-4c8e-9a70-1d2e3f405162";

// A few chunks' worth of bytes that differ from chunk to chunk.
inline std::string PatternedContent(std::size_t size = 3 * 131072 + 4321) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  return content;
}

// One daemon: its folders, ports, configuration and process.
struct Node {
  Node(const fs::path& root, const std::string& uuid, int cwsPort) : dir(root), uuid(uuid) {
    for (const char* folder :
         {"users", "data", "model", "locks", "sockets", "helpers", "helper-records", "volume", "library", "certs"}) {
      fs::create_directories(dir / folder);
    }
    EXPECT_EQ(qn_test::RunProgram({QN_SOURCE_DIR "/scripts/make-model-db", (dir / "model").string()}, dir).status, 0);
    EXPECT_EQ(qn_test::RunProgram({QN_SOURCE_DIR "/scripts/make-demo-cert", (dir / "certs").string()}, dir).status, 0);
    pass_phrase = qn_test::ReadFile(dir / "certs" / "pass-phrase");
    pass_phrase.erase(pass_phrase.find_last_not_of('\n') + 1);
    for (const char* helper : {"quarnel_gd", "quarnel_mediainfo"}) {
      fs::create_symlink(QN_FAKES_DIR "/fake_helper", dir / "helpers" / helper);
    }
    control_port = qn_test::FreePort();
    client_port = qn_test::FreePort();
    Configure(cwsPort);
  }

  // Lines after the common ones win: a test names its own router there.
  void Configure(int cwsPort, const std::string& extra = "") {
    const std::string d = dir.string();
    qn_test::WriteFile(
        dir / "quarnel.conf",
        "CwsURL=http://127.0.0.1:" + std::to_string(cwsPort) + "\nCwsClientToken=" + kToken + "\nClientTokenAndroid=" +
            kAndroidToken + "\nEmail=" + kEmail + "\nPassword=demo-password\nUserDataPath=" + d +
            "/users\nQuarnelDataFolder=" + d + "/data\nDatabaseModelFolder=" + d + "/model\nThumbnailCacheFolder=" + d +
            "/thumbnails\nDefaultThumbnailFolder=" + d +
            "/thumbnails\nMimeTypesFile=" QN_SOURCE_DIR "/data/mime.types\nMimeMappingsFile=" QN_SOURCE_DIR
            "/data/mime.mappings\nSSLCertificateFolder=" +
            d + "/certs\nSSLCertificatePassword=" + pass_phrase + "\nQuarnelDownloadFolder=" + downloads().string() +
            "\nDataVolumePath=" + d + "/volume/\nRootFolder=" + d + "/library\nLocalIP=127.0.0.1\nControlPort=" +
            std::to_string(control_port) + "\nControlPortReadTimeoutMs=300\nLockFolder=" + d +
            "/locks\nHelperSocketFolder=" + d + "/sockets\nModelNameFile=" + d + "/modelname\n" + kNoRouter + extra);
    qn_test::WriteFile(dir / "data" / "quarnel.dat",
                       "PortNumber=" + std::to_string(client_port) + "\nTolvaneUUID=" + uuid + "\nLocalIP=127.0.0.1\n");
  }

  void Start() {
    process = std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{kQuarnel, "-c", "-l", "3", "-f", (dir / "quarnel.conf").string(), "-x",
                                 (dir / "share.log").string()},
        qn_test::ChildProcess::Options{dir,
                                       {"QUARNEL_HELPER_PROCESSES_PATH=" + (dir / "helpers").string(),
                                        "FAKE_HELPER_RECORD_DIR=" + (dir / "helper-records").string()},
                                       dir / "quarnel.out"});
  }
  bool Online() const {
    return qn_test::WaitFor([&] { return Command(control_port, "get_status").find("Online") != std::string::npos; },
                            30s);
  }
  std::string Log() const { return qn_test::ReadFile(dir / "quarnel.out"); }
  fs::path Library() const { return dir / "users" / kEmail / "quarnel.db"; }
  fs::path downloads() const { return dir / "volume" / "Quarnel Downloads"; }
  // The resource id of a file in the library ("" until it is there).
  std::string IdOf(const fs::path& path) const {
    return Query(Library(), "SELECT id FROM t_resources WHERE path = " + Quoted(path.string()));
  }

  fs::path dir;
  std::string uuid;
  std::string pass_phrase;
  int control_port = 0;
  int client_port = 0;
  std::unique_ptr<qn_test::ChildProcess> process;
};

class ServerCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    cws = std::make_unique<qn_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", kCwsFake, "--token", kToken, "--account", kEmail + "=" + kDigest,
                                 "--port-file", (root / "cws.port").string(), "--log", (root / "cws.log").string(),
                                 "--quiet"},
        qn_test::ChildProcess::Options{root.path(), {}, root / "cws.out"});
    ASSERT_TRUE(qn_test::WaitFor([&] { return !qn_test::ReadFile(root / "cws.port").empty(); }));
    cws_port = std::stoi(qn_test::ReadFile(root / "cws.port"));
    a = std::make_unique<Node>(root / "a", "A0A0A0A0-1111-4222-8333-444455556666", cws_port);
    b = std::make_unique<Node>(root / "b", "B0B0B0B0-1111-4222-8333-444455556666", cws_port);
  }

  // Both running and registered with the cloud.
  void StartBoth() {
    a->Start();
    b->Start();
    ASSERT_TRUE(a->Online()) << a->Log();
    ASSERT_TRUE(b->Online()) << b->Log();
  }

  // The transfer request to B, signed as a client app of the account; the
  // reply's "stat" once its signature (as B, client type 1) checks out.
  std::string AskBToCopy(const std::string& sourceId, const std::string& name) {
    const std::string json = "{\"uuid\":\"" + a->uuid + "\",\"filename\":\"" + name + "\",\"sourceId\":" + sourceId +
                             ",\"dbVersion\":\"" + kDbVersion + "\"}";
    qn_test::Bytes request = qn_test::PrefixedHeader(kDbVersion, 0xDC, static_cast<std::uint32_t>(json.size()));
    request.insert(request.end(), json.begin(), json.end());
    const std::string salt = kEmail + ":" + kDigest;
    const std::string base =
        qn_test::SignatureBase(2, b->uuid, kDbVersion, 0xDC, static_cast<std::uint32_t>(json.size()), {json});
    const qn_test::Bytes signature = qn_test::SignatureMessage(2, qn_test::HmacSha1(base, kAndroidToken + salt));
    request.insert(request.end(), signature.begin(), signature.end());

    qn_test::TlsTestClient client;
    qn_test::TlsTestClient::Options options;
    options.ca_file = (b->dir / "certs" / "ca.pem").string();
    if (!client.Connect("127.0.0.1", b->client_port, options) || !client.Send(request)) return "no connection";
    auto reply = client.ReadReply();
    if (!reply) return "no reply";
    if (reply->type != 0xDD) return "type " + std::to_string(reply->type);
    const std::string text = reply->Text();
    const std::string replyBase =
        qn_test::SignatureBase(1, b->uuid, "", 0xDD, static_cast<std::uint32_t>(text.size()), {text});
    if (reply->signature != qn_test::SignatureMessage(1, qn_test::HmacSha1(replyBase, kToken + salt))) {
      return "bad signature";
    }
    return text.find("\"ok\"") != std::string::npos ? "ok" : text;
  }

  // What the cloud lists for a server from now on in place of what it
  // registered: form fields of its "/_fake/listing" (values need no escaping).
  bool ListInCloud(const Node& node, const std::string& fields) const {
    return CloudControl(cws_port, "/_fake/listing", "tnid=" + node.uuid + "&" + fields);
  }

  qn_test::TempDir root;
  int cws_port = 0;
  std::unique_ptr<qn_test::ChildProcess> cws;
  std::unique_ptr<Node> a;
  std::unique_ptr<Node> b;
};

}  // namespace qn_daemon_test
