#pragma once
// The indexes and SQL texts of the library's shared prepared statements, which
// QNDatabaseService compiles after every attach of the library, and the
// folder-prefix pattern that statements kStmtDeleteByPathLike and
// kStmtSelectChildFolders take.
//
// Texts name tables without a database prefix: SQLite finds t_new_resources in
// the in-memory main database and the other tables in the attached library.

#include <string>

enum _Statements : int {
  kStmtSelectPurgePage = 0,
  kStmtDeleteByRowId = 1,
  kStmtDeleteByPath = 2,
  kStmtDeleteByPathLike = 3,
  kStmtInsertNewResource = 4,
  kStmtSelectChanges = 5,
  kStmtInsertResource = 6,
  kStmtUpdateResource = 7,
  kStmtCountLibraries = 8,
  kStmtInsertLibrary = 9,
  kStmtSelectRootFolders = 10,
  kStmtSelectRowIdById = 11,
  kStmtUpdateRootFolderParent = 12,
  kStmtUpdateFavorite = 13,
  kStmtSelectMetadataPending = 14,
  kStmtUpdateMetadata = 15,
  kStmtSelectSizeIdByPath = 16,
  kStmtDeleteById = 17,
  kStmtInsertWatchedResource = 18,
  kStmtFindSourcePath = 19,
  kStmtSetDestinationPath = 20,
  kStmtGetChildPaths = 21,
  kStmtSelectPathById = 22,
  kStmtSelectSequence = 23,
  kStmtSelectRevisions = 24,
  kStmtUpdatePath = 25,
  kStmtUpdateModified = 26,
  kStmtSelectChildFolders = 27,
};

inline constexpr int kQNStatementCount = 28;

// The SQL text of a statement index, or nullptr outside 0..27.
const char* QNStatementSql(int index);

// The value to bind to kStmtDeleteByPathLike and kStmtSelectChildFolders for
// "every row below this folder": the folder's path, one "/" and "%", with every
// "\", "%" and "_" of the path escaped by "\" (the statements' ESCAPE
// character), so that they match only themselves.
std::string QNFolderPrefixPattern(const std::string& folderPath);
