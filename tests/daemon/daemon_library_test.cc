// The daemon as a whole program keeping its library: the initial scan, a
// restart after changes, live folder watching, metadata and thumbnails from
// the stand-in helper programs, and a stop in the middle of a long scan.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "daemon_process_fixture.h"
#include "library_query.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace qn_daemon_test;

// Most tests here lay out files below root, start the real daemon on them and read back the rows
// it wrote through Row and HasRow. The moment of a file change decides what is tested: before
// StartDaemon it is the scan's to find, after the status turns to Online it is the watcher's. Rows
// from the scan are read without waiting once the daemon is Online, while watcher and helper
// results are polled. The last tests leave the rows alone and judge a stop by the log and the
// control port.
class DaemonLibrary : public DaemonProcess {
 protected:
  // The base set-up goes first because it writes the configuration that names this same folder as
  // RootFolder. It also leaves a.txt there, so the tree holds one file more than is written here.
  void SetUp() override {
    DaemonProcess::SetUp();
    root = dir / "library";
    qn_test::WriteFile(root / "notes.txt", "a document");
    qn_test::WriteFile(root / "Music" / "song.mp3", "not really audio");
    qn_test::WriteFile(root / "Pictures" / "beach.png", "not really a picture");
    qn_test::WriteFile(root / "100%_sure.txt", "percent and underscore");
    qn_test::WriteFile(root / "old.txt", "from 1970");
    qn_test::WriteFile(root / ".hidden", "never indexed");
    // The target is a regular file that gets a row of its own, so a missing row for link.txt can
    // only come from the link being passed over.
    fs::create_symlink(root / "notes.txt", root / "link.txt");
    // Access and modification time both become 0, the start of 1970. A time of zero is a valid
    // value, and the file must still be indexed.
    const timeval epoch[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimes((root / "old.txt").c_str(), epoch), 0);
  }

  // The column text goes into the statement as it is, so an expression such as count(*) works too;
  // only the path is quoted.
  std::string Row(const fs::path& path, const std::string& column) {
    return Query(Library(), "SELECT " + column + " FROM t_resources WHERE path = " + Quoted(path.string()));
  }
  // True for exactly one row: a path stored twice would count "2" and be reported as absent.
  bool HasRow(const fs::path& path) { return Row(path, "count(*)") == "1"; }

  fs::path root;
};

TEST_F(DaemonLibrary, InitialScanIndexesEveryVisibleEntryWithItsTypes) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  for (const auto& [id, name] :
       std::vector<std::pair<int, std::string>>{{1, "Documents"}, {2, "Music"}, {3, "Pictures"}, {4, "Videos"}}) {
    EXPECT_EQ(Query(Library(), "SELECT path FROM t_resources WHERE type = 'l' AND id = " + std::to_string(id)), name);
  }
  // The type values are bits and differ from the library ids above: Music has id 2, but its file
  // holds 8. The root's 15 is 1 + 2 + 4 + 8.
  EXPECT_EQ(Row(root, "rootFolder"), "15");
  EXPECT_EQ(Row(root / "notes.txt", "libType"), "1");
  EXPECT_EQ(Row(root / "Music" / "song.mp3", "libType"), "8");
  EXPECT_EQ(Row(root / "Pictures" / "beach.png", "libType"), "2");
  EXPECT_EQ(Row(root / "Music" / "song.mp3", "parentId"), Row(root / "Music", "id"));
  EXPECT_TRUE(HasRow(root / "100%_sure.txt"));
  EXPECT_TRUE(HasRow(root / "old.txt"));
  EXPECT_FALSE(HasRow(root / ".hidden"));
  EXPECT_FALSE(HasRow(root / "link.txt"));
}

TEST_F(DaemonLibrary, RestartTakesInChangesAndKeepsUnchangedRows) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const std::string rowid = Row(root / "notes.txt", "ROWID");
  const std::string modified = Row(root / "notes.txt", "lastModified");
  // Without this check two empty answers, one before and one after the restart, would compare as
  // equal below.
  ASSERT_FALSE(rowid.empty());
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  // The first daemon must be gone before the files change, or its watcher could record the changes
  // instead of the second daemon's scan.
  ASSERT_EQ(daemon->Wait(10s), std::optional<int>(1)) << Log();

  fs::remove(root / "old.txt");
  qn_test::WriteFile(root / "added.txt", "new while the daemon was down");
  auto again = StartDaemon("quarnel-2.out");
  ASSERT_TRUE(WaitForStatus("Online")) << qn_test::ReadFile(dir / "quarnel-2.out");
  EXPECT_FALSE(HasRow(root / "old.txt"));
  EXPECT_TRUE(HasRow(root / "added.txt"));
  EXPECT_EQ(Row(root / "notes.txt", "ROWID"), rowid);
  EXPECT_EQ(Row(root / "notes.txt", "lastModified"), modified);
}

TEST_F(DaemonLibrary, WatcherFollowsNewFoldersAndMovesWithTheSameIds) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  // The file follows its folder at once, so it may be there before the new folder is watched; its
  // row has to appear in either case.
  fs::create_directories(root / "new");
  qn_test::WriteFile(root / "new" / "a.png", "picture");
  ASSERT_TRUE(qn_test::WaitFor([&] { return HasRow(root / "new" / "a.png"); }, 3s)) << Log();
  EXPECT_EQ(Row(root / "new" / "a.png", "libType"), "2");
  const std::string folderId = Row(root / "new", "id");
  const std::string fileId = Row(root / "new" / "a.png", "id");

  // Only the folder is renamed, yet the path of the file inside changes with it. Equal ids show
  // that both rows were moved and not made anew.
  fs::rename(root / "new", root / "ren");
  ASSERT_TRUE(qn_test::WaitFor([&] { return HasRow(root / "ren" / "a.png"); }, 3s)) << Log();
  EXPECT_EQ(Row(root / "ren", "id"), folderId);
  EXPECT_EQ(Row(root / "ren" / "a.png", "id"), fileId);
  EXPECT_FALSE(HasRow(root / "new" / "a.png"));

  // The target lies outside root, so for the library this move is a removal.
  fs::rename(root / "ren" / "a.png", dir / "outside.png");
  EXPECT_TRUE(qn_test::WaitFor([&] { return !HasRow(root / "ren" / "a.png"); }, 3s));
}

TEST_F(DaemonLibrary, HelpersFillMetadataAndBothThumbnails) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const fs::path song = root / "Music" / "song.mp3";
  ASSERT_TRUE(qn_test::WaitFor([&] { return Row(song, "goodMetadata") == "1"; }, 10s)) << Log();
  EXPECT_EQ(Row(song, "mdTitle"), "song");
  EXPECT_EQ(Row(song, "mdDuration"), "2.5");

  const fs::path picture = root / "Pictures" / "beach.png";
  ASSERT_TRUE(qn_test::WaitFor(
      [&] { return Row(picture, "smallThumbGenerated") == "1" && Row(picture, "bigThumbGenerated") == "1"; }, 10s))
      << Log();
  const std::string requests = qn_test::ReadFile(dir / "helper-records" / "requests.log");
  const auto small = requests.find("190");
  const auto large = requests.find("480");
  ASSERT_NE(small, std::string::npos) << requests;
  ASSERT_NE(large, std::string::npos) << requests;
  EXPECT_LT(small, large) << "the small thumbnail is asked for first";
}

TEST_F(DaemonLibrary, SigtermDuringALongFirstScanEndsPromptlyAndTheNextStartCompletes) {
  for (int i = 0; i < 1500; ++i) {
    qn_test::WriteFile(root / "many" / ("file" + std::to_string(i) + ".txt"), "x");
  }
  // This has to be written before the start. The pause stretches the scan so that the polling
  // below can catch the SCANNING stage.
  WriteConfiguration("ScannerPauseMs=1500\n");
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("\"stage\":\"SCANNING\"")) << Log();
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  EXPECT_EQ(daemon->Wait(5s), std::optional<int>(1)) << Log();
  EXPECT_EQ(Log().find("Scanning service initialization failed."), std::string::npos) << "a stop is no failure";

  WriteConfiguration();
  auto again = StartDaemon("quarnel-2.out");
  ASSERT_TRUE(WaitForStatus("Online", 60s)) << qn_test::ReadFile(dir / "quarnel-2.out");
  // The pattern ends in "/%", so the row of the folder itself is not counted. Exactly 1500 also
  // rules out files entered twice, once by the broken-off scan and once by the full one.
  EXPECT_EQ(
      Query(Library(), "SELECT count(*) FROM t_resources WHERE path LIKE " + Quoted((root / "many").string() + "/%")),
      "1500");
}

// A stop asked for during the first scan is no failure: the run loop ends
// through its "Stopping" step, and the next log-in scans again.
TEST_F(DaemonLibrary, CancelDuringTheFirstScanEndsThroughTheStoppingStep) {
  for (int i = 0; i < 300; ++i) {
    qn_test::WriteFile(root / "many" / ("file" + std::to_string(i) + ".txt"), "x");
  }
  WriteConfiguration("ScannerPauseMs=1000\n");
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("\"stage\":\"SCANNING\"")) << Log();
  // The log is read right after this reply, so the stopping step must be logged before the daemon
  // answers.
  EXPECT_EQ(Command(control_port, "cancel"), "{\"value\":\"YES\"}");
  const std::string log = Log();
  EXPECT_NE(log.find("Stoping Quarnel daemon..."), std::string::npos) << log;
  EXPECT_EQ(log.find("Scanning service initialization failed."), std::string::npos) << log;
  // Unlike SIGTERM, cancel leaves the process running: the control port still answers, now with
  // Offline.
  EXPECT_EQ(Command(control_port, "get_status"),
            "{\"value\":\"YES\", \"stage\":\"IDLE\", \"info\":{\"text\" : \"Offline\"},\"ready\":\"YES\"}");
}

TEST_F(DaemonLibrary, ServicesStopInTheFixedOrder) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  ASSERT_EQ(daemon->Wait(10s), std::optional<int>(1));
  const std::string log = Log();
  // Each search begins where the previous step was found, so a step logged too early is not found
  // and fails the test.
  std::size_t at = 0;
  for (const char* step : {"Stopping Download Manager", "Stopping file path service", "Stopping Scanning Service",
                           "Stopping Notification Service", "Stopping Metadata Service", "Stopping ThumbStack Service",
                           "Stopping Thumbnail service", "Stopping Database Service", "Stopping Secret key manager",
                           "Stoping Quarnel daemon...", "Service Control stoped!"}) {
    const auto found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " missing or out of order";
    at = found;
  }
}

}  // namespace
