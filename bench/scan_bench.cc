// The scanner over a generated tree (by default 100,000 files in 1,000
// folders, on tmpfs when /dev/shm exists): a cold scan into a new library
// (services set up, purge, walk, merge: up to the "Scanning took" line) and a
// warm restart on the unchanged tree, beside the floor of the same work done
// plainly: walking and stat-ing the tree with find(1), and inserting the same
// number of rows into a copy of the model library in 250-row transactions
// with one prepared statement. The scan pause between batches is 0; with
// QN_BENCH_DEFAULT_PAUSE=1 a cold scan with the default pause is timed too.
// On a shared machine QN_BENCH_ROUNDS=N (default 1) repeats the cold scan, the
// warm restart and the floor N times, one after another in each round, and
// reports the fastest of each.
//
// QN_BENCH_TREE names a tree to scan (bench/make_media_tree.py writes the
// one bench/library_vs_minidlna.sh uses); otherwise one of
// QN_SCAN_BENCH_FILES files (100 per folder, the same mix of pictures, songs
// and texts) is made here.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "library/qn_database_service.h"
#include "library/qn_mime_tables.h"
#include "library/qn_notification_service.h"
#include "library/qn_scanning_service.h"
#include "library_bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 51.1 % pictures, 28.8 % songs, 20.1 % texts, as bench/make_media_tree.py.
void MakeTree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) {
      fs::create_directories(folder);
    }
    const int step = i % 1000;
    const char* extension = step < 511 ? ".jpg" : step < 799 ? ".mp3" : ".txt";
    std::ofstream(folder / ("f" + std::to_string(i) + extension)) << i;
  }
}

// Files and folders, the root included: the rows a scan writes.
int CountEntries(const fs::path& root) {
  int entries = 1;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries += entry.is_regular_file() || entry.is_directory() ? 1 : 0;
  }
  return entries;
}

// One run of the daemon's library services up to the end of the initial
// scan; false when a step failed.
bool ScanLibrary(const fs::path& user, const fs::path& model, const fs::path& root,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  auto db = std::make_shared<QNDatabaseService>();
  if (!db->Initialize(user.string(), model.string())) {
    return false;
  }
  QNServiceRegistry::RegisterService(QNDatabaseService::kName, db);
  auto watcher = std::make_shared<QNNotificationService>(db);
  bool ok = watcher->InitNotificationSystem();
  QNServiceRegistry::RegisterService(QNNotificationService::kName, watcher);
  auto scanner = std::make_shared<QNScanningService>(QNScanningService::Settings{pause});
  ok = ok && scanner->Initialize();
  QNServiceRegistry::RegisterService(QNScanningService::kName, scanner);
  ok = ok && scanner->SetRootFolders({root.string()});
  scanner->Stop();
  QNServiceRegistry::RemoveService(QNScanningService::kName);
  QNServiceRegistry::RemoveService(QNNotificationService::kName);
  QNServiceRegistry::RemoveService(QNDatabaseService::kName);
  db->Stop();
  return ok;
}

double FindSeconds(const fs::path& root) {
  const std::string rootText = root.string();
  const char* argv[] = {"find", rootText.c_str(), "-printf", "%s %T@\n", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows like the ones the scan writes (hashed ids, paths of the same shape),
// inserted plainly into a copy of the model; with writeAheadLog the copy
// keeps its journal as the daemon keeps the library's (a write-ahead log,
// synchronous=NORMAL), otherwise the model's own rollback journal.
double InsertSeconds(const fs::path& model, const fs::path& file, int rows, bool writeAheadLog) {
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::remove(file.string() + suffix);
  }
  fs::copy_file(model, file, fs::copy_options::overwrite_existing);
  sqlite3* connection = nullptr;
  sqlite3_open(file.c_str(), &connection);
  if (writeAheadLog) {
    sqlite3_exec(connection, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(connection,
                     "INSERT INTO t_resources (id, parentid, iNodeNumber, volumeId, path, lastModified, size, type, "
                     "libType, rootFolder, mdTaken) VALUES (?, ?, ?, ?, ?, ?, ?, 'f', 2, NULL, ?)",
                     -1, &insert, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < rows; ++i) {
    if (i % 250 == 0) {
      sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr);
    }
    // Ids as the scan makes them: hashes, not a sequence.
    sqlite3_bind_int64(insert, 1, static_cast<long long>(MakeResourceIdFrom(2049, 5000000 + i)));
    sqlite3_bind_int64(insert, 2, static_cast<long long>(MakeResourceIdFrom(2049, i / 100)));
    sqlite3_bind_int(insert, 3, i);
    sqlite3_bind_int(insert, 4, 2049);
    const std::string path = "/srv/tree/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".jpg";
    sqlite3_bind_text(insert, 5, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 6, 1700000000 + i);
    sqlite3_bind_int64(insert, 7, 6);
    sqlite3_bind_int64(insert, 8, 1700000000 + i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (i % 250 == 249 || i == rows - 1) {
      sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(connection);
  return seconds;
}

double PeakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ScanVersusFloor(benchmark::State& state) {
  qn_log_level = kQNLogWarn;
  const fs::path work = qn_bench::WorkFolder("qn-scan-bench");
  if (work.empty()) {
    state.SkipWithError("no work folder");
    return;
  }
  const char* given = std::getenv("QN_BENCH_TREE");
  const fs::path root = given != nullptr ? fs::path(given) : work / "tree";
  const fs::path model = work / "model.db";
  const fs::path user = work / "user" / "quarnel.db";
  fs::create_directories(user.parent_path());
  if (given == nullptr) {
    MakeTree(root, qn_bench::CountFromEnvironment("QN_SCAN_BENCH_FILES", 100000));
  }
  const int entries = CountEntries(root);
  auto mime = std::make_shared<qn_bench::BenchMimeTables>();
  QNServiceRegistry::RegisterService(QNScanningService::kMimeTablesServiceName, mime);
  if (!qn_bench::MakeModel(model)) {
    state.SkipWithError("model database");
    return;
  }
  const int rounds = qn_bench::CountFromEnvironment("QN_BENCH_ROUNDS", 1);
  double cold = 0;
  double warm = 0;
  double find = 0;
  double insert = 0;
  double insertWal = 0;
  bool failed = false;
  const auto fastest = [](double* best, double seconds) { *best = *best == 0 ? seconds : std::min(*best, seconds); };
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      fs::remove(user);
      auto start = Clock::now();
      const bool scanned = ScanLibrary(user, model, root);
      fastest(&cold, std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      const bool rescanned = ScanLibrary(user, model, root);
      fastest(&warm, std::chrono::duration<double>(Clock::now() - start).count());
      if (!scanned || !rescanned) {
        failed = true;
        break;
      }
      fastest(&find, FindSeconds(root));
      fastest(&insert, InsertSeconds(model, work / "floor.db", entries, false));
      fastest(&insertWal, InsertSeconds(model, work / "floor.db", entries, true));
    }
    if (failed) {
      state.SkipWithError("scan failed");
      break;
    }
    state.SetIterationTime(cold);
  }
  double paused = 0;
  if (const char* defaultPause = std::getenv("QN_BENCH_DEFAULT_PAUSE");
      defaultPause != nullptr && *defaultPause == '1') {
    fs::remove(user);
    const auto start = Clock::now();
    (void)ScanLibrary(user, model, root, QNScanningService::Settings().batch_pause);
    paused = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["entries"] = entries;
  state.counters["cold_default_pause_s"] = paused;
  state.counters["cold_s"] = cold;
  state.counters["warm_s"] = warm;
  state.counters["floor_find_s"] = find;
  state.counters["floor_insert_s"] = insert;
  state.counters["cold_over_floor"] = cold / (find + insert);
  state.counters["floor_insert_wal_s"] = insertWal;
  state.counters["cold_over_wal_floor"] = cold / (find + insertWal);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["library_MiB"] = static_cast<double>(fs::file_size(user)) / (1024.0 * 1024.0);
  QNServiceRegistry::RemoveService(QNScanningService::kMimeTablesServiceName);
  std::error_code ignored;
  fs::remove_all(work, ignored);
}

BENCHMARK(BM_ScanVersusFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
