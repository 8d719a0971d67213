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
#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_library.h"
#include "protocol/qn_handle_get_file.h"

namespace {

constexpr std::int64_t kFileId = 7001;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::filesystem::path MakeFile(const std::filesystem::path& folder) {
  if (const char* given = std::getenv("QN_BENCH_FILE")) return given;
  const char* megabytes = std::getenv("QN_BENCH_FILE_MB");
  const std::size_t size = (megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 1024) << 20;
  const auto path = folder / "download.bin";
  qn_bench::WriteRandomFile(path, size);
  return path;
}

struct Environment {
  Environment() : library("GetFileAbortPauseMs=0\n") {
    file = MakeFile(library.root());
    file_size = std::filesystem::file_size(file);
    qn_bench::Execute(library.database(), "INSERT INTO t_resources (id, parentId, path, type, libType, size) VALUES (" +
                                              std::to_string(kFileId) + ", 1, '" + file.string() + "', 'f', 4, " +
                                              std::to_string(file_size) + ")");
    QNHandleGetFile::set_daemon_online_function(+[] { return true; });
    library.Listen();
  }

  qn_bench::LibraryBenchEnvironment library;
  std::filesystem::path file;
  std::uint64_t file_size = 0;
};

Environment& Env() {
  static Environment environment;
  return environment;
}

void BM_GetFileDownload(benchmark::State& state) {
  Environment& env = Env();
  const qn_test::Bytes request = qn_bench::GetFileRequest(kFileId, 0);
  double serverCpu = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qn_test::TlsTestClient client;
    if (!client.Connect("127.0.0.1", env.library.port())) {
      state.SkipWithError("connect failed");
      break;
    }
    const double processBefore = ProcessCpuSeconds();
    const double clientBefore = ThreadCpuSeconds();
    const std::uint64_t got = qn_bench::Download(client, request);
    serverCpu += (ProcessCpuSeconds() - processBefore) - (ThreadCpuSeconds() - clientBefore);
    if (got != env.file_size) {
      state.SkipWithError("short download");
      break;
    }
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  state.counters["server_cpu_s_per_GiB"] = gib > 0 ? serverCpu / gib : 0;
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetFileDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
