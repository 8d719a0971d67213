// The library database, each beside plain SQLite doing the same work:
// - inserting N resource rows through the shared statement of the table
//   (library lock, statement guard, update hook with its registry look-up) in
//   transactions of 250 rows, as the scanner merges; beside it the same rows
//   through one plain prepared statement on a plain connection. The ratio is
//   the service's overhead per row;
// - GetFileFromId on random ids of an N-row library, from 1 and 8 threads (a
//   statement compiled per call under the shared lock); beside it a plain
//   prepare, step and finalize per lookup on the same file.
// Each insert run reports "peak_rss_kb", the process's peak resident size so
// far: run the insert benchmark alone (--benchmark_filter=Insert/100000) to
// read the database side's peak at 100,000 rows.
//
// The model is built from data/model/quarnel_model.sql, found beside this
// file's source.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "library/qn_database_service.h"
#include "library/qn_db_utils.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library/qn_sql_statement.h"

namespace {

namespace fs = std::filesystem;
// Both insert benchmarks commit in steps of this size, so they pay for the same number of commits:
// 10,000 rows make 40 transactions and 100,000 rows make 400.
constexpr int kBatch = 250;

// Steps up twice from the source path, from bench/db_bench.cc to bench to the root. If the
// compiler was given a relative path, the result is relative too, and the program must run from
// the matching directory.
fs::path SourceRoot() { return fs::path(__FILE__).parent_path().parent_path(); }

// Reads through the stream buffer in one go. A file that cannot be opened gives an empty string,
// not an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Linux reports ru_maxrss in kilobytes. It is a high-water mark that does not fall when memory is
// freed, so a larger benchmark run earlier in the same process hides the figure of a smaller one.
long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A temporary folder with a model built once; removed at exit.
class Workspace {
 public:
  // The static local is built on the first call and destroyed at normal program exit, which is
  // when the folder goes.
  static Workspace& Get() {
    static Workspace workspace;
    return workspace;
  }
  const fs::path& model() const { return model_; }
  // Hands out a path only; the caller creates the file. The counter is shared by the different
  // names, so the first two calls might give table1.db and plain2.db. It has no lock of its own:
  // the insert benchmarks run on one thread, and LookupLibrary calls this under its mutex.
  fs::path Fresh(const std::string& name) {
    const fs::path path = dir_ / (name + std::to_string(++count_) + ".db");
    fs::remove(path);
    return path;
  }
  ~Workspace() {
    // With an error code, remove_all reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  Workspace() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qn-db-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    model_ = dir_ / "quarnel.db";
    sqlite3* db = nullptr;
    sqlite3_open(model_.c_str(), &db);
    sqlite3_exec(db, ReadAll(SourceRoot() / "data/model/quarnel_model.sql").c_str(), nullptr, nullptr, nullptr);
    // Closed before anyone uses the model, because BM_InsertPlainSqlite copies it as an ordinary
    // file.
    sqlite3_close(db);
  }
  fs::path dir_;
  fs::path model_;
  int count_ = 0;
};

// Gives each row its own path: id 7 becomes a path ending in picture-7.jpg. Both insert benchmarks
// use it, so they store identical text.
std::string PathOf(long long id) { return "/nasvol/md0/Photos/2024/summer/picture-" + std::to_string(id) + ".jpg"; }

// Returns null when Initialize fails, and in that case nothing is registered. Registration has to
// come before the first insert, since the update hook looks the service up in the registry.
std::shared_ptr<QNDatabaseService> StartLibrary(const fs::path& user) {
  auto service = std::make_shared<QNDatabaseService>();
  if (!service->Initialize(user.string(), Workspace::Get().model().string())) {
    return nullptr;
  }
  QNServiceRegistry::RegisterService(QNDatabaseService::kName, service);
  return service;
}

// Unregisters first, so that new registry look-ups no longer find the service by the time it
// stops.
void StopLibrary(const std::shared_ptr<QNDatabaseService>& service) {
  QNServiceRegistry::RemoveService(QNDatabaseService::kName);
  service->Stop();
}

// Inserts rows [first, first + count) as the scanner's merge does.
bool InsertThroughTable(QNDatabaseService& service, long long first, long long count) {
  // The inner bound is cut at the end of the range, so a last batch may be short. With first 1 and
  // count 600 the batches are 1 to 250, 251 to 500 and 501 to 600.
  for (long long id = first; id < first + count; id += kBatch) {
    // The lock is taken per batch rather than for the whole run, so its cost is spread over up to
    // 250 rows.
    service.WriteLock();
    bool error = false;
    bool ok = service.BeginTransaction(&error);
    for (long long row = id; ok && row < std::min(id + kBatch, first + count); ++row) {
      // Fetched anew for each row, so the guard's acquire and release count towards the measured
      // overhead per row. An empty pointer ends the batch through the check below.
      QNScopedSqlStatementPtr insert(service.GetPreparedStatement(kStmtInsertResource));
      // The chain stops at the first bind that fails, and a row counts only if exactly one was
      // changed. Values and positions match those bound in BM_InsertPlainSqlite; change both
      // together or the ratio loses its meaning.
      ok = insert && insert->BindInt64(1, row) && insert->BindInt64(2, 1) && insert->BindInt64(3, row) &&
           insert->BindInt64(4, 2049) && insert->BindText(5, PathOf(row)) && insert->BindInt64(6, 1700000000) &&
           insert->BindInt64(7, 123456) && insert->BindText(8, "f") && insert->BindInt64(9, 2) &&
           insert->BindInt64(10, 0) && insert->BindInt64(11, -1) && insert->ExecuteUpdate() == 1;
    }
    ok = ok && service.CommitTransaction();
    // Reached after success and failure alike, because the result is tested only once the lock has
    // been released.
    service.WriteUnlock();
    if (!ok) {
      return false;
    }
  }
  return true;
}

void BM_InsertThroughStatementTable(benchmark::State& state) {
  qn_log_level = -1;
  const long long rows = state.range(0);
  for (auto _ : state) {
    // Creating the library file and starting the service stay outside the measured time, as does
    // stopping it below.
    state.PauseTiming();
    auto service = StartLibrary(Workspace::Get().Fresh("table"));
    state.ResumeTiming();
    if (!service || !InsertThroughTable(*service, 1, rows)) {
      state.SkipWithError("insert failed");
    }
    state.PauseTiming();
    StopLibrary(service);
    state.ResumeTiming();
  }
  // Reports rows per second, so runs of different sizes can be compared directly.
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}
BENCHMARK(BM_InsertThroughStatementTable)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_InsertPlainSqlite(benchmark::State& state) {
  const long long rows = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = Workspace::Get().Fresh("plain");
    // Starts from a copy of the same model, so both sides insert into the same schema.
    fs::copy_file(Workspace::Get().model(), file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* insert = nullptr;
    // Compiled once per iteration with the clock stopped, so the loop measures only bind, step and
    // reset. SQLite accepts the single-quoted names here because an identifier is expected in
    // those places.
    sqlite3_prepare_v2(db,
                       "INSERT INTO 't_resources' ('id', 'parentid', 'iNodeNumber', 'volumeId', 'path', "
                       "'lastModified', 'size', 'type', 'libType', 'rootFolder', 'mdTaken' ) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    state.ResumeTiming();
    bool ok = true;
    for (long long id = 1; ok && id <= rows; id += kBatch) {
      sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
      // Ids start at 1, so the exclusive end is rows + 1: with 10,000 rows the last batch runs
      // from 9751 to 10,000.
      for (long long row = id; ok && row < std::min(id + kBatch, rows + 1); ++row) {
        const std::string path = PathOf(row);
        sqlite3_bind_int64(insert, 1, row);
        sqlite3_bind_int64(insert, 2, 1);
        sqlite3_bind_int64(insert, 3, row);
        sqlite3_bind_int64(insert, 4, 2049);
        sqlite3_bind_text(insert, 5, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 6, 1700000000);
        sqlite3_bind_int64(insert, 7, 123456);
        sqlite3_bind_text(insert, 8, "f", 1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 9, 2);
        sqlite3_bind_int64(insert, 10, 0);
        sqlite3_bind_int64(insert, 11, -1);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        // A statement that has been stepped must be reset before it can be bound again. Clearing
        // the bindings then sets the parameters back to NULL.
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
      }
      ok = ok && sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (!ok) {
      state.SkipWithError("insert failed");
    }
    state.PauseTiming();
    // The statement goes before the connection, since sqlite3_close refuses to close while a
    // prepared statement is still open.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_InsertPlainSqlite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One library of N rows shared by the lookup benchmarks of that size.
class LookupLibrary {
 public:
  // Every benchmark thread calls this on entry: the first one builds the library while the others
  // wait on the mutex. Asking for another row count stops the old service before the new one
  // registers under the same name, so a returned reference is good only until the size changes.
  static LookupLibrary& Get(long long rows) {
    static std::unique_ptr<LookupLibrary> library;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!library || library->rows_ != rows) {
      if (library) {
        StopLibrary(library->service_);
      }
      library.reset(new LookupLibrary(rows));
    }
    return *library;
  }
  const fs::path& file() const { return file_; }
  bool ready() const { return service_ != nullptr; }

 private:
  // Fills ids 1 to rows, the range the lookups draw from. If an insert fails the service pointer
  // is dropped, which makes ready() return false.
  explicit LookupLibrary(long long rows) : rows_(rows), file_(Workspace::Get().Fresh("lookup")) {
    qn_log_level = -1;
    service_ = StartLibrary(file_);
    if (service_ && !InsertThroughTable(*service_, 1, rows)) {
      service_.reset();
    }
  }
  long long rows_;
  fs::path file_;
  std::shared_ptr<QNDatabaseService> service_;
};

void BM_GetFileFromId(benchmark::State& state) {
  const long long rows = state.range(0);
  if (!LookupLibrary::Get(rows).ready()) {
    state.SkipWithError("library set-up failed");
    return;
  }
  // Seeds are fixed and differ by thread: thread 0 uses 1, thread 7 uses 8. BM_LookupPlainSqlite
  // seeds the same way, so both sides look up the same sequence of ids.
  std::mt19937_64 random(static_cast<unsigned long long>(state.thread_index()) + 1);
  std::uniform_int_distribution<long long> ids(1, rows);
  for (auto _ : state) {
    const long long id = ids(random);
    if (GetFileFromId(static_cast<unsigned long long>(id)).empty()) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetFileFromId)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

void BM_LookupPlainSqlite(benchmark::State& state) {
  const long long rows = state.range(0);
  if (!LookupLibrary::Get(rows).ready()) {
    state.SkipWithError("library set-up failed");
    return;
  }
  sqlite3* db = nullptr;
  // Each thread opens its own read-only connection to the file the service still has open, so the
  // threads do not share a connection mutex.
  sqlite3_open_v2(LookupLibrary::Get(rows).file().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::mt19937_64 random(static_cast<unsigned long long>(state.thread_index()) + 1);
  std::uniform_int_distribution<long long> ids(1, rows);
  for (auto _ : state) {
    sqlite3_stmt* select = nullptr;
    // Compiled inside the loop on purpose, to match the statement that GetFileFromId compiles per
    // call.
    sqlite3_prepare_v2(db, "select path from t_resources where id = ?", -1, &select, nullptr);
    sqlite3_bind_int64(select, 1, ids(random));
    if (sqlite3_step(select) != SQLITE_ROW) {
      state.SkipWithError("lookup failed");
    }
    std::string path(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    benchmark::DoNotOptimize(path);
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupPlainSqlite)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
