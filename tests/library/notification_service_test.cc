// The folder watcher running on real inotify over a scanned root: created,
// written, deleted and renamed files and folders reach the library, and the
// library ends consistent with the disk after bursts, lost events and
// signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "library/scan_test_support.h"
#include "protocol/private_mount.h"

namespace {

namespace fs = std::filesystem;
using qn_scan_test::DiskPaths;
using qn_scan_test::IdOfPath;
using qn_scan_test::LibraryPaths;
using qn_scan_test::ResourceRow;

// Each test changes the disk under root_ while the watcher runs and then waits for the library to
// follow. The watcher works on its own thread, so results are polled for rather than read once.
class NotificationServiceTest : public qn_scan_test::ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    // Serves as the place beyond the watched tree. Tests rename entries between here and root_,
    // and a rename only works within one file system.
    outside_ = fs::canonical(dir_.path()) / "outside";
    fs::create_directories(outside_);
  }

  // Scans the root as it is and starts the watcher.
  void Watch() {
    // Events queue up from the scan on, and the thread started next reads them. Tests that need
    // events waiting in the queue call the two steps apart and change the disk in between.
    ASSERT_TRUE(Scan());
    StartWatcher();
  }

  bool LibraryMatchesDisk() const { return LibraryPaths(FileAndFolderRows()) == DiskPaths(root_); }

  // Bulk tests give the watcher longer: every event is its own write.
  void ExpectLibraryMatchesDisk(std::chrono::seconds timeout = std::chrono::seconds(10)) const {
    // Does not end the check when it fails, so the loops below can still name each missing or
    // stale path.
    EXPECT_TRUE(qn_test::WaitFor([&] { return LibraryMatchesDisk(); }, timeout));
    const auto library = LibraryPaths(FileAndFolderRows());
    for (const std::string& path : DiskPaths(root_)) {
      EXPECT_TRUE(library.count(path)) << "missing " << path;
    }
    const auto disk = DiskPaths(root_);
    for (const std::string& path : library) {
      EXPECT_TRUE(disk.count(path)) << "stale " << path;
    }
  }

  fs::path outside_;
};

TEST_F(NotificationServiceTest, NewFolderWithAPictureIsAdded) {
  Watch();
  fs::create_directories(root_ / "new");
  qn_test::WriteFile(outside_ / "a.jpg", "jpeg");
  fs::copy_file(outside_ / "a.jpg", root_ / "new/a.jpg");
  ASSERT_TRUE(WaitForRow(root_ / "new/a.jpg"));
  const auto folder = RowOf(root_ / "new");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, "d");
  const auto file = RowOf(root_ / "new/a.jpg");
  EXPECT_EQ(file->type, "f");
  EXPECT_EQ(file->lib_type, 2);
  EXPECT_EQ(file->id, IdOfPath(root_ / "new/a.jpg"));
  EXPECT_EQ(file->parent_id, folder->id);
  // The row can appear on the create event, before the copy has written its four bytes, so the
  // size gets a wait of its own.
  EXPECT_TRUE(qn_test::WaitFor([&] { return RowOf(root_ / "new/a.jpg")->size == 4; }));
  EXPECT_TRUE(watcher_->IsWatched((root_ / "new").string()));
}

// Files land in the new folders right after these are made, possibly before the watcher has a
// watch on them. Such files send it no event and have to be found by reading the folder.
TEST_F(NotificationServiceTest, TreeCreatedAtOnceIsAddedWhole) {
  Watch();
  for (int i = 0; i < 20; ++i) {
    qn_test::WriteFile(root_ / "tree" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".mp3"), "x");
  }
  ExpectLibraryMatchesDisk();
  EXPECT_TRUE(watcher_->IsWatched((root_ / "tree/d3").string()));
}

TEST_F(NotificationServiceTest, HiddenNamesAndLinksGetNoRow) {
  Watch();
  const std::size_t mark = LogMark();
  qn_test::WriteFile(root_ / ".secret.jpg", "x");
  fs::create_symlink(root_ / ".secret.jpg", root_ / "link.jpg");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Written last, so once its row exists the events before it have been handled and the missing
  // rows are really missing.
  qn_test::WriteFile(root_ / "marker.txt", "x");
  ASSERT_TRUE(WaitForRow(root_ / "marker.txt"));
  // The marker's row and the one that scanning the empty root left behind.
  EXPECT_EQ(FileAndFolderRows().size(), 2u);
  EXPECT_TRUE(LoggedSince(mark, "' is a HIDDEN object, ignoring!"));
  EXPECT_TRUE(LoggedSince(mark, "' is a symlink, ignoring."));
}

TEST_F(NotificationServiceTest, AppendUpdatesSizeTimeAndMetadataMark) {
  qn_test::WriteFile(root_ / "f.txt", "abc");
  Watch();
  // Puts the row in a state the watcher would not leave after a change, so that the reset of both
  // columns can be seen.
  Execute("UPDATE t_resources SET goodMetadata = 1, lastModified = 5");
  {
    std::ofstream out(root_ / "f.txt", std::ios::app);
    out << "defg";
  }
  ASSERT_TRUE(qn_test::WaitFor([&] { return RowOf(root_ / "f.txt")->size == 7; }));
  const auto row = RowOf(root_ / "f.txt");
  EXPECT_EQ(row->good_metadata, 0);
  EXPECT_NE(row->last_modified, 5);
}

TEST_F(NotificationServiceTest, DeletedFileAndTreeLeave) {
  qn_test::WriteFile(root_ / "f.txt", "x");
  qn_test::WriteFile(root_ / "tree/a/b/c.txt", "x");
  qn_test::WriteFile(root_ / "tree/d.txt", "x");
  Watch();
  fs::remove(root_ / "f.txt");
  ASSERT_TRUE(WaitForRow(root_ / "f.txt", false));
  fs::remove_all(root_ / "tree");
  ExpectLibraryMatchesDisk();
  // Only the root's watch may remain. Those of the deleted folders have to be given up as well.
  EXPECT_TRUE(qn_test::WaitFor([&] { return watcher_->WatchCount() == 1; }));
}

TEST_F(NotificationServiceTest, RenamedFileKeepsItsRow) {
  qn_test::WriteFile(root_ / "old name.jpg", "x");
  Watch();
  const ResourceRow before = *RowOf(root_ / "old name.jpg");
  fs::rename(root_ / "old name.jpg", root_ / "new name.jpg");
  ASSERT_TRUE(WaitForRow(root_ / "new name.jpg"));
  const ResourceRow after = *RowOf(root_ / "new name.jpg");
  // The same rowid shows that the row was updated in place, not deleted and inserted anew.
  EXPECT_EQ(after.rowid, before.rowid);
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.parent_id, before.parent_id);
  EXPECT_FALSE(RowOf(root_ / "old name.jpg"));
}

TEST_F(NotificationServiceTest, MovedFolderTakesItsContentsAndWatches) {
  qn_test::WriteFile(root_ / "new/a.jpg", "x");
  qn_test::WriteFile(root_ / "new/sub/b.txt", "x");
  fs::create_directories(root_ / "other");
  Watch();
  const long long folderId = RowOf(root_ / "new")->id;
  const long long fileId = RowOf(root_ / "new/sub/b.txt")->id;
  fs::rename(root_ / "new", root_ / "other/ren");
  // Waits for the deepest path, so the checks below don't run on a half-moved tree.
  ASSERT_TRUE(WaitForRow(root_ / "other/ren/sub/b.txt"));
  EXPECT_EQ(RowOf(root_ / "other/ren")->id, folderId);
  // The folder keeps its id but hangs under its new parent, while the rows below it change only
  // their paths.
  EXPECT_EQ(RowOf(root_ / "other/ren")->parent_id, IdOfPath(root_ / "other"));
  EXPECT_EQ(RowOf(root_ / "other/ren/sub/b.txt")->id, fileId);
  EXPECT_TRUE(watcher_->IsWatched((root_ / "other/ren/sub").string()));
  EXPECT_FALSE(watcher_->IsWatched((root_ / "new/sub").string()));
  // Events of the moved subfolders carry the new paths.
  fs::create_directories(root_ / "other/ren/sub/deeper");
  qn_test::WriteFile(root_ / "other/ren/sub/x.txt", "x");
  ASSERT_TRUE(WaitForRow(root_ / "other/ren/sub/x.txt"));
  ASSERT_TRUE(WaitForRow(root_ / "other/ren/sub/deeper"));
  ExpectLibraryMatchesDisk();
}

TEST_F(NotificationServiceTest, MovedOutLeavesAndMovedBackReturnsWithItsId) {
  qn_test::WriteFile(root_ / "a.jpg", "x");
  qn_test::WriteFile(root_ / "folder/inner/b.txt", "x");
  Watch();
  const long long id = RowOf(root_ / "a.jpg")->id;
  fs::rename(root_ / "a.jpg", outside_ / "a.jpg");
  ASSERT_TRUE(WaitForRow(root_ / "a.jpg", false));
  fs::rename(outside_ / "a.jpg", root_ / "a.jpg");
  ASSERT_TRUE(WaitForRow(root_ / "a.jpg"));
  EXPECT_EQ(RowOf(root_ / "a.jpg")->id, id);

  fs::rename(root_ / "folder", outside_ / "folder");
  ExpectLibraryMatchesDisk();
  // Nothing below a folder that left is watched any more.
  EXPECT_TRUE(qn_test::WaitFor([&] { return watcher_->WatchCount() == 1; }));
  // Made while the folder is out of the watcher's sight, so it can only get a row when the
  // returning folder is walked.
  qn_test::WriteFile(outside_ / "folder/inner/c.txt", "x");
  fs::rename(outside_ / "folder", root_ / "back");
  ASSERT_TRUE(WaitForRow(root_ / "back/inner/c.txt"));
  ExpectLibraryMatchesDisk();
}

// For the library, a rename to a hidden name is a deletion, and a rename from a hidden name to a
// visible one is an addition. For a folder this covers the whole tree and its watches.
TEST_F(NotificationServiceTest, HiddenRenamesRemoveAndAdd) {
  qn_test::WriteFile(root_ / "f.txt", "x");
  qn_test::WriteFile(root_ / "folder/sub/g.txt", "x");
  Watch();
  fs::rename(root_ / "f.txt", root_ / ".f.txt");
  ASSERT_TRUE(WaitForRow(root_ / "f.txt", false));
  fs::rename(root_ / ".f.txt", root_ / "f2.txt");
  ASSERT_TRUE(WaitForRow(root_ / "f2.txt"));

  fs::rename(root_ / "folder", root_ / ".folder");
  ASSERT_TRUE(WaitForRow(root_ / "folder", false));
  EXPECT_TRUE(qn_test::WaitFor([&] { return watcher_->WatchCount() == 1; }));
  // Nothing inside a hidden folder reaches the library.
  qn_test::WriteFile(root_ / ".folder/sub/new.txt", "x");
  qn_test::WriteFile(root_ / "marker", "x");
  ASSERT_TRUE(WaitForRow(root_ / "marker"));
  ExpectLibraryMatchesDisk();
}

TEST_F(NotificationServiceTest, EditorSaveOverAnIndexedFileLeavesOneRow) {
  qn_test::WriteFile(root_ / "f2.txt", "old");
  qn_test::WriteFile(root_ / "g.txt", "old");
  Watch();
  // Hidden temporary name, and a visible one.
  qn_test::WriteFile(root_ / ".f2.txt.swp", "new content");
  fs::rename(root_ / ".f2.txt.swp", root_ / "f2.txt");
  // This temporary name is visible and may get a row of its own, so the rename has to merge two
  // rows into one.
  qn_test::WriteFile(root_ / "g.txt.new", "new content");
  fs::rename(root_ / "g.txt.new", root_ / "g.txt");
  for (const char* name : {"f2.txt", "g.txt"}) {
    ASSERT_TRUE(qn_test::WaitFor([&] {
      const auto rows = Rows("WHERE path = '" + (root_ / name).string() + "'");
      // One row must be left, with the id of the file now on disk and the 11 bytes of "new
      // content".
      return rows.size() == 1 && rows[0].id == IdOfPath(root_ / name) && rows[0].size == 11;
    })) << name;
  }
  ExpectLibraryMatchesDisk();
}

// In an SQL LIKE pattern "_" stands for any one character and "%" for any run of them. Used
// unescaped, "a_b" would also match aXb, and "50%" would match 50%off, so a rename would carry the
// neighbour's contents along.
TEST_F(NotificationServiceTest, FoldersNamedWithWildcardsMoveAlone) {
  fs::create_directories(root_ / "a_b");
  fs::create_directories(root_ / "50%");
  qn_test::WriteFile(root_ / "aXb/inside.txt", "x");
  qn_test::WriteFile(root_ / "50%off/inside.txt", "x");
  Watch();
  const std::size_t mark = LogMark();
  fs::rename(root_ / "a_b", root_ / "c_d");
  fs::rename(root_ / "50%", root_ / "60%");
  ASSERT_TRUE(WaitForRow(root_ / "c_d"));
  ASSERT_TRUE(WaitForRow(root_ / "60%"));
  EXPECT_TRUE(RowOf(root_ / "aXb/inside.txt"));
  EXPECT_TRUE(RowOf(root_ / "50%off/inside.txt"));
  EXPECT_FALSE(LoggedSince(mark, "Error while handling rename operation!"));
  ExpectLibraryMatchesDisk();
}

// The watcher may read an event when the name in it is already gone. File 10 goes from a10 to b10
// to c10 and is removed, 5 is removed as b5, 2 ends as c2 and 3 as b3. Only the final state
// counts: 40 files remain.
TEST_F(NotificationServiceTest, RenameChainsAndRacesEndConsistent) {
  Watch();
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    qn_test::WriteFile(root_ / ("a" + n), "x");
    fs::rename(root_ / ("a" + n), root_ / ("b" + n));
    if (i % 2 == 0) {
      fs::rename(root_ / ("b" + n), root_ / ("c" + n));
    }
    if (i % 5 == 0) {
      fs::remove(root_ / (i % 2 == 0 ? "c" + n : "b" + n));
    }
  }
  ExpectLibraryMatchesDisk();
}

// A few hundred files in ten new folders, a third of them removed again at
// once: creates, writes and deletes arrive faster than the library takes
// them, many in one read.
TEST_F(NotificationServiceTest, BurstOfEventsKeepsTheThreadRunning) {
  constexpr int kFiles = 300;
  Watch();
  for (int i = 0; i < kFiles; ++i) {
    qn_test::WriteFile(root_ / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), "x");
  }
  // Every third file goes, which leaves 200 of the 300.
  for (int i = 0; i < kFiles; i += 3) {
    fs::remove(root_ / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)));
  }
  ExpectLibraryMatchesDisk(std::chrono::seconds(60));
  // A consistent library alone doesn't show that the thread is still alive, but one more file
  // picked up does.
  qn_test::WriteFile(root_ / "after", "x");
  EXPECT_TRUE(WaitForRow(root_ / "after"));
}

TEST_F(NotificationServiceTest, LostEventsAreMadeGoodByWalkingTheRootsAgain) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 0;
  // The size of the queue is a system setting. The test is skipped if it can't be read or would
  // take too many files to fill.
  if (!(limit >> queued) || queued > 200000) {
    GTEST_SKIP() << "event queue too large to fill";
  }
  qn_test::WriteFile(root_ / "doomed.txt", "x");
  qn_test::WriteFile(root_ / "folder/moved.txt", "x");
  ASSERT_TRUE(Scan());
  // The queue fills while the thread is not reading (two events a file;
  // hidden names, which cost the watcher no library write); what follows is
  // lost.
  for (long i = 0; i < queued / 2 + 100; ++i) {
    qn_test::WriteFile(root_ / (".flood" + std::to_string(i)), "");
  }
  fs::remove(root_ / "doomed.txt");
  fs::rename(root_ / "folder", root_ / "renamed");
  qn_test::WriteFile(root_ / "renamed/late.txt", "x");
  const std::size_t mark = LogMark();
  StartWatcher();
  ASSERT_TRUE(
      qn_test::WaitFor([&] { return LoggedSince(mark, "Root folders walked again."); }, std::chrono::seconds(120)));
  // inotify reports an overflow as an event with watch descriptor -1, which belongs to no watched
  // folder.
  EXPECT_TRUE(LoggedSince(mark, "Event for unknown wd received."));
  ExpectLibraryMatchesDisk();
  // The renamed folder is watched under its new path.
  qn_test::WriteFile(root_ / "renamed/later.txt", "x");
  EXPECT_TRUE(WaitForRow(root_ / "renamed/later.txt"));
}

// When the thread reads the first events, the folder they belong to already has another name, so
// the old paths lead nowhere. Both the files made before the move and those made after it must end
// up under the new path, in the subfolder too.
TEST_F(NotificationServiceTest, EntriesChangedBeforeTheirFolderMovedAreFound) {
  qn_test::WriteFile(root_ / "folder/old.txt", "x");
  qn_test::WriteFile(root_ / "folder/sub/deep.txt", "x");
  ASSERT_TRUE(Scan());
  // All of it happens before the thread reads a single event.
  qn_test::WriteFile(root_ / "folder/created-before.txt", "x");
  qn_test::WriteFile(root_ / "folder/sub/also-before.txt", "x");
  fs::rename(root_ / "folder", root_ / "renamed");
  qn_test::WriteFile(root_ / "renamed/created-after.txt", "x");
  qn_test::WriteFile(root_ / "renamed/sub/also-after.txt", "x");
  StartWatcher();
  ExpectLibraryMatchesDisk();
}

// Does nothing but has to exist, because the default action of SIGUSR1 would end the test process.
extern "C" void IgnoreSignal(int) {}

TEST_F(NotificationServiceTest, SignalsDoNotEndTheThread) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked select returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  Watch();
  const std::size_t mark = LogMark();
  // A signal sent to the process reaches just one thread, so each thread is signalled by its id.
  // Repeating this raises the chance of hitting the watcher while it is blocked.
  for (int round = 0; round < 20; ++round) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      ::syscall(SYS_tgkill, ::getpid(), std::stoi(task.path().filename().string()), SIGUSR1);
    }
  }
  qn_test::WriteFile(root_ / "after-signals.txt", "x");
  EXPECT_TRUE(WaitForRow(root_ / "after-signals.txt"));
  EXPECT_FALSE(LoggedSince(mark, "Error on select waiting for notifications!"));
  EXPECT_FALSE(LoggedSince(mark, "Error occurred while reading notification events!"));
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(NotificationServiceTest, StopWakesTheThreadAtOnce) {
  // The services from SetUp already run with the usual period, so they have to be started anew for
  // the long one to apply.
  StopServices();
  // A wait this long would hold Stop for an hour if Stop could not wake it.
  select_period_ = std::chrono::hours(1);
  StartServices();
  Watch();
  const std::size_t mark = LogMark();
  watcher_->Stop();
  // The watcher has been stopped by the test itself, so the fixture's flag is cleared by hand.
  started_ = false;
  EXPECT_TRUE(LoggedSince(mark, "Notification service thread stopped."));
  EXPECT_EQ(watcher_->WatchCount(), 0u);
}

// SetUp creates the watcher without starting it, so the first Stop finds no thread to end.
TEST_F(NotificationServiceTest, StartAndStopAreGuarded) {
  const std::size_t mark = LogMark();
  watcher_->Stop();
  EXPECT_TRUE(LoggedSince(mark, "Notification service thread not running!"));
  Watch();
  EXPECT_FALSE(watcher_->Start());
  EXPECT_TRUE(LoggedSince(mark, "Notification service Run already called!"));
}

TEST_F(NotificationServiceTest, EventsForRemovedWatchesAreOnlyLogged) {
  fs::create_directories(root_ / "gone");
  Watch();
  const std::size_t mark = LogMark();
  fs::remove(root_ / "gone");
  ASSERT_TRUE(WaitForRow(root_ / "gone", false));
  // inotify sends one last event for a watch when it goes away. By then the watcher has forgotten
  // the descriptor, and the event must not disturb it.
  EXPECT_TRUE(qn_test::WaitFor([&] { return LoggedSince(mark, "Event for unknown wd received."); }));
  qn_test::WriteFile(root_ / "after", "x");
  EXPECT_TRUE(WaitForRow(root_ / "after"));
}

// The library on a small file system of its own, which the test fills.
class NotificationFullDiskTest : public NotificationServiceTest {
 protected:
  void SetUp() override {
    // Before any thread exists: the namespace is the calling thread's.
    namespace_error_ = qn_proto_test::EnterPrivateMountNamespace();
    if (namespace_error_.empty()) {
      // One mebibyte is enough for the library and can be filled quickly.
      small_ = std::make_unique<qn_proto_test::ScopedTmpfs>(dir_ / "small", 1024 * 1024);
    }
    NotificationServiceTest::SetUp();
    if (small_ != nullptr && small_->mounted()) {
      // The base SetUp has already opened the library in its usual place. It is closed, pointed at
      // the small file system and opened again.
      StopServices();
      user_ = dir_ / "small" / "quarnel.db";
      StartServices();
    }
  }

  void TearDown() override {
    // The library must be closed before the mount goes, since a file system with open files cannot
    // simply be unmounted.
    NotificationServiceTest::TearDown();
    small_.reset();
  }

  // Writes until the file system is full; the file is the room to give back.
  void FillDisk() {
    const fs::path filler = dir_ / "small" / "filler";
    std::FILE* out = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string block(4096, 'x');
    // fwrite may only fill the stream's buffer, so each block is flushed to make a full disk show
    // up at once.
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size() && std::fflush(out) == 0) {
    }
    std::fclose(out);
  }

  // Empty when the private namespace was entered. Otherwise it holds the reason, and small_ stays
  // null.
  std::string namespace_error_;
  std::unique_ptr<qn_proto_test::ScopedTmpfs> small_;
};

// Changes made while the library's disk is full are written once there is
// room again: files created then have their rows, files deleted then lose
// theirs.
TEST_F(NotificationFullDiskTest, ChangesThatFindTheDiskFullAreWrittenLater) {
  // small_ is null exactly when there is an error text, so the first test has to come before the
  // pointer is used.
  if (!namespace_error_.empty() || !small_->mounted()) {
    GTEST_SKIP() << namespace_error_ << (small_ ? small_->error() : "");
  }
  for (int i = 0; i < 20; ++i) {
    qn_test::WriteFile(root_ / ("old" + std::to_string(i) + ".txt"), "x");
  }
  // The scan has to store its rows while there is still room, so the disk is filled only
  // afterwards.
  Watch();
  FillDisk();
  const std::size_t mark = LogMark();
  for (int i = 0; i < 20; ++i) {
    fs::remove(root_ / ("old" + std::to_string(i) + ".txt"));
    qn_test::WriteFile(root_ / ("new-file-with-a-longer-name-" + std::to_string(i) + ".txt"), "x");
  }
  ASSERT_TRUE(qn_test::WaitFor([&] { return LoggedSince(mark, "A change could not be written to the library"); }));
  // Makes sure that the full disk really held changes back. Otherwise the rest of the test would
  // prove nothing.
  EXPECT_FALSE(LibraryMatchesDisk());
  // Nothing under the root changes from here on, so the library can only catch up if the watcher
  // has kept the failed changes in mind and tries again.
  fs::remove(dir_ / "small" / "filler");
  ExpectLibraryMatchesDisk();
  EXPECT_TRUE(qn_test::WaitFor([&] { return LoggedSince(mark, "The library has caught up"); }))
      << log_.Text().substr(mark);
}

}  // namespace
