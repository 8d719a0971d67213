// Download of one large library file over loopback TLS with the get-file
// request (details reply, then 131072-byte chunks, the path looked up again
// after every chunk): MB/s, and the server's CPU seconds per GiB, which is
// the process's CPU time less the client thread's (the client can be the
// bottleneck, so CPU per GiB is the fairer figure).
//
// The file: $QN_BENCH_FILE when set (bench/download_vs_nginx.sh passes the
// file nginx serves), else a file of $QN_BENCH_FILE_MB MiB (default 1024) of
// pseudo-random bytes made in a temporary folder.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_library.h"
#include "transfer_bench.h"

namespace {

constexpr std::int64_t kFileId = 7001;

using Environment = qn_bench::GetFileServer;

Environment& Env() {
  static Environment environment(kFileId, "download.bin");
  return environment;
}

void BM_GetFileDownload(benchmark::State& state) {
  Environment& env = Env();
  const qn_test::Bytes request = qn_bench::GetFileRequest(kFileId, 0);
  qn_bench::ServerCpu serverCpu;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qn_test::TlsTestClient client;
    if (!client.Connect("127.0.0.1", env.library.port())) {
      state.SkipWithError("connect failed");
      break;
    }
    serverCpu.Start();
    const std::uint64_t got = qn_bench::Download(client, request);
    serverCpu.Stop();
    if (got != env.file_size) {
      state.SkipWithError("short download");
      break;
    }
    bytes += got;
  }
  qn_bench::ReportTransfer(state, bytes, serverCpu);
}
BENCHMARK(BM_GetFileDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
