/*
 * Walks the rows of a SQLite statement by stepping its shared handle. HasData tells whether there
 * is a current row, NextData moves on, and the getters read from that row. When a getter returns
 * false, its output is left untouched.
 */
#include "library/qn_result_set.h"

#include <utility>

QNResultSet::QNResultSet() = default;

// Doesn't step: a handle that is not null is taken to stand on a row already.
QNResultSet::QNResultSet(std::shared_ptr<sqlite3_stmt> handle)
    : handle_(std::move(handle)), has_row_(handle_ != nullptr) {}

QNResultSet::~QNResultSet() = default;

bool QNResultSet::HasData() const { return handle_ && has_row_; }

void QNResultSet::NextData() {
  // Stepping past the end would restart the query from its first row.
  if (!HasData()) {
    return;
  }
  has_row_ = sqlite3_step(handle_.get()) == SQLITE_ROW;
}

// The type is asked for before the value is read, since a converting read would change it. NULL
// fails in every getter, and an INTEGER 3 fails in GetDoubleValue.
bool QNResultSet::ColumnHasType(int column, int storageClass) const {
  if (!HasData() || column < 0 || column >= sqlite3_column_count(handle_.get())) {
    return false;
  }
  return sqlite3_column_type(handle_.get(), column) == storageClass;
}

bool QNResultSet::GetIntValue(int column, int* value) const {
  if (!ColumnHasType(column, SQLITE_INTEGER)) {
    return false;
  }
  // A value wider than 32 bits keeps its low 32 bits (C++20 conversions wrap).
  *value = static_cast<int>(static_cast<unsigned int>(sqlite3_column_int64(handle_.get(), column)));
  return true;
}

bool QNResultSet::GetInt64Value(int column, long long* value) const {
  if (!ColumnHasType(column, SQLITE_INTEGER)) {
    return false;
  }
  *value = sqlite3_column_int64(handle_.get(), column);
  return true;
}

bool QNResultSet::GetDoubleValue(int column, double* value) const {
  if (!ColumnHasType(column, SQLITE_FLOAT)) {
    return false;
  }
  *value = sqlite3_column_double(handle_.get(), column);
  return true;
}

bool QNResultSet::GetTextValue(int column, const char** value) const {
  if (!ColumnHasType(column, SQLITE_TEXT)) {
    return false;
  }
  *value = reinterpret_cast<const char*>(sqlite3_column_text(handle_.get(), column));
  return true;
}
