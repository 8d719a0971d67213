#pragma once
// Shared pieces of the library benchmarks: the source tree (for the shipped
// MIME files and the model schema), the MIME tables registered where the
// metadata extractor keeps them, a work folder on tmpfs when there is one,
// the model database, a count from the environment and SQL text quoting.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/qn_service.h"
#include "library/qn_mime_tables.h"

namespace qn_bench {

namespace fs = std::filesystem;

inline const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();

class BenchMimeTables : public QNService, public QNMimeTables {
 public:
  BenchMimeTables() {
    LoadMimeFiles((kSourceDir / "data/mime.types").string(), (kSourceDir / "data/mime.mappings").string());
  }
};

// A positive number from the environment, or the default.
inline int CountFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : fallback;
}

// A new folder under /dev/shm (tmpfs) when it exists, else the temporary
// folder; empty when it cannot be made.
inline fs::path WorkFolder(const std::string& prefix) {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
}

inline bool RunSql(const fs::path& file, const std::string& sql) {
  sqlite3* connection = nullptr;
  const bool ok = sqlite3_open(file.c_str(), &connection) == SQLITE_OK &&
                  sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(connection);
  return ok;
}

// The model library database, built from the checked-in schema.
inline bool MakeModel(const fs::path& model) {
  std::ifstream in(kSourceDir / "data/model/quarnel_model.sql");
  std::stringstream schema;
  schema << in.rdbuf();
  return RunSql(model, schema.str());
}

// A text as an SQL literal.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') {
      quoted += '\'';
    }
  }
  return quoted + "'";
}

}  // namespace qn_bench
