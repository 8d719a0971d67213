#pragma once
// Reading a daemon's library file from a test while the daemon runs: a
// read-only connection of the test's own, which waits a while for the
// daemon's write lock rather than failing at once.

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace qn_daemon_test {

// The first column of the first row as text ("" for no row or no file).
inline std::string Query(const std::filesystem::path& library, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// An SQL string literal of `text`.
inline std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace qn_daemon_test
