#pragma once
// The daemon-side services the client protocol reads, installed for a test:
// settings (tokens, certificate, server uuid, library version) from files in
// a temporary folder, a logged-in account (the default signature salt), and
// optionally a registered connection manager (whose presence puts the uuid
// into signature bases). Plus a client-protocol server on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_preferences.h"
#include "net/qn_tcp_server.h"
#include "net/tls_fixture.h"
#include "protocol/qn_test_client.h"
#include "support/temp_dir.h"

namespace qn_test {

inline const std::string kTokenTolvane = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";  // types 1 and 5
inline const std::string kTokenAndroid = "6f1c2a9e-3b4d-4c8e-9a70-1d2e3f405162";  // type 2
inline const std::string kTokeniPad = "11111111-2222-3333-4444-555555555555";     // type 3
inline const std::string kServerUuid = "0F8E7D6C-5B4A-4938-A7B6-C5D4E3F2A1B0";
inline const std::string kDbVersion = "1.3";
inline const std::string kEmail = "user@example.com";
inline const std::string kDigest = "Xr4ilOzQ4PCOq3aQ0qbuaQ==";  // Base64 of MD5("secret")
inline const std::string kDefaultSalt = kEmail + ":" + kDigest;

// Stands for the connection manager in the registry: only its presence counts.
class RegisteredStandIn : public QNService {};

class ProtocolFixture : public TlsFixture {
 protected:
  void SetUp() override {
    const auto users = dir_.path() / "users";
    WriteFile(dir_.path() / "quarnel.conf",
              "UserDataPath=" + users.string() + "\nQuarnelDataFolder=" + (dir_.path() / "data").string() +
                  "\nModelNameFile=" + (dir_.path() / "modelname").string() +
                  "\nSSLCertificateFolder=" + dir_.path().string() +
                  "\nSSLCertificatePassword=" + certs_.pass_phrase + "\nCwsClientToken=" + kTokenTolvane +
                  "\nClientTokenAndroid=" + kTokenAndroid + "\nClientTokeniPad=" + kTokeniPad + "\n");
    WriteFile(dir_.path() / "data" / "quarnel.dat", "TolvaneUUID=" + kServerUuid + "\nLastUser=" + kEmail + "\n");
    WriteFile(users / kEmail / "user.conf", "Email=" + kEmail + "\nPassword=" + kDigest +
                                                "\nUserId=u-1\nSessionId=s-1\nDBVersion=" + kDbVersion + "\n");
    preferences_ = std::make_shared<QNPreferences>();
    (void)preferences_->Init((dir_.path() / "quarnel.conf").string());
    QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences_);
    account_ = std::make_shared<QNAccountManager>();
    QNServiceRegistry::RegisterService(kQNAccountManagerServiceName, account_);
    account_->attemptAutologin();
    ASSERT_TRUE(account_->isUserLoggedIn());
    ASSERT_EQ(preferences_->db_version(), kDbVersion);
    RegisterConnectionManager();
  }

  void TearDown() override {
    server_.reset();
    QNServiceRegistry::RemoveService(kQNConnectionManagerServiceName);
    QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
    QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  }

  void RegisterConnectionManager() {
    QNServiceRegistry::RegisterService(kQNConnectionManagerServiceName, std::make_shared<RegisteredStandIn>());
  }
  void RemoveConnectionManager() { QNServiceRegistry::RemoveService(kQNConnectionManagerServiceName); }

  void StartServer() {
    server_ = std::make_unique<QNTCPServer>(Settings());
    ASSERT_TRUE(server_->Listen(0));
  }

  TlsTestClient::Options ClientOptions() const {
    TlsTestClient::Options options;
    options.ca_file = certs_.ca.string();
    return options;
  }

  PingRequest Ping(std::uint8_t clientType = 2) const {
    PingRequest ping;
    ping.db_version = kDbVersion;
    ping.client_type = clientType;
    ping.token = clientType == 3 ? kTokeniPad : clientType == 1 ? kTokenTolvane : kTokenAndroid;
    ping.uuid = kServerUuid;
    return ping;
  }

  std::shared_ptr<QNPreferences> preferences_;
  std::shared_ptr<QNAccountManager> account_;
  std::unique_ptr<QNTCPServer> server_;
};

}  // namespace qn_test
