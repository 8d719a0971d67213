#pragma once
// A forward-only cursor over the rows of one run of a statement. It shares the
// statement's compiled handle, so the handle lives until the last of the
// statement and its result sets goes; whichever goes last finalizes it.
//
// Threads: used by one thread at a time, the one that runs the statement, under
// the library lock (see QNDatabaseService). A result set describes the
// statement's current run only: once the statement is reset or run again, its
// older result sets no longer describe its rows.
//
// The getters never convert: each succeeds only when the column exists and its
// value in the current row has exactly the storage class the getter reads.

#include <sqlite3.h>

#include <memory>

class QNResultSet {
 public:
  // The empty result set: no handle, no row.
  QNResultSet();
  // A cursor standing on the row that the statement's last step produced.
  explicit QNResultSet(std::shared_ptr<sqlite3_stmt> handle);
  QNResultSet(const QNResultSet&) = delete;
  QNResultSet& operator=(const QNResultSet&) = delete;
  virtual ~QNResultSet();

  bool HasData() const;
  // One more step; a step error ends the iteration silently.
  void NextData();

  // Columns count from 0. INTEGER for the first two (the first keeps the low
  // 32 bits), FLOAT for the double, TEXT for the text, whose pointer is
  // SQLite's own and valid until the next step, reset or finalize.
  bool GetIntValue(int column, int* value) const;
  bool GetInt64Value(int column, long long* value) const;
  bool GetDoubleValue(int column, double* value) const;
  bool GetTextValue(int column, const char** value) const;

 private:
  bool ColumnHasType(int column, int storageClass) const;

  std::shared_ptr<sqlite3_stmt> handle_;
  bool has_row_ = false;
};
