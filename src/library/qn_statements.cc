#include "library/qn_statements.h"

#include <array>

namespace {

// Deviations from the plain texts, each for a fault of the plain form:
// - 3 and 27 match the folder prefix with LIKE ... ESCAPE, so a "%" or "_" in a
//   folder's name matches only itself (QNFolderPrefixPattern builds the value).
// - 5 reports a new entry whatever its modification time (a file dated 0 was
//   never indexed), and an entry that became a root folder, so a root nested in
//   another root gets its mark even when its time did not change. Its last
//   column tells whether another id holds the path of a new entry, so the
//   merge looks for the row of a replaced file only when there is one.
// - 7 never lowers a root-folder mark: a nested root walked as part of its
//   enclosing root keeps it. Roots leave through the removal of their rows.
// - 14 walks the change log in order from a revision on (?2) and stops at the
//   limit (?1), instead of sorting every file row of the library for each
//   batch (100 ms a batch at 100,000 files). Every row has its revision (the
//   model's triggers), and a stored row gets a newer one, so the pending
//   rows are found in the same order.
constexpr std::array<const char*, kQNStatementCount> kTexts = {
    // 0 kStmtSelectPurgePage
    "SELECT r.'ROWID', r.'path' FROM 't_resources' r WHERE r.'ROWID' > ? AND type != 'l' "
    "ORDER BY r.'ROWID' ASC LIMIT ?",
    // 1 kStmtDeleteByRowId
    "DELETE FROM 't_resources' WHERE ROWID = ?",
    // 2 kStmtDeleteByPath
    "DELETE FROM 't_resources' WHERE path = ?",
    // 3 kStmtDeleteByPathLike
    "DELETE FROM 't_resources' WHERE path LIKE ? ESCAPE '\\'",
    // 4 kStmtInsertNewResource
    "INSERT OR IGNORE INTO 't_new_resources' ('iNodeNumber', 'volumeId', 'path', 'timestamp', 'size', "
    "'type', 'rootFolder', 'id', 'mdTaken') VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    // 5 kStmtSelectChanges
    "SELECT nr.'iNodeNumber', nr.'volumeId', nr.'path', nr.'timestamp', r.'ROWID', r.'lastModified', "
    "nr.'size', nr.'type', nr.'rootFolder', nr.'id', nr.'mdTaken', CASE WHEN r.'ROWID' IS NULL THEN "
    "EXISTS (SELECT 1 FROM 't_resources' o WHERE o.'path' = nr.'path' AND o.'id' IS NOT nr.'id') END "
    "FROM 't_new_resources' nr LEFT JOIN 't_resources' r ON nr.'id' = r.'id' WHERE r.'ROWID' IS NULL "
    "OR nr.'timestamp' IS NOT r.'lastModified' "
    "OR (nr.'rootFolder' != 0 AND COALESCE(r.'rootFolder', 0) = 0) ORDER BY nr.'ROWID' ASC",
    // 6 kStmtInsertResource
    "INSERT INTO 't_resources' ('id', 'parentid', 'iNodeNumber', 'volumeId', 'path', 'lastModified', "
    "'size', 'type', 'libType', 'rootFolder', 'mdTaken' ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    // 7 kStmtUpdateResource
    "UPDATE 't_resources' SET 'lastModified' = ?, 'size' = ?, "
    "'rootFolder' = MAX(?, COALESCE(rootFolder, 0)), goodMetadata = 0 WHERE ROWID = ?",
    // 8 kStmtCountLibraries
    "SELECT COUNT(ROWID) FROM t_resources WHERE type = 'l'",
    // 9 kStmtInsertLibrary
    "INSERT INTO 't_resources' ('id', 'path', 'libType', 'type' ) VALUES (?, ?, ?, 'l')",
    // 10 kStmtSelectRootFolders
    "SELECT id, path FROM t_resources WHERE type='d' AND rootFolder!=0",
    // 11 kStmtSelectRowIdById
    "SELECT ROWID FROM 't_resources' WHERE id=?",
    // 12 kStmtUpdateRootFolderParent
    "UPDATE 't_resources' SET 'parentId' = ? WHERE id = ? AND type='d' AND rootFolder!=0",
    // 13 kStmtUpdateFavorite
    "UPDATE 't_resources' SET isFavorite = ? WHERE id = ?",
    // 14 kStmtSelectMetadataPending
    "SELECT res.ROWID, res.path, res.mdTaken, rev.revisionId FROM 't_revisions' rev CROSS JOIN 't_resources' res "
    "ON res.id = rev.resourceId WHERE rev.revisionId > ?2 AND res.size IS NOT NULL "
    "AND (res.goodMetadata = 0 OR res.mdTaken = -1) ORDER BY rev.revisionId ASC LIMIT ?1",
    // 15 kStmtUpdateMetadata
    "UPDATE 't_resources' SET goodMetadata = 1, mdTitle = ?, mdYear = ?, mdGenre = ?, mdDuration = ?, "
    "mdArtist = ?, mdAlbum = ?, mdAlbumArtist = ?, mdTrack = ?, mdDescription = ?, mdRating = ?, "
    "libType = ?, mdTaken = ? WHERE ROWID = ?",
    // 16 kStmtSelectSizeIdByPath
    "SELECT size, id FROM 't_resources' WHERE path = ?",
    // 17 kStmtDeleteById
    "DELETE FROM 't_resources' WHERE id = ?",
    // 18 kStmtInsertWatchedResource
    "INSERT INTO 't_resources' ('id', 'parentid', 'iNodeNumber', 'volumeId', 'path', 'lastModified', "
    "'size', 'type', 'mdTaken', 'libType') VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    // 19 kStmtFindSourcePath
    "SELECT ROWID, path, type FROM t_resources WHERE id = ?",
    // 20 kStmtSetDestinationPath
    "UPDATE t_resources SET parentId = ?, path = ? WHERE ROWID = ?",
    // 21 kStmtGetChildPaths
    "SELECT ROWID, path FROM t_resources WHERE path LIKE ? ORDER BY ROWID ASC",
    // 22 kStmtSelectPathById
    "SELECT path FROM t_resources WHERE id = ?",
    // 23 kStmtSelectSequence
    "SELECT value FROM t_sequences WHERE name = ?",
    // 24 kStmtSelectRevisions
    "SELECT rev.resourceId, parentId, isFavorite, lastModified, path, type, size, libType, mdtitle, "
    "mdYear, mdGenre, mdDuration, mdArtist, mdAlbum, mdAlbumArtist, mdTrack, mdDescription, mdRating, "
    "rev.revisionId, goodMetadata, modificationTypeId, rootFolder, mdTaken FROM 't_revisions' rev "
    "LEFT JOIN 't_resources' res ON rev.resourceId = res.id WHERE rev.revisionId > ? "
    "ORDER BY rev.revisionId ASC LIMIT ?",
    // 25 kStmtUpdatePath
    "UPDATE t_resources SET path = ? WHERE ROWID = ?",
    // 26 kStmtUpdateModified
    "UPDATE 't_resources' SET 'lastModified' = ?, 'size' = ?, goodMetadata = 0 WHERE id = ?",
    // 27 kStmtSelectChildFolders
    "SELECT id, path, type FROM t_resources WHERE type = 'd' AND path LIKE ? ESCAPE '\\'",
};

}  // namespace

const char* QNStatementSql(int index) {
  if (index < 0 || index >= kQNStatementCount) {
    return nullptr;
  }
  return kTexts[static_cast<size_t>(index)];
}

std::string QNFolderPrefixPattern(const std::string& folderPath) {
  std::string pattern;
  pattern.reserve(folderPath.size() + 8);
  for (char c : folderPath) {
    if (c == '\\' || c == '%' || c == '_') {
      pattern.push_back('\\');
    }
    pattern.push_back(c);
  }
  if (folderPath.empty() || folderPath.back() != '/') {
    pattern.push_back('/');
  }
  pattern.push_back('%');
  return pattern;
}
