// Client-protocol connections on loopback: TLS handshakes per second, and
// ping exchanges per second (one ping per connection, as the server closes
// after it: connect, handshake, signed request, signed reply), with 1 and 8
// client threads against one QNTCPServer.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "../tests/net/test_certificates.h"
#include "../tests/protocol/qn_test_client.h"
#include "../tests/protocol/qn_test_services.h"
#include "common/qn_logger.h"
#include "net/qn_tcp_server.h"

namespace {

// One server for the whole run, on settings in a temporary folder.
struct Environment {
  Environment() {
    qn_log_level = -1;
    char pattern[] = "/tmp/qn-ping-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    certs = qn_test::MakeTestCertificates(root);
    qn_test::InstallProtocolServices(root);

    QNTransportSettings settings;
    settings.certificate_path = certs.pem.string();
    settings.certificate_password = certs.pass_phrase;
    settings.bind_address = "127.0.0.1";
    server = std::make_unique<QNTCPServer>(settings);
    if (!server->Listen(0)) std::abort();
  }
  ~Environment() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::filesystem::path root;
  qn_test::TestCertificates certs;
  std::unique_ptr<QNTCPServer> server;
};

Environment& Env() {
  static Environment environment;
  return environment;
}

void BM_TlsHandshake(benchmark::State& state) {
  const int port = Env().server->port();
  for (auto _ : state) {
    qn_test::TlsTestClient client;
    if (!client.Connect("127.0.0.1", port)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshake)->Threads(1)->Threads(8)->UseRealTime();

void BM_PingRoundTrip(benchmark::State& state) {
  const int port = Env().server->port();
  const qn_test::Bytes ping = qn_test::MakeSignedPing({"1.3", 2, qn_test::kTokenAndroid, "", ""});
  for (auto _ : state) {
    qn_test::TlsTestClient client;
    if (!client.Connect("127.0.0.1", port) || !client.Send(ping)) {
      state.SkipWithError("connection failed");
      break;
    }
    auto reply = client.ReadReply();
    if (!reply || reply->type != 0xC0) {
      state.SkipWithError("no ping reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
