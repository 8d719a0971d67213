// The relay path against the direct one: throughput of a get-file download
// (256 MiB by default, $QN_BENCH_FILE_MB to change it) and latency of 1,000
// signed pings (each a new connection: TCP, TLS, request, reply, as clients
// ping), three ways each:
//   direct  the client talks to the daemon's client-protocol server;
//   socat   a socat TCP forwarder sits where the relay would be: one more
//           TCP hop and no TLS work, the floor for any relay;
//   relay   the relay stand-in (tests/fakes/relay): the client's TLS ends at
//           the relay, which announces it to the daemon's relay server
//           connection; the daemon opens the identified connection
//           (QNRelayPeerConnectionHandler, QNTCPRelayClientConnection) and
//           the relay pipes the bytes between the two TLS sessions.
// The relay's and the client's TLS work run in this process too, so the
// relay figures include two more TLS sessions' worth of CPU on this machine.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../tests/fakes/relay/relay_server_fake.h"
#include "bench_library.h"
#include "common/qn_spawn.h"
#include "net/qn_relay_server_connection_handler.h"
#include "protocol/qn_handle_get_file.h"

namespace {

constexpr std::int64_t kFileId = 7101;
const std::string kRelayHost = "127.0.0.2";

enum class Path { kDirect, kSocat, kRelay };

std::uint64_t FileSize() {
  const char* megabytes = std::getenv("QN_BENCH_FILE_MB");
  return (megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 256) << 20;
}

// A port nobody listens on right now, for socat to take.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

class PortObserver : public QNRelayServerConnectionObserver {
 public:
  void relay_port_received(int port) override { port_ = port; }
  void relay_port_failed() override { port_ = 0; }
  void relay_server_connection_dropped() override { port_ = 0; }
  void relay_server_connection_failed() override { port_ = 0; }
  int port() const { return port_; }

 private:
  std::atomic<int> port_{-1};
};

struct Environment {
  Environment() : library("GetFileAbortPauseMs=0\n") {
    file_size = FileSize();
    const auto file = library.root() / "relayed.bin";
    qn_bench::WriteRandomFile(file, file_size);
    qn_bench::Execute(library.database(), "INSERT INTO t_resources (id, parentId, path, type, libType, size) VALUES (" +
                                              std::to_string(kFileId) + ", 1, '" + file.string() + "', 'f', 4, " +
                                              std::to_string(file_size) + ")");
    QNHandleGetFile::set_daemon_online_function(+[] { return true; });
    library.Listen();
    StartSocat();
    StartRelay();
  }
  ~Environment() {
    handler->stop();
    handler.reset();
    relay.reset();
    if (socat_pid > 0) {
      ::kill(socat_pid, SIGTERM);
      qn_wait_child(socat_pid);
    }
  }

  void StartSocat() {
    socat_port = FreePort();
    // No Nagle delay on either leg, and the stand-in's 64 KiB copy buffer
    // (socat's own is 8 KiB).
    socat_pid = qn_spawn(
        {"socat", "-b", "65536", "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
         "TCP:127.0.0.1:" + std::to_string(library.port()) + ",nodelay"},
        true);
    if (socat_pid < 0) std::abort();
    for (int attempt = 0; !Accepts(socat_port); ++attempt) {
      if (attempt == 500) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void StartRelay() {
    const auto folder = library.root() / "relay";
    std::filesystem::create_directories(folder);
    certs = qn_test::MakeTestCertificates(folder);
    const QNTransportSettings transport = qn_bench::TransportSettings(certs);
    qn_fake::RelayServerFake::Options options;
    options.tls = transport;
    options.host = kRelayHost;
    relay = std::make_unique<qn_fake::RelayServerFake>(options);
    if (!relay->Start()) std::abort();
    QNRelayServerConnectionSettings settings;
    settings.connection.transport = transport;
    handler = std::make_unique<QNRelayServerConnectionHandler>(kRelayHost, relay->port(), settings);
    handler->set_observer(&observer);
    handler->set_accepts_clients(true);
    if (!handler->start()) std::abort();
    while (observer.port() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (observer.port() == 0) std::abort();
  }

  std::pair<std::string, int> Endpoint(Path path) const {
    switch (path) {
      case Path::kDirect:
        return {"127.0.0.1", library.port()};
      case Path::kSocat:
        return {"127.0.0.1", socat_port};
      case Path::kRelay:
        return {kRelayHost, observer.port()};
    }
    return {};
  }

  qn_bench::LibraryBenchEnvironment library;
  std::uint64_t file_size = 0;
  int socat_port = -1;
  pid_t socat_pid = -1;
  qn_test::TestCertificates certs;
  PortObserver observer;
  std::unique_ptr<qn_fake::RelayServerFake> relay;
  std::unique_ptr<QNRelayServerConnectionHandler> handler;
};

Environment& Env() {
  static Environment environment;
  return environment;
}

void BM_GetFile(benchmark::State& state, Path path) {
  Environment& env = Env();
  const auto [host, port] = env.Endpoint(path);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qn_test::TlsTestClient client;
    if (!client.Connect(host, port)) {
      state.SkipWithError("connect failed");
      break;
    }
    const std::uint64_t got = qn_bench::Download(client, qn_bench::GetFileRequest(kFileId, 0));
    if (got != env.file_size) {
      state.SkipWithError("short download");
      break;
    }
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_GetFile, direct, Path::kDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_GetFile, socat, Path::kSocat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_GetFile, relay, Path::kRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One ping per connection, as the server closes after answering.
void BM_Ping(benchmark::State& state, Path path) {
  Environment& env = Env();
  const auto [host, port] = env.Endpoint(path);
  const qn_test::Bytes ping = qn_test::MakeSignedPing({qn_test::kDbVersion, 2, qn_test::kTokenAndroid, "", ""});
  for (auto _ : state) {
    qn_test::TlsTestClient client;
    if (!client.Connect(host, port) || !client.Send(ping)) {
      state.SkipWithError("connection failed");
      break;
    }
    auto reply = client.ReadReply();
    if (!reply || reply->type != 0xC0) {
      state.SkipWithError("no ping reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Ping, direct, Path::kDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1000);
BENCHMARK_CAPTURE(BM_Ping, socat, Path::kSocat)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1000);
BENCHMARK_CAPTURE(BM_Ping, relay, Path::kRelay)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1000);

}  // namespace
