#pragma once
// The daemon-side world of the library handlers, made real for a test: the
// cloud stand-in (tests/fakes/cws_fake.py) with one account and its shared
// keys, settings from a configuration file in a temporary folder, the account
// logged in through the stand-in (its e-mail and digest are the default
// signature salt), a real library file made from the model schema under a
// real database service, and the daemon's client-protocol TLS server (with
// its dispatcher) on loopback.
// Plus the client side: signed requests of any client type, and readers of
// the replies (signed JSON packets, details replies, unsigned chunks).

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/cloud_test_support.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_service_settings.h"
#include "library/library_test_support.h"
#include "library/qn_database_service.h"
#include "net/qn_tcp_server.h"
#include "net/tls_fixture.h"
#include "protocol/qn_handle_get_file.h"
#include "protocol/qn_test_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qn_proto_test {

using qn_test::Bytes;

inline const std::string kTokenTolvane = qn_cloud_test::kToken;                        // types 1 and 5
inline const std::string kTokenAndroid = "6f1c2a9e-3b4d-4c8e-9a70-1d2e3f405162";       // type 2
inline const std::string kTokenAndroidMusic = "0b7e5d3c-1a2f-4e6d-8c9b-a0f1e2d3c4b5";  // type 6
inline const std::string kDbVersion = "1.0";
inline const std::string kEmail = qn_cloud_test::kEmail;
inline const std::string kDigest = qn_cloud_test::kDigest;
inline const std::string kDefaultSalt = kEmail + ":" + kDigest;
inline constexpr std::uint8_t kAndroid = 2;
inline constexpr std::uint8_t kAndroidMusic = 6;

using Key = std::array<unsigned char, 32>;

// A shared key with a NUL, bytes above 127 and a blank in it, so it only
// works when every byte is carried.
inline Key MakeKey(unsigned char first) {
  Key key{};
  key[0] = first;
  key[1] = 0x00;
  key[2] = 0xFE;
  key[3] = ' ';
  for (std::size_t i = 4; i < key.size(); ++i) key[i] = static_cast<unsigned char>('a' + i % 26);
  return key;
}
inline std::string KeyText(const Key& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}
inline std::string KeyHex(const Key& key) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : key) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

inline void AppendBE64(Bytes& out, std::uint64_t value) {
  qn_test::AppendBE32(out, static_cast<std::uint32_t>(value >> 32));
  qn_test::AppendBE32(out, static_cast<std::uint32_t>(value));
}
inline std::uint64_t ReadBE64(const std::uint8_t* in) {
  return (std::uint64_t{qn_test::ReadBE32(in)} << 32) | qn_test::ReadBE32(in + 4);
}

inline std::string TokenOf(std::uint8_t clientType) {
  switch (clientType) {
    case 1:
    case 5:
      return kTokenTolvane;
    case kAndroid:
      return kTokenAndroid;
    case kAndroidMusic:
      return kTokenAndroidMusic;
    default:
      return {};
  }
}

// How a test request is signed.
struct Signer {
  std::uint8_t client_type = kAndroid;
  std::string salt = kDefaultSalt;
  std::string db_version = kDbVersion;
};

// A prefixed request with its signature message: the base holds the fields
// after "clientId&version&type&length".
inline Bytes SignedRequest(std::uint8_t type, const Bytes& payload, const std::vector<std::string>& fields,
                           const Signer& signer) {
  // The prefixed header: version text NUL-padded to 10 bytes, type, length.
  Bytes out(15 + payload.size(), 0);
  std::copy_n(signer.db_version.begin(), std::min<std::size_t>(signer.db_version.size(), 10), out.begin());
  out[10] = type;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[11 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 15);
  const std::string base = qn_test::SignatureBase(signer.client_type, "", signer.db_version, type,
                                                  static_cast<std::uint32_t>(payload.size()), fields);
  const Bytes signature =
      qn_test::SignatureMessage(signer.client_type, qn_test::HmacSha1(base, TokenOf(signer.client_type) + signer.salt));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

inline Bytes JsonRequest(std::uint8_t type, const std::string& json, const Signer& signer = {}) {
  return SignedRequest(type, Bytes(json.begin(), json.end()), {json}, signer);
}

inline Bytes GetFileRequest(std::uint64_t id, std::uint64_t offset, const std::optional<Key>& key = std::nullopt,
                            Signer signer = {}) {
  Bytes payload;
  AppendBE64(payload, id);
  AppendBE64(payload, offset);
  std::vector<std::string> fields = {std::to_string(static_cast<std::int64_t>(id)),
                                     std::to_string(static_cast<std::int64_t>(offset))};
  if (key) {
    payload.insert(payload.end(), key->begin(), key->end());
    fields.push_back(KeyText(*key));
    signer.salt = KeyText(*key);
  }
  return SignedRequest(0xC3, payload, fields, signer);
}

inline Bytes GetThumbnailRequest(std::uint64_t id, std::uint32_t width, std::uint32_t height, std::uint8_t fullScreen,
                                 const std::optional<Key>& key = std::nullopt, Signer signer = {}) {
  Bytes payload;
  AppendBE64(payload, id);
  qn_test::AppendBE32(payload, width);
  qn_test::AppendBE32(payload, height);
  payload.push_back(fullScreen);
  std::vector<std::string> fields = {std::to_string(id), std::to_string(width), std::to_string(height),
                                     std::to_string(fullScreen)};
  if (key) {
    payload.insert(payload.end(), key->begin(), key->end());
    fields.push_back(KeyText(*key));
    signer.salt = KeyText(*key);
  }
  return SignedRequest(0xCD, payload, fields, signer);
}

// One frame as the server sent it, without any signature.
struct Frame {
  std::uint8_t type = 0;
  Bytes payload;
  bool IsError(std::uint8_t code) const { return type == 0xFF && payload.size() == 1 && payload[0] == code; }
  std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

// The signature the server makes over "Tolvane-1.0&type&length&fields".
inline Bytes ServerSignature(std::uint8_t type, std::uint32_t length, const std::vector<std::string>& fields,
                             const std::string& salt) {
  const std::string base = qn_test::SignatureBase(1, "", "", type, length, fields);
  return qn_test::SignatureMessage(1, qn_test::HmacSha1(base, kTokenTolvane + salt));
}

class LibraryProtocolTest : public qn_test::TlsFixture {
 public:
  // Whether the daemon counts as online for downloads (no daemon runs here).
  static std::atomic<bool>& DaemonOnlineFlag() {
    static std::atomic<bool> online{true};
    return online;
  }

 protected:
  void SetUp() override {
    // Installed before any server thread runs and removed after the last
    // one ended, so no thread logs through a stream being swapped.
    log_ = std::make_unique<qn_test::LogCapture>();
    DaemonOnlineFlag() = true;
    QNHandleGetFile::set_daemon_online_function(+[] { return DaemonOnlineFlag().load(); });
    cloud_ = std::make_unique<qn_cloud_test::CwsFake>(std::vector<std::string>{"--account", kEmail + "=" + kDigest},
                                                      kTokenTolvane);
    ASSERT_TRUE(cloud_->started()) << "the cloud stand-in did not start";
    library_ = dir_.path() / "library";
    std::filesystem::create_directories(library_);
    WriteConfig(ExtraConfig());
    preferences_ = std::make_shared<QNPreferences>();
    // A first start has no data file yet, which Init reports; the settings still load.
    (void)preferences_->Init((dir_.path() / "quarnel.conf").string());
    QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences_);
    account_ = std::make_shared<QNAccountManager>();
    QNServiceRegistry::RegisterService(kQNAccountManagerServiceName, account_);
    account_->login(kEmail, kDigest);
    ASSERT_TRUE(account_->isUserLoggedIn());
    ASSERT_TRUE(preferences_->set_db_version(kDbVersion));
    StartDatabase();
    server_ = std::make_unique<QNTCPServer>(Settings(), ConnectionSettingsFrom(*preferences_).protocol);
    ASSERT_TRUE(server_->Listen(0));
  }

  void TearDown() override {
    server_.reset();
    QNServiceRegistry::RemoveService(QNDatabaseService::kName);
    if (database_) database_->Stop();
    QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
    QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
    QNHandleGetFile::set_daemon_online_function(nullptr);
    log_.reset();
  }

  // Further configuration lines of a test class.
  virtual std::string ExtraConfig() const { return {}; }

  void WriteConfig(const std::string& extra) {
    qn_test::WriteFile(dir_.path() / "quarnel.conf",
                       "CwsURL=" + cloud_->url() + "\nCwsClientToken=" + kTokenTolvane +
                           "\nClientTokenAndroid=" + kTokenAndroid + "\nClientTokenAndroidMusic=" + kTokenAndroidMusic +
                           "\nUserDataPath=" + (dir_.path() / "users").string() + "\nQuarnelDataFolder=" +
                           dir_.path().string() + "\nDatabaseModelFolder=" + (dir_.path() / "model").string() +
                           "\nModelNameFile=" + (dir_.path() / "modelname").string() +
                           "\nDataVolumePath=" + (dir_.path() / "volume").string() + "/" +
                           "\nCwsConnectTimeoutMs=5000\nCwsTotalTimeoutMs=20000\nGetFileAbortPauseMs=50\n" + extra);
  }

  void StartDatabase() {
    const auto model = dir_.path() / "model" / "quarnel.db";
    std::filesystem::create_directories(model.parent_path());
    qn_library_test::BuildModelDatabase(model);
    database_ = std::make_shared<QNDatabaseService>();
    ASSERT_TRUE(database_->Initialize((dir_.path() / "user.db").string(), model.string()));
    QNServiceRegistry::RegisterService(QNDatabaseService::kName, database_);
  }

  // SQL through the daemon's own connection, as its writers run it.
  void Sql(const std::string& sql) {
    database_->WriteLock();
    const bool ok = database_->Execute(sql);
    database_->WriteUnlock();
    ASSERT_TRUE(ok) << sql;
  }
  std::string Query(const std::string& sql) { return qn_library_test::QueryOnFile(dir_.path() / "user.db", sql); }

  // A t_resources row; its revision comes from the library's triggers.
  void AddResource(std::int64_t id, std::int64_t parent, const std::string& path, const std::string& type,
                   int libType = 1, std::int64_t size = 0) {
    Sql("INSERT INTO t_resources (id, parentId, path, type, libType, size, lastModified) VALUES (" +
        std::to_string(id) + ", " + std::to_string(parent) + ", '" + Escaped(path) + "', '" + type + "', " +
        std::to_string(libType) + ", " + std::to_string(size) + ", 1700000000)");
  }
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  }

  std::unique_ptr<qn_test::TlsTestClient> Connect() { return ConnectTo(server_->port()); }
  std::unique_ptr<qn_test::TlsTestClient> ConnectTo(int port) {
    auto client = std::make_unique<qn_test::TlsTestClient>();
    qn_test::TlsTestClient::Options options;
    options.ca_file = certs_.ca.string();
    EXPECT_TRUE(client->Connect("127.0.0.1", port, options));
    return client;
  }

  static std::optional<Frame> ReadFrame(qn_test::TlsTestClient& client) {
    auto head = client.ReadExactly(5);
    if (!head) return std::nullopt;
    Frame frame;
    frame.type = (*head)[0];
    auto payload = client.ReadExactly(qn_test::ReadBE32(head->data() + 1));
    if (!payload) return std::nullopt;
    frame.payload = std::move(*payload);
    return frame;
  }
  static std::optional<Bytes> ReadSignature(qn_test::TlsTestClient& client) { return client.ReadExactly(27); }

  // The answer to a get-file or get-thumbnail request, read until the
  // server closes: the signed details reply, the unsigned chunks, or the
  // binary error that ends it.
  struct Transfer {
    std::optional<Frame> details;
    std::optional<Bytes> details_signature;
    std::vector<std::size_t> chunks;  // payload sizes
    Bytes data;
    std::optional<std::uint8_t> error;
    bool closed = false;
  };
  static Transfer ReadTransfer(qn_test::TlsTestClient& client, std::uint8_t detailsType, std::uint8_t chunkType) {
    Transfer transfer;
    while (auto frame = ReadFrame(client)) {
      if (frame->type == 0xFF && frame->payload.size() == 1) {
        transfer.error = frame->payload[0];
        break;
      }
      if (frame->type == detailsType) {
        transfer.details = frame;
        transfer.details_signature = ReadSignature(client);
        continue;
      }
      EXPECT_EQ(frame->type, chunkType);
      transfer.chunks.push_back(frame->payload.size());
      transfer.data.insert(transfer.data.end(), frame->payload.begin(), frame->payload.end());
    }
    transfer.closed = client.ServerClosed();
    return transfer;
  }

  // Signed JSON replies until the server closes (or sends a binary error,
  // which comes last).
  struct Listing {
    std::vector<qn_test::Reply> packets;
    std::optional<std::uint8_t> error;
  };
  Listing ReadListing(qn_test::TlsTestClient& client) {
    Listing listing;
    while (auto reply = client.ReadReply()) {
      if (reply->IsBinaryError()) {
        listing.error = reply->payload[0];
        break;
      }
      listing.packets.push_back(std::move(*reply));
    }
    return listing;
  }
  Listing List(const std::string& json, const Signer& signer = {}) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(JsonRequest(0xC1, json, signer)));
    Listing listing = ReadListing(*client);
    EXPECT_TRUE(client->ServerClosed());
    return listing;
  }

  std::unique_ptr<qn_test::LogCapture> log_;
  std::shared_ptr<QNPreferences> preferences_;
  std::shared_ptr<QNAccountManager> account_;
  std::shared_ptr<QNDatabaseService> database_;
  std::unique_ptr<qn_cloud_test::CwsFake> cloud_;
  std::unique_ptr<QNTCPServer> server_;
  std::filesystem::path library_;
};

// The JSON of a reply as a document of its own (the daemon's flat reader
// would lift nested fields).
inline std::unique_ptr<rapidjson::Document> Parsed(const std::string& text) {
  auto document = std::make_unique<rapidjson::Document>();
  document->Parse(text.c_str(), text.size());
  EXPECT_FALSE(document->HasParseError()) << text;
  return document;
}

}  // namespace qn_proto_test
