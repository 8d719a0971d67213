// Listing a library of 100,000 resources over loopback TLS with get
// resources, 1000 items per packet (100 signed packets on one connection):
// the time of the whole listing, rows per second, and the peak resident
// memory during it (the high-water mark is reset before each listing
// through /proc/self/clear_refs, so set-up does not count).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_library.h"

namespace {

constexpr int kResources = 100000;

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

struct Environment {
  Environment() {
    std::string sql = "BEGIN;";
    for (int i = 0; i < kResources; ++i) {
      const bool folder = i % 50 == 0;
      sql +=
          "INSERT INTO t_resources (id, parentId, path, type, libType, size, lastModified, goodMetadata, mdTitle, "
          "mdYear, mdArtist, mdDuration) VALUES (" +
          std::to_string(100000 + i) + ", " + std::to_string(100000 + i / 50 * 50) + ", '/nasvol/md0/photos/album" +
          std::to_string(i / 50) + (folder ? "" : "/picture_" + std::to_string(i) + ".jpg") + "', '" +
          (folder ? "d" : "f") + "', " + (folder ? "15" : "2") + ", 2480112, 1700000000, 1, 'Title " +
          std::to_string(i) + "', 2020, 'Artist', 215.5);";
    }
    qn_bench::Execute(library.database(), sql + "COMMIT;");
    library.Listen();
  }

  qn_bench::LibraryBenchEnvironment library;
};

Environment& Env() {
  static Environment environment;
  return environment;
}

void BM_ListLibraryByPages(benchmark::State& state) {
  Environment& env = Env();
  const qn_test::Bytes request =
      qn_bench::JsonRequest(0xC1, R"({"mid":0,"ipp":)" + std::to_string(state.range(0)) + "}");
  long peakGrowth = 0;
  int packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool reset = ResetPeak();
    const long before = PeakResidentKiB();
    state.ResumeTiming();
    qn_test::TlsTestClient client;
    if (!client.Connect("127.0.0.1", env.library.port()) || !client.Send(request)) {
      state.SkipWithError("connect failed");
      break;
    }
    packets = 0;
    while (auto reply = client.ReadReply()) {
      if (reply->IsBinaryError()) {
        state.SkipWithError("error reply");
        break;
      }
      ++packets;
    }
    state.PauseTiming();
    if (reset) peakGrowth = std::max(peakGrowth, PeakResidentKiB() - before);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kResources);
  state.counters["packets"] = packets;
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peakGrowth);
  state.counters["peak_rss_KiB"] = static_cast<double>(PeakResidentKiB());
}
BENCHMARK(BM_ListLibraryByPages)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
