// Copy of one large file from another server over loopback TLS: the
// outgoing get-file request (QNRequestGetFile, as a copy between two servers
// runs it) writing the chunks into a download folder, beside the test
// client fetching the same file with the same request and writing it to a
// file in the same folder (a plain get-file). Both sides are in this
// process, so the figure is the process's CPU seconds per GiB (source and
// destination together), and MB/s.
//
// The file: $QN_BENCH_FILE when set (bench/copy_vs_peer.sh passes the file
// its peer serves), else a file of $QN_BENCH_FILE_MB MiB (default 1024) of
// pseudo-random bytes made in a temporary folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench_library.h"
#include "common/qn_unique_fd.h"
#include "protocol/qn_request_get_file.h"
#include "transfer_bench.h"

namespace {

constexpr std::int64_t kFileId = 7002;

struct Environment : qn_bench::GetFileServer {
  Environment() : GetFileServer(kFileId, "copy-source.bin") {
    downloads = library.root() / "downloads";
    std::filesystem::create_directories(downloads);
    // The copying server's own TLS material, as a daemon has.
    std::filesystem::create_directories(library.root() / "copier");
    transport = qn_bench::TransportSettings(qn_test::MakeTestCertificates(library.root() / "copier"));
  }

  std::filesystem::path downloads;
  QNTransportSettings transport;
};

Environment& Env() {
  static Environment environment;
  return environment;
}

// One copy with the outgoing request; the bytes stored (0 on failure).
std::uint64_t CopyOnce(Environment& env) {
  // No uuid: the server here signs without one (no connection manager runs).
  auto request = std::make_shared<QNRequestGetFile>("127.0.0.1", env.library.port(), "", env.transport);
  request->set_client_db_version(qn_test::kDbVersion);
  request->set_source_resource_id(kFileId);
  request->set_file_name("copy.bin");
  request->set_folder_path(env.downloads.string());
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  request->set_request_finished_callback([&] {
    std::lock_guard lock(mutex);
    finished = true;
    ended.notify_all();
  });
  if (request->Start() != 0) return 0;
  {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return finished; });
  }
  if (!request->success()) return 0;
  const std::filesystem::path stored = request->stored_path();
  const std::uint64_t size = std::filesystem::file_size(stored);
  std::filesystem::remove(stored);
  return size;
}

void BM_CopyWithOutgoingRequest(benchmark::State& state) {
  Environment& env = Env();
  std::uint64_t bytes = 0;
  const double cpuBefore = qn_bench::ProcessCpuSeconds();
  for (auto _ : state) {
    const std::uint64_t got = CopyOnce(env);
    if (got != env.file_size) {
      state.SkipWithError("copy failed");
      break;
    }
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  state.counters["cpu_s_per_GiB"] = gib > 0 ? (qn_bench::ProcessCpuSeconds() - cpuBefore) / gib : 0;
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyWithOutgoingRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The test client's get-file, writing each chunk to a file as it arrives.
std::uint64_t FetchOnce(Environment& env, const qn_test::Bytes& request) {
  qn_test::TlsTestClient client;
  if (!client.Connect("127.0.0.1", env.library.port()) || !client.Send(request)) return 0;
  const auto path = env.downloads / "fetched.bin";
  QNUniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::uint64_t received = 0;
  for (;;) {
    auto head = client.ReadExactly(5);
    if (!head) break;
    const std::uint32_t length = qn_test::ReadBE32(head->data() + 1);
    if ((*head)[0] == 0xC4) {
      if (!client.ReadExactly(length + 27)) break;
      continue;
    }
    auto chunk = (*head)[0] == 0xC5 ? client.ReadExactly(length) : std::nullopt;
    if (!chunk || ::write(out.get(), chunk->data(), chunk->size()) != static_cast<ssize_t>(chunk->size())) break;
    received += length;
  }
  std::filesystem::remove(path);
  return received;
}

void BM_PlainGetFileToDisk(benchmark::State& state) {
  Environment& env = Env();
  const qn_test::Bytes request = qn_bench::GetFileRequest(kFileId, 0);
  std::uint64_t bytes = 0;
  const double cpuBefore = qn_bench::ProcessCpuSeconds();
  for (auto _ : state) {
    const std::uint64_t got = FetchOnce(env, request);
    if (got != env.file_size) {
      state.SkipWithError("short download");
      break;
    }
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  state.counters["cpu_s_per_GiB"] = gib > 0 ? (qn_bench::ProcessCpuSeconds() - cpuBefore) / gib : 0;
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainGetFileToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
