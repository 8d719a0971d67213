// The scanner on real folders and a real library: virtual libraries, the
// start-up scan with its change detection, the purge, folder removal, the
// modification id, progress and stopping.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "library/qn_scanning_service.h"
#include "library/scan_test_support.h"

namespace {

namespace fs = std::filesystem;
using qn_scan_test::IdOfPath;
using qn_scan_test::ResourceRow;

// Sets access and modification time alike, in whole seconds. AT_SYMLINK_NOFOLLOW changes a link
// itself and not its target. A failed ASSERT returns from this helper only, so the calling test
// runs on and is marked failed.
void SetMtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Adds nothing to the fixture. It gives the tests their suite name and is the base for
// ScanTreeTest and StopDuringScanTest.
class ScanningServiceTest : public qn_scan_test::ScanFixture {};

// The libraries are there before any scan, because the fixture's SetUp already initialized a
// scanner. Ids run 1 to 4 in ROWID order, while libType is a separate value: Music has id 2 but
// libType 8.
TEST_F(ScanningServiceTest, NewLibraryGetsTheFourVirtualLibrariesOnce) {
  const auto libraries = Rows("WHERE type = 'l'");
  ASSERT_EQ(libraries.size(), 4u);
  const std::vector<std::pair<std::string, long long>> expected = {
      {"Documents", 1}, {"Music", 8}, {"Pictures", 2}, {"Videos", 4}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(libraries[i].id, static_cast<long long>(i + 1));
    EXPECT_EQ(libraries[i].path, expected[i].first);
    EXPECT_EQ(libraries[i].lib_type, expected[i].second);
  }
  // The mark is taken before the restart, so the search covers only what the second scanner logs.
  // The row count then confirms that nothing was added.
  const std::size_t mark = LogMark();
  Restart();
  EXPECT_TRUE(LoggedSince(mark, "QNScanningService - virtual libraries already present"));
  EXPECT_EQ(Rows("WHERE type = 'l'").size(), 4u);
}

// Ids 2 and 3 are Music and Pictures. One surviving library row is enough for the start to add
// none, so a partly emptied set is left as it is and not filled up again.
TEST_F(ScanningServiceTest, LibraryWithSomeVirtualLibrariesGetsNoMore) {
  StopServices();
  ASSERT_EQ(qn_library_test::ExecOnFile(user_, "DELETE FROM t_resources WHERE id IN (2, 3)"), "");
  StartServices();
  const auto libraries = Rows("WHERE type = 'l'");
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(libraries[0].path, "Documents");
  EXPECT_EQ(libraries[1].path, "Videos");
}

// A root with every kind of entry the walk meets.
class ScanTreeTest : public ScanningServiceTest {
 protected:
  // Each file holds the seven bytes of "content", which is the size the index test expects. The
  // names cover an upper-case extension, the SQL wildcards "%" and "_", a quote, a line break,
  // bytes that are not UTF-8, and hidden entries at both file and folder level.
  void SetUp() override {
    ScanningServiceTest::SetUp();
    for (const char* name : {"photo.jpg", "song.MP3", "docs/report.pdf", "docs/deeper/film.mkv", "100%_done.txt",
                             "under_score/x.txt", "no_extension", "quote\"and&amp.txt", "new\nline.txt",
                             "bad\xff\xfeutf8.png", ".hidden.jpg", ".hidden_dir/inside.jpg", "epoch.txt"}) {
      qn_test::WriteFile(root_ / name, "content");
    }
    fs::create_directories(root_ / "empty");
    // A modification time of 0 is a real value. The test that reads it back compares an optional
    // with 0, so a column left NULL would fail there.
    SetMtime(root_ / "epoch.txt", 0);
    // Links and the fifo are visible by name but are neither regular files nor folders. They must
    // not be indexed, and linkdir must not bring the contents of docs in a second time.
    fs::create_symlink(root_ / "photo.jpg", root_ / "link.jpg");
    fs::create_directory_symlink(root_ / "docs", root_ / "linkdir");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  }

  // Paths relative to root_, with the empty string standing for the root itself. These 16 entries
  // are what a full scan must index. An entry added in SetUp needs a line here if it is a visible
  // file or folder, and the counts in the progress test must follow.
  const std::set<std::string> visible_ = {"",
                                          "/photo.jpg",
                                          "/song.MP3",
                                          "/docs",
                                          "/docs/report.pdf",
                                          "/docs/deeper",
                                          "/docs/deeper/film.mkv",
                                          "/100%_done.txt",
                                          "/under_score",
                                          "/under_score/x.txt",
                                          "/no_extension",
                                          "/quote\"and&amp.txt",
                                          "/new\nline.txt",
                                          "/bad\xff\xfeutf8.png",
                                          "/epoch.txt",
                                          "/empty"};
};

// Checks each row against the disk and then the whole set of paths. Ids are recomputed from device
// and inode, so a row carrying another file's id fails even when its path is right.
TEST_F(ScanTreeTest, EveryVisibleFileAndFolderIsIndexedOnce) {
  ASSERT_TRUE(Scan());
  std::set<std::string> indexed;
  for (const ResourceRow& row : FileAndFolderRows()) {
    EXPECT_TRUE(indexed.insert(row.path).second) << "twice: " << row.path;
    const fs::path path(row.path);
    EXPECT_EQ(row.id, IdOfPath(path)) << row.path;
    EXPECT_EQ(row.type, fs::is_directory(fs::symlink_status(path)) ? "d" : "f") << row.path;
    // Only a configured root carries 15 and parent 0. Every other row must name the folder
    // directly above it as its parent.
    if (path == root_) {
      EXPECT_EQ(row.root_folder, 15);
      EXPECT_EQ(row.parent_id, 0);
    } else {
      EXPECT_EQ(row.parent_id, IdOfPath(path.parent_path())) << row.path;
      // The optionals tell 0 from NULL: a plain folder has rootFolder 0 and no size, while a file
      // has a size and a NULL rootFolder.
      if (row.type == "d") {
        EXPECT_EQ(row.root_folder, 0) << row.path;
        EXPECT_FALSE(row.size) << row.path;
      } else {
        EXPECT_EQ(row.size, 7) << row.path;
        EXPECT_FALSE(row.root_folder) << row.path;
      }
    }
  }
  std::set<std::string> expected;
  for (const std::string& name : visible_) {
    expected.insert(root_.string() + name);
  }
  // Comparing whole sets fails both on a missing entry and on one too many, such as a hidden file,
  // a link or the pipe.
  EXPECT_EQ(indexed, expected);
  EXPECT_EQ(RowOf(root_ / "epoch.txt")->last_modified, 0);
}

// The values are the libType numbers of the virtual libraries: 1 Documents, 2 Pictures, 4 Videos,
// 8 Music. A file without an extension gets 0 and not NULL, and neither upper case nor invalid
// UTF-8 in the name hinders the lookup.
TEST_F(ScanTreeTest, LibraryTypesComeFromTheExtension) {
  ASSERT_TRUE(Scan());
  const std::vector<std::pair<std::string, long long>> expected = {
      {"photo.jpg", 2},     {"song.MP3", 8},     {"docs/report.pdf", 1},    {"docs/deeper/film.mkv", 4},
      {"100%_done.txt", 1}, {"no_extension", 0}, {"bad\xff\xfeutf8.png", 2}};
  for (const auto& [name, type] : expected) {
    const auto row = RowOf(root_ / name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->lib_type, type) << name;
  }
}

// The watcher is initialized but never started here, so the watches come from the scan itself. The
// count of 5 is the root plus four folders, which also rules out a watch through linkdir.
TEST_F(ScanTreeTest, EveryVisibleFolderIsWatched) {
  ASSERT_TRUE(Scan());
  for (const char* folder : {"", "/docs", "/docs/deeper", "/under_score", "/empty"}) {
    EXPECT_TRUE(watcher_->IsWatched(root_.string() + folder)) << folder;
  }
  EXPECT_FALSE(watcher_->IsWatched((root_ / ".hidden_dir").string()));
  EXPECT_EQ(watcher_->WatchCount(), 5u);
}

TEST_F(ScanTreeTest, ProgressReachesTheDaemon) {
  ASSERT_TRUE(Scan());
  // The recorder keeps only the last text it was given, so this is the last message the scan set.
  EXPECT_EQ(progress_->stage_info(), "Computing total number of files... ");
  EXPECT_EQ(progress_->stage_, 2);
  // Everything not hidden is counted, links and the fifo included.
  EXPECT_EQ(progress_->total_, 18u);
  // The total of 18 is the 15 visible entries below the root plus two links and the fifo. The
  // scanned count of 16 equals the number of paths in visible_.
  EXPECT_EQ(progress_->scanned_, 16u);
  EXPECT_GE(progress_->scanned_reports_, 5);
}

TEST_F(ScanTreeTest, RescanOfAnUnchangedTreeWritesNothing) {
  ASSERT_TRUE(Scan());
  const auto before = FileAndFolderRows();
  Restart();
  // Taken after the restart, so messages from the start and its purge cannot satisfy or spoil the
  // log checks on the scan.
  const std::size_t mark = LogMark();
  ASSERT_TRUE(Scan());
  EXPECT_TRUE(LoggedSince(mark, "No changes could be determined."));
  EXPECT_FALSE(LoggedSince(mark, "Started add resorces transaction."));
  const auto after = FileAndFolderRows();
  ASSERT_EQ(after.size(), before.size());
  // Rows come back in ROWID order, so the two lists can be compared by index. An equal ROWID and
  // time show that the row was left in place.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].rowid, before[i].rowid);
    EXPECT_EQ(after[i].last_modified, before[i].last_modified);
  }
}

TEST_F(ScanningServiceTest, RestartPicksUpWhatChangedWhileDown) {
  for (const char* name : {"keep.txt", "gone.txt", "changed.txt", "moved.jpg", "replaced.txt", "sub/inner.txt"}) {
    qn_test::WriteFile(root_ / name, "old");
  }
  // An old fixed time makes the later rewrite certain to change the modification time, even if the
  // whole test runs within one second.
  SetMtime(root_ / "changed.txt", 1000);
  ASSERT_TRUE(Scan());
  const ResourceRow keep = *RowOf(root_ / "keep.txt");
  const long long movedId = RowOf(root_ / "moved.jpg")->id;
  // Marks every row as having good metadata. After the rescan a changed file must have lost the
  // mark and an untouched one must still have it, which shows which rows were rewritten.
  Execute("UPDATE t_resources SET goodMetadata = 1");

  // From here to StartServices no scanner or watcher runs, so the changes can be found only by the
  // purge at the start and by comparing disk and library in the next scan.
  StopServices();
  fs::remove(root_ / "gone.txt");
  qn_test::WriteFile(root_ / "changed.txt", "new and longer");
  qn_test::WriteFile(root_ / "added.txt", "added");
  fs::create_directories(root_ / "elsewhere");
  // A rename within one file system keeps the inode, and the id is made from device and inode. The
  // row at the new path must therefore have the old id but a new parent.
  fs::rename(root_ / "moved.jpg", root_ / "elsewhere/moved.jpg");
  // Written beside and renamed over: a new file at an old path.
  qn_test::WriteFile(root_ / "replacement", "brand new");
  fs::rename(root_ / "replacement", root_ / "replaced.txt");
  StartServices();
  ASSERT_TRUE(Scan());

  EXPECT_FALSE(RowOf(root_ / "gone.txt"));
  EXPECT_FALSE(RowOf(root_ / "moved.jpg"));
  const auto moved = RowOf(root_ / "elsewhere/moved.jpg");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, movedId);
  EXPECT_EQ(moved->parent_id, IdOfPath(root_ / "elsewhere"));
  ASSERT_TRUE(RowOf(root_ / "added.txt"));
  const auto changed = RowOf(root_ / "changed.txt");
  // "new and longer" is 14 bytes, against 3 for "old".
  EXPECT_EQ(changed->size, 14);
  EXPECT_NE(changed->last_modified, 1000);
  EXPECT_EQ(changed->good_metadata, 0);
  const auto replaced = RowOf(root_ / "replaced.txt");
  ASSERT_TRUE(replaced);
  // The file renamed over the old one has its own inode, so the row must carry the new file's id.
  // RowOf also reports a failure if the old row were still there beside it.
  EXPECT_EQ(replaced->id, IdOfPath(root_ / "replaced.txt"));
  const auto unchanged = RowOf(root_ / "keep.txt");
  EXPECT_EQ(unchanged->rowid, keep.rowid);
  EXPECT_EQ(unchanged->last_modified, keep.last_modified);
  EXPECT_EQ(unchanged->good_metadata, 1);
}

// No scan follows the second start, so the rows that go are the purge's work alone. Of 600 files
// the 300 with even numbers are deleted, which leaves 300 files and the root: 301 rows. Gaps
// spread over the whole range would expose a purge that skips rows while it deletes; f598 and f599
// check the end of it.
TEST_F(ScanningServiceTest, PurgePagesThroughLargeLibraries) {
  for (int i = 0; i < 600; ++i) {
    qn_test::WriteFile(root_ / ("f" + std::to_string(i)), "x");
  }
  ASSERT_TRUE(Scan());
  StopServices();
  for (int i = 0; i < 600; i += 2) {
    fs::remove(root_ / ("f" + std::to_string(i)));
  }
  StartServices();
  EXPECT_EQ(FileAndFolderRows().size(), 301u);
  EXPECT_FALSE(RowOf(root_ / "f598"));
  EXPECT_TRUE(RowOf(root_ / "f599"));
}

TEST_F(ScanningServiceTest, PurgeDeletesOnlyWhatCertainlyVanished) {
  qn_test::WriteFile(root_ / "a.txt", "a");
  ASSERT_TRUE(Scan());
  StopServices();
  // A path whose lookup fails for another reason than "no such file" (a
  // loop of links) keeps its row; gone and not-a-folder paths lose theirs.
  fs::create_symlink(root_ / "loop", root_ / "loop");
  // The rows are written straight into the database file while the service is stopped, since no
  // scan would create them.
  ASSERT_EQ(qn_library_test::ExecOnFile(user_,
                                        "INSERT INTO t_resources (id, path, type) VALUES "
                                        "(101, '" +
                                            (root_ / "loop/x").string() +
                                            "', 'f'), "
                                            "(102, '" +
                                            (root_ / "nothere.txt").string() +
                                            "', 'f'), "
                                            "(103, '" +
                                            (root_ / "a.txt/below").string() + "', 'f')"),
            "");
  // The three lookups fail with ELOOP, ENOENT and ENOTDIR in that order. Only the last two prove
  // that the file is gone.
  StartServices();
  EXPECT_TRUE(RowOf(root_ / "loop/x"));
  EXPECT_FALSE(RowOf(root_ / "nothere.txt"));
  EXPECT_FALSE(RowOf(root_ / "a.txt/below"));
}

// A root row without a path (a damaged library) is a missing root that holds
// nothing: the purge still removes what vanished elsewhere.
TEST_F(ScanningServiceTest, RootRowWithoutAPathDoesNotStopThePurge) {
  qn_test::WriteFile(root_ / "a.txt", "a");
  ASSERT_TRUE(Scan());
  StopServices();
  ASSERT_EQ(qn_library_test::ExecOnFile(user_,
                                        "INSERT INTO t_resources (id, path, type, rootFolder) VALUES "
                                        "(104, '', 'd', 15), (105, '" +
                                            (root_ / "nothere.txt").string() + "', 'f', 0)"),
            "");
  // Only the start-up purge runs here. It must get past the damaged root row to remove row 105,
  // and must keep a.txt, which is still on disk.
  StartServices();
  EXPECT_FALSE(RowOf(root_ / "nothere.txt"));
  EXPECT_TRUE(RowOf(root_ / "a.txt"));
}

// The root is moved aside to play an unmounted disk. Neither the purge at the start nor a scan
// that still lists the root may drop its rows, and that scan still returns true. Moving it back
// keeps the inodes, so the rows fit again and the count stays at three.
TEST_F(ScanningServiceTest, MissingRootKeepsItsRowsUntilItIsBack) {
  qn_test::WriteFile(root_ / "sub/a.jpg", "a");
  ASSERT_TRUE(Scan());
  const std::size_t rows = FileAndFolderRows().size();
  StopServices();
  const fs::path away = dir_ / "unmounted";
  fs::rename(root_, away);
  StartServices();
  EXPECT_EQ(FileAndFolderRows().size(), rows);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(FileAndFolderRows().size(), rows);
  StopServices();
  fs::rename(away, root_);
  StartServices();
  ASSERT_TRUE(Scan());
  EXPECT_EQ(FileAndFolderRows().size(), rows);
  EXPECT_TRUE(RowOf(root_ / "sub/a.jpg"));
}

// The purge cannot remove these rows, because the second folder is still on disk. They leave when
// SetRootFolders is called with a list that no longer names it.
TEST_F(ScanningServiceTest, RootsThatAreNoLongerConfiguredLeave) {
  // Resolved first, because RowOf compares path strings exactly and the library holds resolved
  // paths.
  const fs::path other = fs::canonical(dir_.path()) / "other";
  qn_test::WriteFile(root_ / "a.txt", "a");
  qn_test::WriteFile(other / "b.txt", "b");
  ASSERT_TRUE(scanner_->SetRootFolders({root_.string(), other.string()}));
  ASSERT_TRUE(RowOf(other / "b.txt"));
  Restart();
  ASSERT_TRUE(Scan());
  EXPECT_FALSE(RowOf(other));
  EXPECT_FALSE(RowOf(other / "b.txt"));
  EXPECT_TRUE(RowOf(root_ / "a.txt"));
}

TEST_F(ScanningServiceTest, SymlinkedRootIsTheSameRootAtEveryStart) {
  qn_test::WriteFile(root_ / "a.txt", "a");
  const fs::path link = dir_ / "link-to-root";
  fs::create_directory_symlink(root_, link);
  ASSERT_TRUE(scanner_->SetRootFolders({link.string()}));
  // The row is found under root_ although the scan was given the link, so paths are stored
  // resolved. A root taken for a new one at the second start would have its rows removed and added
  // again, which the ROWID comparison is there to notice.
  const long long rowid = RowOf(root_ / "a.txt")->rowid;
  Restart();
  ASSERT_TRUE(scanner_->SetRootFolders({link.string()}));
  EXPECT_EQ(RowOf(root_ / "a.txt")->rowid, rowid);
  EXPECT_EQ(RowOf(root_)->root_folder, 15);
}

TEST_F(ScanningServiceTest, NestedRootsKeepTheirMarkAndGetTheirParent) {
  const fs::path inner = root_ / "inner";
  qn_test::WriteFile(inner / "a.txt", "a");
  // The first pass indexes the inner folder, which is both a root and a subfolder of the other
  // root. The second sees it with a changed modification time, since b.txt was added between. Both
  // times it must keep 15, not the 0 of a plain subfolder.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(scanner_->SetRootFolders({root_.string(), inner.string()}));
    const auto row = RowOf(inner);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->root_folder, 15) << pass;
    EXPECT_EQ(row->parent_id, IdOfPath(root_)) << pass;
    EXPECT_EQ(RowOf(root_)->parent_id, 0);
    // A change of the inner root's time must not lower its mark.
    qn_test::WriteFile(inner / "b.txt", "b");
    Restart();
  }
}

TEST_F(ScanningServiceTest, BadRootsAreLoggedAndSkipped) {
  qn_test::WriteFile(root_ / "a.txt", "a");
  qn_test::WriteFile(dir_ / "plain-file", "x");
  fs::create_directories(dir_ / ".hidden-root");
  qn_test::WriteFile(dir_ / ".hidden-root/h.txt", "h");
  const std::size_t mark = LogMark();
  // Three unusable roots do not make the call fail or keep the last, good one from being scanned.
  EXPECT_TRUE(scanner_->SetRootFolders(
      {(dir_ / "missing").string(), (dir_ / "plain-file").string(), (dir_ / ".hidden-root").string(), root_.string()}));
  EXPECT_TRUE(LoggedSince(mark, "Scanning Service: Could not stat file " + (dir_ / "missing").string()));
  EXPECT_TRUE(LoggedSince(mark, "' is not a directory."));
  EXPECT_TRUE(LoggedSince(mark, "' is a HIDDEN directory, ignoring it."));
  // Given singly, a path that cannot be looked up returns false, while a plain file is merely
  // skipped and returns true.
  EXPECT_FALSE(scanner_->AddRootFolder((dir_ / "missing").string()));
  EXPECT_TRUE(scanner_->AddRootFolder((dir_ / "plain-file").string()));
  EXPECT_TRUE(RowOf(root_ / "a.txt"));
  // The root and a.txt; nothing from the hidden root or the plain file got in.
  EXPECT_EQ(FileAndFolderRows().size(), 2u);
}

TEST_F(ScanningServiceTest, AnEntryWhoseFolderVanishedDoesNotBlockLaterMerges) {
  qn_test::WriteFile(root_ / "gone/x.txt", "x");
  struct stat status {};
  ASSERT_EQ(::lstat((root_ / "gone/x.txt").c_str(), &status), 0);
  // Stages the entry while its file still exists. The folder is then removed, so the merge meets
  // an entry whose parent can no longer be looked up. It must drop that entry and report success,
  // or the entry would stand in the way of the following scan.
  ASSERT_TRUE(scanner_->UpdatedSavePath((root_ / "gone/x.txt").string(), status, false));
  fs::remove_all(root_ / "gone");
  EXPECT_TRUE(scanner_->WorkoutChanges());
  qn_test::WriteFile(root_ / "later.txt", "later");
  ASSERT_TRUE(Scan());
  EXPECT_TRUE(RowOf(root_ / "later.txt"));
  EXPECT_FALSE(RowOf(root_ / "gone/x.txt"));
}

// Walks on two threads (the start-up scan and a folder the watcher saw
// appear) share the staged entries and the merges: every entry of both
// arrives once.
TEST_F(ScanningServiceTest, TwoWalksAtOnceIndexEveryEntryOnce) {
  for (const char* folder : {"a", "b"}) {
    for (int i = 0; i < 300; ++i) {
      qn_test::WriteFile(root_ / folder / ("f" + std::to_string(i)), "x");
    }
  }
  // Neither walk starts at the root, so the root gets no row: 600 files and the two folders make
  // 602. The join must come before the read, or the second walk could still be adding rows.
  std::thread other([this] { (void)scanner_->AddFolder((root_ / "b").string(), false); });
  (void)scanner_->AddFolder((root_ / "a").string(), false);
  other.join();
  std::set<std::string> paths;
  for (const ResourceRow& row : FileAndFolderRows()) {
    EXPECT_TRUE(paths.insert(row.path).second) << row.path;
  }
  EXPECT_EQ(paths.size(), 602u);
}

// A merge that cannot write its batch keeps it staged: the next merge brings
// it in whole, after what was staged in between and without doubles.
TEST_F(ScanningServiceTest, ABatchThatFailedToMergeArrivesWithTheNextMerge) {
  // Writes a file and stages it without merging, so the test decides when each merge happens. Its
  // ASSERTs leave only the lambda.
  const auto stage = [this](const std::string& name) {
    qn_test::WriteFile(root_ / name, name);
    struct stat status {};
    ASSERT_EQ(::lstat((root_ / name).c_str(), &status), 0);
    ASSERT_TRUE(scanner_->UpdatedSavePath((root_ / name).string(), status, false));
  };
  stage("a.txt");
  stage("b.txt");
  // Renaming the table away makes the merge fail on a real SQL error, and renaming it back lets
  // the next one through. The library must stay empty in between, with no part of the batch
  // written.
  Execute("ALTER TABLE t_new_resources RENAME TO t_parked");
  EXPECT_FALSE(scanner_->WorkoutChanges());
  Execute("ALTER TABLE t_parked RENAME TO t_new_resources");
  EXPECT_TRUE(FileAndFolderRows().empty());
  stage("c.txt");
  EXPECT_TRUE(scanner_->WorkoutChanges());
  std::vector<std::string> paths;
  for (const ResourceRow& row : FileAndFolderRows()) {
    paths.push_back(row.path);
  }
  // Rows are read in ROWID order, so the comparison checks the order too: a and b from the failed
  // batch come before c.
  EXPECT_EQ(paths, (std::vector<std::string>{(root_ / "a.txt").string(), (root_ / "b.txt").string(),
                                             (root_ / "c.txt").string()}));
}

// Two walks may stage one path twice in a batch, the file replaced in
// between: the batch leaves the newer file's row alone at that path.
TEST_F(ScanningServiceTest, APathStagedTwiceInOneBatchKeepsTheLaterFile) {
  const fs::path path = root_ / "edited.txt";
  // Renaming a freshly written file over the path gives it a new inode each time, so one path is
  // staged with two different ids.
  const auto stage = [this, &path](const char* text) {
    qn_test::WriteFile(root_ / "beside", text);
    fs::rename(root_ / "beside", path);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    ASSERT_TRUE(scanner_->UpdatedSavePath(path.string(), status, false));
  };
  stage("first");
  // The first file stays open, so the second cannot reuse its inode.
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  stage("second");
  EXPECT_TRUE(scanner_->WorkoutChanges());
  ::close(held);
  const std::vector<ResourceRow> rows = FileAndFolderRows();
  ASSERT_EQ(rows.size(), 1u);
  // The id tells the two files apart: it must be that of the file now at the path, not of the one
  // still held open.
  EXPECT_EQ(rows[0].id, IdOfPath(path));
}

TEST_F(ScanningServiceTest, TheTwoHundredFiftiethStagedEntryMerges) {
  std::vector<fs::path> files;
  for (int i = 0; i < 250; ++i) {
    files.push_back(root_ / ("f" + std::to_string(i)));
    qn_test::WriteFile(files.back(), "x");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat status {};
    ASSERT_EQ(::lstat(files[i].c_str(), &status), 0);
    ASSERT_TRUE(scanner_->UpdatedAddIfOk(files[i].string(), status, false));
    // Index 248 is the 249th entry, and nothing may be in the library yet. The 250th starts the
    // merge by itself, as WorkoutChanges is never called here.
    if (i == 248) {
      EXPECT_TRUE(FileAndFolderRows().empty());
    }
  }
  EXPECT_EQ(FileAndFolderRows().size(), 250u);
}

// Removing a root folder takes exactly its rows, whatever "_" and "%" its
// name holds, and its watches only when asked to.
TEST_F(ScanningServiceTest, RemovingAFolderTakesOnlyItsOwnRows) {
  const fs::path base = fs::canonical(dir_.path());
  // In a LIKE pattern "_" matches any one character and "%" any run, so an unescaped "R_" would
  // also take RX, and "R%" all four. R_x begins with the text "R_" and would fall to a prefix test
  // that ignores the slash.
  for (const char* name : {"R_/a.txt", "R_/sub/b.txt", "RX/c.txt", "RX/sub/d.txt", "R%/e.txt", "R_x/f.txt"}) {
    qn_test::WriteFile(base / name, "x");
  }
  ASSERT_TRUE(scanner_->SetRootFolders(
      {(base / "R_").string(), (base / "RX").string(), (base / "R%").string(), (base / "R_x").string()}));
  const std::size_t before = FileAndFolderRows().size();
  // R_ and RX have four rows each (root, file, sub, file), R% and R_x two each. Removing R_ leaves
  // 8 and removing R% leaves 6.
  ASSERT_EQ(before, 12u);

  EXPECT_TRUE(scanner_->RemoveDirectoryFromLibrary((base / "R_").string(), true));
  EXPECT_EQ(FileAndFolderRows().size(), before - 4);
  EXPECT_FALSE(RowOf(base / "R_/sub/b.txt"));
  EXPECT_TRUE(RowOf(base / "RX/sub/d.txt"));
  EXPECT_TRUE(RowOf(base / "R_x/f.txt"));
  EXPECT_TRUE(watcher_->IsWatched((base / "R_/sub").string()));

  EXPECT_TRUE(scanner_->RemoveDirectoryFromLibrary((base / "R%").string(), false));
  EXPECT_FALSE(watcher_->IsWatched((base / "R%").string()));
  EXPECT_TRUE(watcher_->IsWatched((base / "RX").string()));
  EXPECT_TRUE(RowOf(base / "RX/c.txt"));
  EXPECT_EQ(FileAndFolderRows().size(), before - 6);

  // A folder without a row of its own: nothing happens below it either.
  EXPECT_TRUE(scanner_->RemoveDirectoryFromLibrary((base / "RX/nothing").string(), false));
  EXPECT_EQ(FileAndFolderRows().size(), before - 6);
}

TEST_F(ScanningServiceTest, RemovingAFolderWithoutKeepingWatchesUnwatchesItsSubfolders) {
  qn_test::WriteFile(root_ / "a/b/c/x.txt", "x");
  ASSERT_TRUE(Scan());
  // The root, a, b and c are watched. Removing a must drop the three below the root, not just the
  // watch of the named folder.
  ASSERT_EQ(watcher_->WatchCount(), 4u);
  EXPECT_TRUE(scanner_->RemoveDirectoryFromLibrary((root_ / "a").string(), false));
  EXPECT_EQ(watcher_->WatchCount(), 1u);
  EXPECT_TRUE(watcher_->IsWatched(root_.string()));
}

// At each start the sequence is set to one more than the highest revision id. With 5, 41 and 7
// that is 42, whatever the stored 3 said; the highest sits in the middle so that taking the first
// or last row would fail. With no revisions it goes back to 1, even down from 42.
TEST_F(ScanningServiceTest, LastModificationIdFollowsTheRevisions) {
  const auto sequence = [&] {
    return qn_library_test::QueryOnFile(user_, "SELECT value FROM t_sequences WHERE name = 't_resources_version'");
  };
  StopServices();
  ASSERT_EQ(
      qn_library_test::ExecOnFile(user_,
                                  "DELETE FROM t_revisions; "
                                  "INSERT INTO t_revisions (revisionId, resourceId) VALUES (5, 1), (41, 2), (7, 3); "
                                  "UPDATE t_sequences SET value = 3 WHERE name = 't_resources_version'"),
      "");
  StartServices();
  EXPECT_EQ(sequence(), "42");
  StopServices();
  ASSERT_EQ(qn_library_test::ExecOnFile(user_, "DELETE FROM t_revisions"), "");
  StartServices();
  EXPECT_EQ(sequence(), "1");
}

// A stopped scanner refuses the scan and writes nothing, not even the row of the root.
TEST_F(ScanningServiceTest, StopBeforeTheScanLeavesTheLibraryAlone) {
  qn_test::WriteFile(root_ / "a.txt", "a");
  scanner_->Stop();
  EXPECT_FALSE(Scan());
  EXPECT_TRUE(FileAndFolderRows().empty());
}

// A stop during a long first scan ends it at the next check; the next start
// completes the library.
struct StopCase {
  // Becomes the suffix of the test name, so it must be unique and made of characters that are
  // allowed there.
  const char* name;
  // True raises the flag the scanner reads through should_stop(); false calls the scanner's own
  // Stop().
  bool through_daemon;
};

class StopDuringScanTest : public ScanningServiceTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringScanTest, EndsPromptlyAndTheNextStartCompletes) {
  for (int folder = 0; folder < 10; ++folder) {
    for (int i = 0; i < 100; ++i) {
      qn_test::WriteFile(root_ / ("d" + std::to_string(folder)) / ("f" + std::to_string(i)), "x");
    }
  }
  // The hook runs inside the scanner's own progress report, so Stop() is called in the middle of
  // the scan and must not wait for that scan to end. The test uses "at least 250" because reports
  // need not hit that number exactly. It is late enough for some rows to be in the library and far
  // from the end.
  progress_->OnScanned([this](unsigned count) {
    if (count >= 250) {
      if (GetParam().through_daemon) {
        progress_->should_stop_ = true;
      } else {
        scanner_->Stop();
      }
    }
  });
  EXPECT_FALSE(Scan());
  const std::size_t partial = FileAndFolderRows().size();
  EXPECT_GT(partial, 0u);
  // A full scan gives 1000 files, 10 folders and the root, 1011 rows.
  EXPECT_LT(partial, 1011u);
  // The recorder outlives Restart, so the hook and the flag must both be cleared, or the second
  // scan would be stopped as well. The restart supplies a fresh scanner in place of the stopped
  // one.
  progress_->OnScanned(nullptr);
  progress_->should_stop_ = false;
  Restart();
  EXPECT_TRUE(Scan());
  EXPECT_EQ(FileAndFolderRows().size(), 1011u);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDuringScanTest,
                         ::testing::Values(StopCase{"scannerStop", false}, StopCase{"daemonStopping", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
