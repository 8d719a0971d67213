// Latency of the folder watcher: from a file operation under a watched root to
// its row being visible in the library (polled every millisecond through the
// service's connection), with the watcher's default settings, for: a new
// file, an append, a file rename, the move of a folder holding 10,000 files
// and the removal of that folder. Beside them, the floor: the same path
// rewrite as one UPDATE run by the sqlite3 tool on a copy of the library.
//
// QN_WATCH_BENCH_FILES sets the size of the moved folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_mime_tables.h"
#include "library/qn_notification_service.h"
#include "library/qn_result_set.h"
#include "library/qn_scanning_service.h"
#include "library/qn_sql_statement.h"
#include "library_bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One integer from the library, read as the daemon's readers do.
long long Query(QNDatabaseService& db, const std::shared_ptr<QNDatabaseService>& shared, const std::string& sql) {
  QNLibraryLock lock(db, QNLibraryLock::kShared);
  QNSqlStatement statement(shared);
  if (!statement.Prepare(sql)) {
    return -1;
  }
  bool error = true;
  const auto rows = statement.ExecuteQuery(&error);
  long long value = -1;
  if (!error && rows->HasData()) {
    rows->GetInt64Value(0, &value);
  }
  return value;
}

// Milliseconds from the operation until the condition holds (-1 after a
// minute).
double LatencyMs(const std::function<void()>& operation, const std::function<bool()>& visible) {
  const auto start = Clock::now();
  operation();
  while (!visible()) {
    if (Clock::now() - start > std::chrono::minutes(1)) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double SqliteToolMs(const fs::path& library, const std::string& sql) {
  const std::string file = library.string();
  const char* argv[] = {"sqlite3", file.c_str(), sql.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return status == 0 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

void BM_WatcherLatency(benchmark::State& state) {
  qn_log_level = kQNLogWarn;
  const int files = qn_bench::CountFromEnvironment("QN_WATCH_BENCH_FILES", 10000);
  const fs::path work = qn_bench::WorkFolder("qn-watch-bench");
  const fs::path root = work / "root";
  const fs::path model = work / "model.db";
  const fs::path user = work / "user.db";
  fs::create_directories(root / "big");
  for (int i = 0; i < files; ++i) {
    std::ofstream(root / "big" / ("f" + std::to_string(i) + ".jpg")) << i;
  }
  if (work.empty() || !qn_bench::MakeModel(model)) {
    state.SkipWithError("set-up");
    return;
  }
  auto mime = std::make_shared<qn_bench::BenchMimeTables>();
  QNServiceRegistry::RegisterService(QNScanningService::kMimeTablesServiceName, mime);
  auto db = std::make_shared<QNDatabaseService>();
  if (!db->Initialize(user.string(), model.string())) {
    state.SkipWithError("database");
    return;
  }
  QNServiceRegistry::RegisterService(QNDatabaseService::kName, db);
  auto watcher = std::make_shared<QNNotificationService>(db);
  (void)watcher->InitNotificationSystem();
  QNServiceRegistry::RegisterService(QNNotificationService::kName, watcher);
  auto scanner = std::make_shared<QNScanningService>(QNScanningService::Settings{std::chrono::milliseconds(0)});
  (void)scanner->Initialize();
  QNServiceRegistry::RegisterService(QNScanningService::kName, scanner);
  (void)scanner->SetRootFolders({root.string()});
  (void)watcher->Start();

  const auto count = [&](const std::string& where) {
    return Query(*db, db, "SELECT COUNT(*) FROM t_resources WHERE " + where);
  };
  const auto pathIs = [&](const fs::path& path) { return "path = " + qn_bench::Quote(path.string()); };
  const auto below = [&](const fs::path& folder) {
    return "(path = " + qn_bench::Quote(folder.string()) + " OR substr(path, 1, " +
           std::to_string(folder.string().size() + 1) + ") = " + qn_bench::Quote(folder.string() + "/") + ")";
  };
  double create = 0, append = 0, rename = 0, move = 0, removal = 0;
  for (auto _ : state) {
    create = LatencyMs([&] { std::ofstream(root / "new.txt") << "x"; },
                       [&] { return count(pathIs(root / "new.txt")) == 1; });
    append = LatencyMs([&] { std::ofstream(root / "new.txt", std::ios::app) << "more"; },
                       [&] { return count(pathIs(root / "new.txt") + " AND size = 5") == 1; });
    rename = LatencyMs([&] { fs::rename(root / "new.txt", root / "renamed.txt"); },
                       [&] { return count(pathIs(root / "renamed.txt")) == 1; });
    // The probe looks up the folder's last file by the path index first and
    // counts the whole folder only once that has changed: a count scans the
    // table and holds the library's connection for milliseconds, which
    // polled every millisecond slowed the watcher it was timing.
    const fs::path lastFile = "f" + std::to_string(files - 1) + ".jpg";
    move = LatencyMs(
        [&] { fs::rename(root / "big", root / "moved"); },
        [&] { return count(pathIs(root / "moved" / lastFile)) == 1 && count(below(root / "moved")) == files + 1; });
    removal =
        LatencyMs([&] { fs::remove_all(root / "moved"); },
                  [&] { return count(pathIs(root / "moved" / lastFile)) == 0 && count(below(root / "moved")) == 0; });
    state.SetIterationTime(move / 1000.0);
  }
  watcher->Stop();
  scanner->Stop();
  // The floor: the folder's paths rewritten by one statement of the
  // sqlite3 tool on a copy of a library that holds them.
  QNServiceRegistry::RemoveService(QNScanningService::kName);
  QNServiceRegistry::RemoveService(QNNotificationService::kName);
  QNServiceRegistry::RemoveService(QNDatabaseService::kName);
  QNServiceRegistry::RemoveService(QNScanningService::kMimeTablesServiceName);
  db->Stop();
  const fs::path copy = work / "floor.db";
  fs::copy_file(user, copy);
  sqlite3* connection = nullptr;
  sqlite3_open(copy.c_str(), &connection);
  sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < files; ++i) {
    const std::string sql = "INSERT INTO t_resources (id, path, type) VALUES (" + std::to_string(900000000 + i) + ", " +
                            qn_bench::Quote((root / "big" / ("f" + std::to_string(i) + ".jpg")).string()) + ", 'f')";
    sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(connection);
  const std::string old = (root / "big").string();
  const double floor = SqliteToolMs(
      copy, "UPDATE t_resources SET path = " + qn_bench::Quote((root / "moved").string()) + " || substr(path, " +
                std::to_string(old.size() + 1) + ") WHERE path = " + qn_bench::Quote(old) + " OR substr(path, 1, " +
                std::to_string(old.size() + 1) + ") = " + qn_bench::Quote(old + "/") + ";");
  state.counters["folder_files"] = files;
  state.counters["create_ms"] = create;
  state.counters["append_ms"] = append;
  state.counters["rename_ms"] = rename;
  state.counters["folder_move_ms"] = move;
  state.counters["folder_rm_r_ms"] = removal;
  state.counters["floor_update_ms"] = floor;
  std::error_code ignored;
  fs::remove_all(work, ignored);
}

BENCHMARK(BM_WatcherLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
