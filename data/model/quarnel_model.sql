-- The model library database "quarnel.db" that ships beside the daemon. The
-- daemon copies it for every new user and again, as a fresh library, whenever
-- a user's library holds another version. It never creates these tables
-- itself, so everything the library needs is here. Build it with
-- scripts/make-model-db.
--
-- Declared types give exactly the storage classes the daemon reads (its column
-- getters never convert): TEXT for texts, INTEGER for numbers, REAL for the
-- duration, so a whole-number duration stays a FLOAT.

PRAGMA journal_mode = DELETE;

BEGIN TRANSACTION;

-- One row per file, folder or virtual library. At most one row per id: a second
-- insert of an id is ignored (0 rows changed) instead of failing, so a file
-- seen twice (a walk and a watcher event, a hard link) never gets two rows
-- and never aborts the batch it came in. The constraint's index serves every
-- lookup by id.
CREATE TABLE t_resources (
  id INTEGER UNIQUE ON CONFLICT IGNORE,
  parentId INTEGER,
  iNodeNumber INTEGER,
  volumeId INTEGER,
  path TEXT,
  lastModified INTEGER,
  size INTEGER,
  type TEXT,
  libType INTEGER,
  rootFolder INTEGER DEFAULT 0,
  isFavorite INTEGER DEFAULT 0,
  goodMetadata INTEGER DEFAULT 0,
  mdTaken INTEGER DEFAULT -1,
  mdTitle TEXT,
  mdYear INTEGER,
  mdGenre TEXT,
  mdDuration REAL,
  mdArtist TEXT,
  mdAlbum TEXT,
  mdAlbumArtist TEXT,
  mdTrack INTEGER,
  mdDescription TEXT,
  mdRating TEXT,
  smallThumbGenerated INTEGER(1) DEFAULT 0,
  bigThumbGenerated INTEGER(1) DEFAULT 0
);

-- Lookups by path and the folder-prefix LIKEs (case-sensitive LIKE can use a
-- BINARY index).
CREATE INDEX t_resources_path_index ON t_resources (path);

-- The change log that clients list from. AUTOINCREMENT keeps every new
-- revisionId above every earlier one, even after older rows are removed.
CREATE TABLE t_revisions (
  revisionId INTEGER PRIMARY KEY AUTOINCREMENT,
  resourceId INTEGER,
  modificationTypeId TEXT
);

CREATE INDEX t_revisions_resource_index ON t_revisions (resourceId);

-- Named numbers. "t_resources_version" is the revision id that comes next.
CREATE TABLE t_sequences (
  name TEXT PRIMARY KEY,
  value INTEGER
);

-- Named texts. 't_database_version' is the library version; clients echo it
-- in a 10-byte prefix, so it stays shorter than 10 bytes.
CREATE TABLE t_metadata (
  name TEXT PRIMARY KEY,
  value TEXT
);

INSERT INTO t_metadata (name, value) VALUES ('t_database_version', '1.0');
INSERT INTO t_sequences (name, value) VALUES ('t_resources_version', 1);

-- Every change of a resource leaves one revision, the newest, for that
-- resource: a client only needs the latest state of each resource (a deleted
-- one keeps its "delete" revision as a tombstone), and the log stays as large
-- as the library instead of growing with every metadata or thumbnail mark.
CREATE TRIGGER t_resources_revision_insert AFTER INSERT ON t_resources
BEGIN
  DELETE FROM t_revisions WHERE resourceId = NEW.id;
  INSERT INTO t_revisions (resourceId, modificationTypeId) VALUES (NEW.id, 'insert');
END;

CREATE TRIGGER t_resources_revision_update AFTER UPDATE ON t_resources
BEGIN
  DELETE FROM t_revisions WHERE resourceId = NEW.id;
  INSERT INTO t_revisions (resourceId, modificationTypeId) VALUES (NEW.id, 'update');
END;

-- A row whose id changed is, for clients, the old resource gone.
CREATE TRIGGER t_resources_revision_rekey AFTER UPDATE OF id ON t_resources
WHEN OLD.id IS NOT NEW.id
BEGIN
  DELETE FROM t_revisions WHERE resourceId = OLD.id;
  INSERT INTO t_revisions (resourceId, modificationTypeId) VALUES (OLD.id, 'delete');
END;

CREATE TRIGGER t_resources_revision_delete AFTER DELETE ON t_resources
BEGIN
  DELETE FROM t_revisions WHERE resourceId = OLD.id;
  INSERT INTO t_revisions (resourceId, modificationTypeId) VALUES (OLD.id, 'delete');
END;

CREATE TRIGGER t_revisions_next_id AFTER INSERT ON t_revisions
BEGIN
  UPDATE t_sequences SET value = NEW.revisionId + 1 WHERE name = 't_resources_version';
END;

COMMIT;
