#pragma once
// The daemon-side services the client protocol reads, installed for a test:
// settings (tokens, certificate, server uuid, library version) from files in
// a temporary folder, a logged-in account (the default signature salt), and
// optionally a registered connection manager (whose presence puts the uuid
// into signature bases). Plus a client-protocol server on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/qn_tcp_server.h"
#include "net/tls_fixture.h"
#include "protocol/qn_test_client.h"
#include "protocol/qn_test_services.h"
#include "support/temp_dir.h"

namespace qn_test {

// Stands for the connection manager in the registry: only its presence counts.
class RegisteredStandIn : public QNService {};

class ProtocolFixture : public TlsFixture {
 protected:
  void SetUp() override {
    const std::string certificate =
        "SSLCertificateFolder=" + dir_.path().string() + "\nSSLCertificatePassword=" + certs_.pass_phrase + "\n";
    const ProtocolServices services = InstallProtocolServices(dir_.path(), certificate);
    preferences_ = services.preferences;
    account_ = services.account;
    ASSERT_TRUE(account_->isUserLoggedIn());
    ASSERT_EQ(preferences_->db_version(), kDbVersion);
    RegisterConnectionManager();
  }

  void TearDown() override {
    server_.reset();
    QNServiceRegistry::RemoveService(kQNConnectionManagerServiceName);
    RemoveProtocolServices();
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
