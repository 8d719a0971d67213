#pragma once
// Shared by the library protocol benchmarks: a library file made from the
// model schema under a registered database service, the transport settings
// of the test certificates, the whole environment of one benchmark program,
// and signed requests of the Android client type
// with the services of tests/protocol/qn_test_services.h (default salt,
// library version "1.3").

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/net/test_certificates.h"
#include "../tests/protocol/qn_test_client.h"
#include "../tests/protocol/qn_test_services.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "library/qn_database_service.h"
#include "net/qn_tcp_server.h"
#include "net/qn_transport_settings.h"

namespace qn_bench {

inline void Execute(QNDatabaseService& database, const std::string& sql) {
  database.WriteLock();
  const bool ok = database.Execute(sql);
  database.WriteUnlock();
  if (!ok) std::abort();
}

// The model built from the checked-in schema, a user library copied from
// it, and the service registered.
inline std::shared_ptr<QNDatabaseService> StartLibrary(const std::filesystem::path& root) {
  const auto schemaPath = std::filesystem::path(__FILE__).parent_path() / ".." / "data" / "model" / "quarnel_model.sql";
  std::ifstream in(schemaPath);
  std::stringstream schema;
  schema << in.rdbuf();
  const auto model = root / "model.db";
  sqlite3* connection = nullptr;
  if (sqlite3_open(model.c_str(), &connection) != SQLITE_OK ||
      sqlite3_exec(connection, schema.str().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_close(connection);
  auto database = std::make_shared<QNDatabaseService>();
  if (!database->Initialize((root / "user.db").string(), model.string())) std::abort();
  QNServiceRegistry::RegisterService(QNDatabaseService::kName, database);
  return database;
}

inline QNTransportSettings TransportSettings(const qn_test::TestCertificates& certs) {
  QNTransportSettings settings;
  settings.certificate_path = certs.pem.string();
  settings.certificate_password = certs.pass_phrase;
  settings.bind_address = "127.0.0.1";
  return settings;
}

// A temporary folder with test certificates, the protocol's services, a
// registered library and the daemon's client-protocol server listening on
// loopback;
// all removed again at its end. One per benchmark program.
class LibraryBenchEnvironment {
 public:
  explicit LibraryBenchEnvironment(const std::string& extraConfig = "") {
    qn_log_level = -1;
    char pattern[] = "/tmp/qn-library-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    certs_ = qn_test::MakeTestCertificates(root_);
    qn_test::InstallProtocolServices(root_, extraConfig);
    database_ = StartLibrary(root_);
  }
  LibraryBenchEnvironment(const LibraryBenchEnvironment&) = delete;
  LibraryBenchEnvironment& operator=(const LibraryBenchEnvironment&) = delete;
  ~LibraryBenchEnvironment() {
    server_.reset();
    QNServiceRegistry::RemoveService(QNDatabaseService::kName);
    database_->Stop();
    qn_test::RemoveProtocolServices();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Call once the library holds what the benchmark lists or downloads.
  void Listen() {
    server_ = std::make_unique<QNTCPServer>(TransportSettings(certs_));
    if (!server_->Listen(0)) std::abort();
  }

  const std::filesystem::path& root() const { return root_; }
  QNDatabaseService& database() { return *database_; }
  int port() const { return server_->port(); }

 private:
  std::filesystem::path root_;
  qn_test::TestCertificates certs_;
  std::shared_ptr<QNDatabaseService> database_;
  std::unique_ptr<QNTCPServer> server_;
};

inline qn_test::Bytes Signed(std::uint8_t type, const qn_test::Bytes& payload, const std::vector<std::string>& fields) {
  qn_test::Bytes out(15, 0);
  std::copy(qn_test::kDbVersion.begin(), qn_test::kDbVersion.end(), out.begin());
  out[10] = type;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[11 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  out.insert(out.end(), payload.begin(), payload.end());
  const std::string base = qn_test::SignatureBase(2, "", qn_test::kDbVersion, type, length, fields);
  const qn_test::Bytes signature =
      qn_test::SignatureMessage(2, qn_test::HmacSha1(base, qn_test::kTokenAndroid + qn_test::kDefaultSalt));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

inline qn_test::Bytes GetFileRequest(std::uint64_t id, std::uint64_t offset) {
  qn_test::Bytes payload;
  qn_test::AppendBE32(payload, static_cast<std::uint32_t>(id >> 32));
  qn_test::AppendBE32(payload, static_cast<std::uint32_t>(id));
  qn_test::AppendBE32(payload, static_cast<std::uint32_t>(offset >> 32));
  qn_test::AppendBE32(payload, static_cast<std::uint32_t>(offset));
  return Signed(0xC3, payload, {std::to_string(id), std::to_string(offset)});
}

// size bytes (a whole number of MiB) of pseudo-random content at path.
inline void WriteRandomFile(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::mt19937_64 random(42);
  for (std::uint64_t done = 0; done < size; done += 1 << 20) {
    for (auto& word : block) word = random();
    if (::write(fd, block.data(), 1 << 20) != 1 << 20) std::abort();
  }
  ::close(fd);
}

// Sends a get-file request and reads the download to its end (the signed
// details reply, then the chunks); the payload bytes received.
inline std::uint64_t Download(qn_test::TlsTestClient& client, const qn_test::Bytes& request) {
  if (!client.Send(request)) return 0;
  std::uint64_t received = 0;
  for (;;) {
    auto head = client.ReadExactly(5);
    if (!head) break;
    const std::uint32_t length = qn_test::ReadBE32(head->data() + 1);
    if ((*head)[0] == 0xC4) {
      if (!client.ReadExactly(length + 27)) break;
      continue;
    }
    if ((*head)[0] != 0xC5 || !client.ReadExactly(length)) break;
    received += length;
  }
  return received;
}

inline qn_test::Bytes JsonRequest(std::uint8_t type, const std::string& json) {
  return Signed(type, qn_test::Bytes(json.begin(), json.end()), {json});
}

}  // namespace qn_bench
