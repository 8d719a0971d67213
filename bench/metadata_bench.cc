// The metadata of a whole library: the tree of QN_BENCH_TREE (by default a
// small one of bench/make_media_tree.py's kinds made here) scanned into a new
// library with the pause off, then the time from the metadata extractor's
// start until every file row has goodMetadata 1, with the real
// quarnel_mediainfo of this build under cpulimit at QN_BENCH_CPU_LIMIT
// percent (default: the daemon's default; 0 means no limit). Beside it, where
// the time went: the helper's CPU time (from /proc while it runs) and this
// process's. With QN_BENCH_METADATA_DUMP set, every file's stored metadata is
// written to that file, one row a line in path order, SQL-quoted: two builds
// store the same values when their dumps are the same bytes.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/qn_constants.h"
#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_helper_processes_manager.h"
#include "daemon/qn_preferences.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_mediainfo_client.h"
#include "library/qn_metadata_service.h"
#include "library/qn_notification_service.h"
#include "library/qn_result_set.h"
#include "library/qn_scanning_service.h"
#include "library/qn_sql_statement.h"
#include "library_bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a query that yields one integer and returns the first column of its first row, or -1 when
// the statement cannot be prepared, fails or gives no row. The timed loop below waits for exactly
// 0, so a failed count reads as work left and cannot end the measurement early.
long long Count(const std::shared_ptr<QNDatabaseService>& db, const std::string& sql) {
  // Declared before the statement, so it is destroyed after it: the rows and the statement are
  // released while the shared lock is still held.
  QNLibraryLock lock(*db, QNLibraryLock::kShared);
  QNSqlStatement statement(db);
  long long value = -1;
  bool error = true;
  if (statement.Prepare(sql)) {
    const auto rows = statement.ExecuteQuery(&error);
    if (!error && rows->HasData()) {
      rows->GetInt64Value(0, &value);
    }
  }
  return value;
}

// User plus system CPU seconds of a process, 0 when it is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in brackets, which may itself hold spaces or brackets, so
  // the fields are counted from the last ')'. A process that is gone gives an empty text and ends
  // here with 0.
  const auto end = text.rfind(')');
  if (end == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  // The text after ") " starts at field 3, the state; fields 14 and 15 are user and system time in
  // clock ticks. With 250 and 50 ticks at 100 ticks a second the result is 3.0 seconds.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The stored metadata of every file, one SQL-quoted row a line.
bool DumpMetadata(const std::shared_ptr<QNDatabaseService>& db, const fs::path& out) {
  QNLibraryLock lock(*db, QNLibraryLock::kShared);
  QNSqlStatement statement(db);
  // quote() turns NULL into the word NULL; a bare NULL joined with || would make the whole line
  // NULL. It also keeps a missing value apart from an empty one: title O'Brien without a year
  // gives 'O''Brien'|NULL.
  if (!statement.Prepare("SELECT quote(path) || '|' || quote(mdTitle) || '|' || quote(mdYear) || '|' || "
                         "quote(mdGenre) || '|' || quote(mdDuration) || '|' || quote(mdArtist) || '|' || "
                         "quote(mdAlbum) || '|' || quote(mdAlbumArtist) || '|' || quote(mdTrack) || '|' || "
                         "quote(mdDescription) || '|' || quote(mdRating) || '|' || quote(libType) || '|' || "
                         "quote(mdTaken) FROM t_resources WHERE size IS NOT NULL ORDER BY path")) {
    return false;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  bool error = true;
  for (auto rows = statement.ExecuteQuery(&error); !error && rows->HasData(); rows->NextData()) {
    const char* line = nullptr;
    rows->GetTextValue(0, &line);
    file << (line != nullptr ? line : "") << '\n';
  }
  return !error && file.good();
}

// RUSAGE_SELF sums all threads of this process but no child processes, so the helper's time is not
// in it. Whole seconds and microseconds are added apart: 2 s + 300000 us user and 1 s + 900000 us
// system make 4.2.
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_MetadataOfTheWholeTree(benchmark::State& state) {
  qn_log_level = kQNLogWarn;
  const fs::path work = qn_bench::WorkFolder("qn-metadata-bench");
  const char* given = std::getenv("QN_BENCH_TREE");
  // A generated tree lies inside the work folder and goes away with it at the end; a tree named by
  // the environment is scanned where it is.
  const fs::path root = given != nullptr ? fs::path(given) : work / "tree";
  if (given == nullptr) {
    const std::string command = "python3 " + (qn_bench::kSourceDir / "bench/make_media_tree.py").string() + " " +
                                root.string() + " --files " +
                                std::to_string(qn_bench::CountFromEnvironment("QN_METADATA_BENCH_FILES", 2000));
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tree");
      return;
    }
  }
  const char* limitText = std::getenv("QN_BENCH_CPU_LIMIT");
  // Not CountFromEnvironment, which would replace 0 by the default: here 0 is a valid setting and
  // has to reach the configuration.
  const int limit = limitText != nullptr ? std::atoi(limitText) : kDefaultCpuPercentage;
  // The helper folder: this build's quarnel_mediainfo and the system's
  // cpulimit, where the daemon looks for both.
  const fs::path helpers = work / "helpers";
  const fs::path sockets = work / "sockets";
  fs::create_directories(helpers);
  fs::create_directories(sockets);
  // Two levels up from the running program, then bin: /build/bench/metadata_bench leads to
  // /build/bin/quarnel_mediainfo.
  fs::create_symlink(fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin/quarnel_mediainfo",
                     helpers / "quarnel_mediainfo");
  fs::create_symlink("/usr/bin/cpulimit", helpers / "cpulimit");
  // The last argument 1 replaces a value inherited from the caller's environment, so the run uses
  // the folders made here.
  setenv(kQNHelperProcessesPathVariable, helpers.c_str(), 1);
  setenv(QNProcessHelperSocket::kQNHelperSocketFolderVariable, sockets.c_str(), 1);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before Init reads it.
  std::ofstream(work / "quarnel.conf") << "MimeTypesFile=" << (qn_bench::kSourceDir / "data/mime.types").string()
                                       << "\nMimeMappingsFile="
                                       << (qn_bench::kSourceDir / "data/mime.mappings").string()
                                       << "\nQuarnelDataFolder=" << work.string() << "\nUserDataPath=" << work.string()
                                       << "\nMetadataProcessMaxCPU=" << limit << "\n";
  auto preferences = std::make_shared<QNPreferences>();
  (void)preferences->Init((work / "quarnel.conf").string());
  QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences);

  const fs::path model = work / "model.db";
  const fs::path user = work / "user.db";
  auto db = std::make_shared<QNDatabaseService>();
  // The order matters: the model file is built first, and Initialize is not tried when that fails.
  if (!qn_bench::MakeModel(model) || !db->Initialize(user.string(), model.string())) {
    state.SkipWithError("database");
    return;
  }
  QNServiceRegistry::RegisterService(QNDatabaseService::kName, db);
  // Only initialized here; Start waits for the timed loop, after the scan and the helper's set-up.
  auto metadata = std::make_shared<QNMetadataService>(db);
  (void)metadata->Initialize();
  QNServiceRegistry::RegisterService(QNMetadataService::kName, metadata);
  auto watcher = std::make_shared<QNNotificationService>(db);
  (void)watcher->InitNotificationSystem();
  QNServiceRegistry::RegisterService(QNNotificationService::kName, watcher);
  auto scanner = std::make_shared<QNScanningService>(QNScanningService::Settings{std::chrono::milliseconds(0)});
  if (!scanner->Initialize() || !scanner->SetRootFolders({root.string()})) {
    state.SkipWithError("scan");
    return;
  }
  auto manager = std::make_shared<QNHelperProcessesManager>();
  QNServiceRegistry::RegisterService(kQNHelperProcessesManager, manager);
  auto client = std::make_shared<QNMediaInfoClient>(2, work, helpers);
  if (!manager->AddProcess(client, kQNMediaInfoHelper)) {
    state.SkipWithError("quarnel_mediainfo");
    return;
  }
  // Counted once, before the clock starts, with the same size filter as the pending query, so the
  // rate refers to the rows being waited for.
  const long long files = Count(db, "SELECT count(*) FROM t_resources WHERE size IS NOT NULL");
  const std::string pending = "SELECT count(*) FROM t_resources WHERE size IS NOT NULL AND goodMetadata != 1";
  double seconds = 0;
  double helperCpu = 0;
  double ownCpu = 0;
  for (auto _ : state) {
    const double ownBefore = OwnCpuSeconds();
    const auto start = Clock::now();
    (void)metadata->Start();
    while (Count(db, pending) != 0) {
      // The helper's CPU time is a running total, so the highest reading is kept. If the helper
      // has gone, the reading is 0 and the earlier one stands: 1.2, 3.4, 0 gives 3.4.
      helperCpu = std::max(helperCpu, CpuSeconds(client->pid()));
      // Seldom: the count walks the whole library, in this process.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The end is noticed only at the next count, so the time can run over by about one sleep: work
    // done 0.1 s into a pause is seen some 0.4 s later.
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    helperCpu = std::max(helperCpu, CpuSeconds(client->pid()));
    // Includes the cost of the polling counts themselves, which run in this process.
    ownCpu = OwnCpuSeconds() - ownBefore;
    state.SetIterationTime(seconds);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["cpu_limit_pct"] = limit;
  state.counters["seconds"] = seconds;
  state.counters["files_per_s"] = static_cast<double>(files) / seconds;
  state.counters["helper_cpu_s"] = helperCpu;
  state.counters["daemon_cpu_s"] = ownCpu;
  // Runs after the clock has stopped, so the dump is not in the figures. A failed dump marks the
  // run as failed but does not return, so the shutdown below still takes place.
  if (const char* dump = std::getenv("QN_BENCH_METADATA_DUMP"); dump != nullptr && !DumpMetadata(db, dump)) {
    state.SkipWithError("metadata dump");
  }
  // The extractor stops before its helper processes are cleared, and the database stops last, once
  // the services using it are out of the registry.
  metadata->Stop();
  manager->ClearProcesses();
  scanner->Stop();
  // Helper manager first and preferences last, the reverse of the order in which they were
  // registered.
  for (const auto& name : {kQNHelperProcessesManager, QNScanningService::kName, QNNotificationService::kName,
                           QNMetadataService::kName, QNDatabaseService::kName, kQNPreferencesServiceName}) {
    QNServiceRegistry::RemoveService(name);
  }
  db->Stop();
  std::error_code ignored;
  // Removes the helper links, not the programs they point to; the error code overload keeps a
  // failed clean-up from throwing.
  fs::remove_all(work, ignored);
}

// One iteration, because the first pass leaves no pending rows for a second to work on. Manual
// time makes the reported figure the one given to SetIterationTime.
BENCHMARK(BM_MetadataOfTheWholeTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
