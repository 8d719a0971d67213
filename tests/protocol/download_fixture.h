#pragma once
// The world of a copy from another server, in one process: this process's
// client-protocol server (LibraryProtocolTest) plays the source, with its
// uuid in every signature as a server of the account signs; the cloud
// stand-in lists the source's endpoints as the test registers them; a
// download manager copies into a download folder of the test's own. Plus
// endpoints that refuse or never answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/qn_unique_fd.h"
#include "daemon/qn_request_register_server.h"
#include "protocol/library_protocol_fixture.h"
#include "protocol/qn_download_manager.h"
#include "protocol/qn_test_client.h"

namespace qn_proto_test {

inline const std::string kSourceUuid = "6A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
inline constexpr std::int64_t kSourceFileId = 5150;

// Stands for the connection manager: its presence puts this server's uuid
// into every signature base.
class ConnectionManagerStandIn : public QNService {};

// A port nothing listens on (refuses connections).
inline int ClosedPort() {
  QNUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A listener whose connections are accepted by the kernel and never answered.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_.get(), 8);
    socklen_t length = sizeof address;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

 private:
  QNUniqueFd fd_;
  int port_ = 0;
};

// The endpoints the cloud lists for the source.
struct Endpoints {
  std::string lip;
  int lport = -1;
  std::string eip;
  int eport = -1;
  std::string rip = "0.0.0.0";
  int rport = -1;
};

class DownloadTest : public LibraryProtocolTest {
 protected:
  std::string ExtraConfig() const override {
    return "QuarnelDownloadFolder=" + (dir_.path() / "downloads").string() + "\n";
  }

  void SetUp() override {
    LibraryProtocolTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(preferences_->set_tolvane_uuid(kSourceUuid));
    QNServiceRegistry::RegisterService(kQNConnectionManagerServiceName, std::make_shared<ConnectionManagerStandIn>());
    downloads_ = dir_.path() / "downloads";
    content_.resize(3 * 131072 + 17);
    std::mt19937 random(11);
    for (auto& byte : content_) byte = static_cast<char>(random());
    const std::filesystem::path file = library_ / "clip.bin";
    qn_test::WriteFile(file, content_);
    AddResource(kSourceFileId, 1, file.string(), "f", 4, static_cast<std::int64_t>(content_.size()));
  }

  void TearDown() override {
    if (manager_) {
      QNServiceRegistry::RemoveService(kQNDownloadManagerServiceName);
      manager_->Stop();
      manager_.reset();
    }
    QNServiceRegistry::RemoveService(kQNConnectionManagerServiceName);
    LibraryProtocolTest::TearDown();
  }

  QNDownloadSettings DownloadSettings() const {
    QNDownloadSettings settings;
    settings.ping_spacing = std::chrono::milliseconds(100);
    settings.transport = Settings();
    return settings;
  }

  void StartManager() { StartManager(DownloadSettings()); }
  // With the download settings but for the transport and the cap.
  void StartManager(const QNTransportSettings& transport, unsigned maxCopies = QNDownloadSettings().max_copies) {
    QNDownloadSettings settings = DownloadSettings();
    settings.transport = transport;
    settings.max_copies = maxCopies;
    StartManager(settings);
  }
  void StartManager(const QNDownloadSettings& settings) {
    manager_ = std::make_shared<QNDownloadManager>(settings);
    ASSERT_TRUE(manager_->Start());
    QNServiceRegistry::RegisterService(kQNDownloadManagerServiceName, manager_);
  }

  // The source's record in the cloud, registered as the source would.
  void RegisterSource(const Endpoints& endpoints) {
    const auto user = account_->user();
    QNRequestRegisterServer request;
    request.set_user_id(user->user_id());
    request.set_session_id(user->session_id());
    request.set_tolvane_uuid(kSourceUuid);
    request.set_hostname("source");
    request.set_local_address(endpoints.lip);
    request.set_local_port(endpoints.lport);
    request.set_external_address(endpoints.eip);
    request.set_external_port(endpoints.eport);
    request.set_relayed_address(endpoints.rip);
    request.set_relayed_port(endpoints.rport);
    request.set_relayed_is_tcp(true);
    ASSERT_TRUE(request.Perform());
    ASSERT_TRUE(request.success());
  }
  // Only a local endpoint, on that port.
  static Endpoints Local(int port) {
    Endpoints endpoints;
    endpoints.lip = "127.0.0.1";
    endpoints.lport = port;
    return endpoints;
  }
  Endpoints Direct() const { return Local(server_->port()); }

  // The transfer request as a client of the account signs it.
  Bytes TransferRequest(const std::string& json, const std::string& salt = kDefaultSalt) const {
    Bytes out = qn_test::PrefixedHeader(kDbVersion, 0xDC, static_cast<std::uint32_t>(json.size()));
    out.insert(out.end(), json.begin(), json.end());
    const std::string base = qn_test::SignatureBase(kAndroid, kSourceUuid, kDbVersion, 0xDC,
                                                    static_cast<std::uint32_t>(json.size()), {json});
    const Bytes signature = qn_test::SignatureMessage(kAndroid, qn_test::HmacSha1(base, kTokenAndroid + salt));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
  }
  static std::string Json(const std::string& name, std::int64_t id = kSourceFileId) {
    return "{\"uuid\":\"" + kSourceUuid + "\",\"filename\":\"" + name + "\",\"sourceId\":" + std::to_string(id) +
           ",\"dbVersion\":\"" + kDbVersion + "\"}";
  }

  // The reply to a transfer request: its JSON after checking its signature,
  // or "error N".
  std::string Transfer(const Bytes& request) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(request));
    auto frame = ReadFrame(*client);
    if (!frame) return "no reply";
    if (frame->type == 0xFF && frame->payload.size() == 1) return "error " + std::to_string(frame->payload[0]);
    EXPECT_EQ(frame->type, 0xDD);
    const std::string base = qn_test::SignatureBase(1, kSourceUuid, "", 0xDD,
                                                    static_cast<std::uint32_t>(frame->payload.size()), {frame->Text()});
    EXPECT_EQ(ReadSignature(*client),
              qn_test::SignatureMessage(1, qn_test::HmacSha1(base, kTokenTolvane + kDefaultSalt)));
    EXPECT_TRUE(client->ServerClosed());
    rapidjson::Document json;
    json.Parse(frame->Text().c_str());
    return json.IsObject() && json.HasMember("stat") && json["stat"].IsString() ? json["stat"].GetString()
                                                                                : frame->Text();
  }

  // Every name in the download folder, hidden ones included.
  std::vector<std::string> Downloaded() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(downloads_, error))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool ManagerIdle() const { return manager_->operation_count() == 0; }
  // Entries of a folder of /proc/self: "task" (threads), "fd" (descriptors).
  static std::size_t ProcessEntries(const char* what) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path("/proc/self") / what;
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder, error), std::filesystem::directory_iterator()));
  }
  std::string Log() const { return log_->Text(); }

  std::filesystem::path downloads_;
  std::string content_;
  std::shared_ptr<QNDownloadManager> manager_;
};

}  // namespace qn_proto_test
