#pragma once
// Shared by the file transfer benchmarks (download and upload of one large
// file): the file to move, a library serving it to get-file requests, and
// the CPU clocks that separate the server's work from the client thread's in
// one process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_library.h"
#include "protocol/qn_handle_get_file.h"

namespace qn_bench {

inline double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The server's share of the process's CPU time while it runs: the process's
// CPU time less the calling (client) thread's.
class ServerCpu {
 public:
  void Start() {
    process_ = ProcessCpuSeconds();
    thread_ = ThreadCpuSeconds();
  }
  void Stop() { seconds_ += (ProcessCpuSeconds() - process_) - (ThreadCpuSeconds() - thread_); }
  double seconds() const { return seconds_; }

 private:
  double process_ = 0;
  double thread_ = 0;
  double seconds_ = 0;
};

// The figures of a transfer benchmark: bytes per second, MB_per_s and
// server_cpu_s_per_GiB.
inline void ReportTransfer(benchmark::State& state, std::uint64_t bytes, const ServerCpu& cpu) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  state.counters["server_cpu_s_per_GiB"] = gib > 0 ? cpu.seconds() / gib : 0;
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// $QN_BENCH_FILE when set (the scripts beside a peer pass the file the peer
// moves too), else a file `name` in the folder of $QN_BENCH_FILE_MB MiB
// (default 1024) of pseudo-random bytes.
inline std::filesystem::path BenchFile(const std::filesystem::path& folder, const std::string& name) {
  if (const char* given = std::getenv("QN_BENCH_FILE")) return given;
  const char* megabytes = std::getenv("QN_BENCH_FILE_MB");
  const std::uint64_t size = (megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 1024) << 20;
  const auto path = folder / name;
  WriteRandomFile(path, size);
  return path;
}

// A library that serves one large file (BenchFile `name`, as resource
// `fileId`) to get-file requests on a loopback port, without the pause
// after an aborted transfer, with the daemon counted as online.
struct GetFileServer {
  GetFileServer(std::int64_t fileId, const std::string& name) : library("GetFileAbortPauseMs=0\n") {
    file = BenchFile(library.root(), name);
    file_size = std::filesystem::file_size(file);
    Execute(library.database(), "INSERT INTO t_resources (id, parentId, path, type, libType, size) VALUES (" +
                                    std::to_string(fileId) + ", 1, '" + file.string() + "', 'f', 4, " +
                                    std::to_string(file_size) + ")");
    QNHandleGetFile::set_daemon_online_function(+[] { return true; });
    library.Listen();
  }

  LibraryBenchEnvironment library;
  std::filesystem::path file;
  std::uint64_t file_size = 0;
};

}  // namespace qn_bench
