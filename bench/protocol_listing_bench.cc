// Listing a library of 100,000 resources over loopback TLS with get
// resources, 1000 items per packet (100 signed packets on one connection):
// the time of the whole listing, rows per second, and the peak resident
// memory during it (the high-water mark is reset before each listing
// through /proc/self/clear_refs, so set-up does not count).
//
// Beside it, the floor: the same listing statement run page by page with
// the same keyset (revisionId > the page's last, 1000 a page) on the same
// library, every column of every row read, nothing else. The ratio of the
// two is what the server adds per row. Run with
//   --benchmark_filter='BM_ListLibraryByPages|BM_RawKeysetSelect' --benchmark_repetitions=N
// to have both side by side; "rss_KiB" is the whole process's resident
// memory after the listings (server, library and client in one process).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_library.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_result_set.h"
#include "library/qn_sql_statement.h"
#include "protocol/qn_handle_get_resources.h"

namespace {

constexpr int kResources = 100000;

long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}
long PeakResidentKiB() { return StatusKiB("VmHWM:"); }
long ResidentKiB() { return StatusKiB("VmRSS:"); }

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
    // The set-up text is gone; give its pages back so that the resident
    // size shows what the running server holds.
    sql.clear();
    sql.shrink_to_fit();
    malloc_trim(0);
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
  state.counters["rss_KiB"] = static_cast<double>(ResidentKiB());
}
BENCHMARK(BM_ListLibraryByPages)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every value of a row, read by its storage class.
void TouchRow(const QNResultSet& row, std::int64_t& last, std::size_t& bytes) {
  for (int column = 0; column < 23; ++column) {
    long long integer = 0;
    double real = 0;
    const char* text = nullptr;
    if (row.GetInt64Value(column, &integer)) {
      if (column == 18) last = integer;
    } else if (row.GetDoubleValue(column, &real)) {
      benchmark::DoNotOptimize(real);
    } else if (row.GetTextValue(column, &text) && text != nullptr) {
      bytes += std::strlen(text);
    }
  }
}

void BM_RawKeysetSelect(benchmark::State& state) {
  Env();
  auto service = QNServiceRegistry::RetriveService<QNDatabaseService>(QNDatabaseService::kName);
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::int64_t after = 0;
    for (;;) {
      QNSqlStatement listing(service);
      if (!listing.Prepare(QNHandleGetResources::kListingSql)) {
        state.SkipWithError("prepare failed");
        return;
      }
      listing.BindInt64(1, after);
      listing.BindInt64(2, state.range(0));
      QNLibraryLock hold(*service, QNLibraryLock::kShared);
      bool error = true;
      auto page = listing.ExecuteQuery(&error);
      std::size_t count = 0;
      for (; !error && page->HasData(); page->NextData(), ++count) TouchRow(*page, after, bytes);
      rows += count;
      if (error || count == 0) break;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_RawKeysetSelect)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
