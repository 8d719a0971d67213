// The metadata extractor over a real library file, with the fake helper as
// quarnel_mediainfo and small MIME files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_helper_processes_manager.h"
#include "daemon/qn_preferences.h"
#include "library/fake_helper_folder.h"
#include "library/library_test_support.h"
#include "library/qn_mediainfo_client.h"
#include "library/qn_metadata_service.h"
#include "library/qn_scanning_service.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using qn_library_test::QueryOnFile;
using qn_test::FakeHelperFolder;
using qn_test::WaitFor;

// Runs the extractor thread against a library file and a fake helper. A test adds rows, starts the
// helper if it wants one, starts the extractor and then polls the library file, since the results
// are stored from another thread.
class MetadataServiceTest : public qn_library_test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    folder_.Install("quarnel_mediainfo");
    qn_test::WriteFile(dir_ / "mime.types", "audio/mpeg mp3\nvideo/mp4 mp4\nimage/jpeg jpg\ntext/plain txt\n");
    qn_test::WriteFile(dir_ / "mime.mappings",
                       "[musics]\naudio/mpeg\n[videos]\nvideo/mp4\n[pictures]\nimage/jpeg\n[documents]\ntext/plain\n");
    qn_test::WriteFile(dir_ / "quarnel.conf", "MimeTypesFile=" + (dir_ / "mime.types").string() +
                                                  "\nMimeMappingsFile=" + (dir_ / "mime.mappings").string() +
                                                  "\nQuarnelDataFolder=" + dir_.str() + "\nUserDataPath=" + dir_.str() +
                                                  "\n");
    preferences_ = std::make_shared<QNPreferences>();
    (void)preferences_->Init((dir_ / "quarnel.conf").string());
    QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences_);
    QNDatabaseService::Options options;
    // Change events may follow each other after 50 ms, so a row added while the extractor sleeps
    // can wake it quickly.
    options.notification_wait = std::chrono::milliseconds(50);
    StartService(options);
  }

  // The extractor goes first because its thread uses the helper, the registry entries and the
  // database service taken down after it. Stop is skipped when no thread runs, either because none
  // was started or because the test has already stopped it.
  void TearDown() override {
    if (metadata_ != nullptr && metadata_running_) {
      metadata_->Stop();
    }
    metadata_.reset();
    manager_->ClearProcesses();
    QNServiceRegistry::RemoveService(kQNHelperProcessesManager);
    QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
    LibraryFixture::TearDown();
  }

  // Puts the manager into the registry only here, so a test that doesn't call this runs without
  // any helper. The client is returned for tests that want to stop it behind the extractor's back.
  std::shared_ptr<QNMediaInfoClient> StartHelper(QNHelperProcessTiming timing = FakeHelperFolder::FastTiming()) {
    auto client = std::make_shared<QNMediaInfoClient>(3, folder_.logs(), folder_.helpers(), timing);
    EXPECT_TRUE(manager_->AddProcess(client, kQNMediaInfoHelper));
    QNServiceRegistry::RegisterService(kQNHelperProcessesManager, manager_);
    return client;
  }

  // The default wait of a minute keeps a test from passing merely because the extractor polls
  // often. Tests that need several rounds pass 20 ms instead. A failed assertion leaves
  // metadata_running_ false, so TearDown won't stop a thread that never started.
  void StartMetadata(std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) {
    metadata_ = std::make_shared<QNMetadataService>(service_, QNMetadataService::Options{wait});
    ASSERT_TRUE(metadata_->Initialize());
    ASSERT_TRUE(metadata_->Start());
    metadata_running_ = true;
  }

  // A file row as the scanner leaves it: metadata pending.
  void AddFileRow(int64_t id, const std::string& path, const std::string& mdTaken = "-1") {
    service_->WriteLock();
    // The path is pasted in as SQL text, so the caller passes either a quoted literal or the bare
    // word NULL.
    EXPECT_TRUE(
        service_->Execute("INSERT INTO t_resources (id, parentId, path, lastModified, size, type, mdTaken) "
                          "VALUES (" +
                          std::to_string(id) + ", 0, " + path + ", 1, 10, 'f', " + mdTaken + ")"));
    service_->WriteUnlock();
  }
  // Adds the quotes around a real path, which must therefore not contain a single quote itself.
  void AddFileRow(int64_t id, const std::filesystem::path& path) { AddFileRow(id, "'" + path.string() + "'"); }

  // Reads the library file directly instead of asking service_. The column may be any SQL
  // expression, such as typeof(mdDuration), and a NULL comes back as the text "NULL".
  std::string Column(int64_t id, const std::string& column) const {
    return QueryOnFile(user_, "SELECT " + column + " FROM t_resources WHERE id = " + std::to_string(id));
  }

  // goodMetadata turns 1 once the extractor is done with a row, even if it found no metadata.
  // Tests wait for it before they read the other columns.
  bool WaitStored(int64_t id) {
    return WaitFor([&] { return Column(id, "goodMetadata") == "1"; });
  }

  // Counts lines that contain the text, so two hits in one line count once.
  int Count(const std::string& text) const {
    int count = 0;
    for (const auto& line : log_.Lines()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  // Declared before the other members and so destroyed after them, which keeps the capture in
  // place while they are torn down.
  qn_test::LogCapture log_{3};
  FakeHelperFolder folder_;
  std::shared_ptr<QNPreferences> preferences_;
  std::shared_ptr<QNHelperProcessesManager> manager_ = std::make_shared<QNHelperProcessesManager>();
  std::shared_ptr<QNMetadataService> metadata_;
  bool metadata_running_ = false;
};

TEST_F(MetadataServiceTest, StoresTheHelpersFieldsAndTheLibraryType) {
  StartHelper();
  const auto song = folder_.MediaFile("Blue Train.mp3");
  const auto clip = folder_.MediaFile("clip.mp4");
  AddFileRow(101, song);
  AddFileRow(102, clip);
  StartMetadata();

  ASSERT_TRUE(WaitStored(101));
  ASSERT_TRUE(WaitStored(102));
  EXPECT_EQ(Column(101, "mdTitle"), "Blue Train");
  EXPECT_EQ(Column(101, "mdArtist"), "Fake Performer");
  EXPECT_EQ(Column(101, "mdAlbumArtist"), "Fake Album Artist");
  EXPECT_EQ(Column(101, "mdAlbum"), "Fake Album");
  EXPECT_EQ(Column(101, "mdGenre"), "Fake Genre");
  EXPECT_EQ(Column(101, "mdDuration"), "2.5");
  // Comparing the text "2.5" alone would also pass for a string, so the storage type is checked as
  // well.
  EXPECT_EQ(Column(101, "typeof(mdDuration)"), "real");
  EXPECT_EQ(Column(101, "mdYear"), "2009");
  EXPECT_EQ(Column(101, "mdTrack"), "7");
  EXPECT_EQ(Column(101, "mdRating"), "4");
  // The type follows from the small MIME files: mp3 gives audio/mpeg, which stands under [musics]
  // and is stored as 8. In the same way mp4 gives 4, jpg 2 and txt 1, while an extension that
  // isn't listed gives 0.
  EXPECT_EQ(Column(101, "libType"), "8");
  EXPECT_EQ(Column(102, "libType"), "4");
  struct stat info {};
  ASSERT_EQ(lstat(song.c_str(), &info), 0);
  // mdTaken holds the file's inode change time in whole seconds, not the moment of extraction.
  EXPECT_EQ(Column(101, "mdTaken"), std::to_string(info.st_ctime));
  EXPECT_TRUE(log_.Contains("Started update metadata transaction."));
  EXPECT_TRUE(log_.Contains("Commit update metadata transaction."));
}

TEST_F(MetadataServiceTest, ExtensionReportedByTheHelperWins) {
  StartHelper();
  // The name ends in .bin, which the types file doesn't list, so a picture type can only come from
  // the extension that the file's text makes the fake helper report.
  AddFileRow(101, folder_.MediaFile("noname.bin", "ext=jpg\n"));
  StartMetadata();
  ASSERT_TRUE(WaitStored(101));
  EXPECT_EQ(Column(101, "libType"), "2");
  EXPECT_TRUE(log_.Contains("Extension is: |jpg|"));
  EXPECT_TRUE(log_.Contains("MIME is: |image/jpeg|"));
}

// A file the helper cannot open is answered without fields: stored without
// metadata, with the library type of its name.
TEST_F(MetadataServiceTest, FileTheHelperCannotOpenIsStoredWithoutMetadata) {
  StartHelper();
  const auto gone = folder_.root() / "gone.mp3";
  AddFileRow(101, gone);
  StartMetadata();
  ASSERT_TRUE(WaitStored(101));
  EXPECT_EQ(Column(101, "mdTitle"), "NULL");
  EXPECT_EQ(Column(101, "mdYear"), "NULL");
  EXPECT_EQ(Column(101, "mdDuration"), "NULL");
  EXPECT_EQ(Column(101, "mdTrack"), "NULL");
  EXPECT_EQ(Column(101, "libType"), "8");
  // The row began with -1. With no file to stat, 0 is stored, and the row still leaves the pending
  // set.
  EXPECT_EQ(Column(101, "mdTaken"), "0");
  EXPECT_TRUE(log_.Contains("Processing of metadata failed!!!"));
  EXPECT_TRUE(log_.Contains("Could not stat '" + gone.string() + "'."));
}

// StartHelper is not called, so the registry has no helper manager. Both rows must still be
// completed, including the one whose extension is unknown.
TEST_F(MetadataServiceTest, WithoutAHelperOnlyTheLibraryTypeIsStored) {
  AddFileRow(101, folder_.MediaFile("a.txt"));
  AddFileRow(102, folder_.MediaFile("b.unknown"));
  StartMetadata();
  ASSERT_TRUE(WaitStored(101));
  ASSERT_TRUE(WaitStored(102));
  EXPECT_EQ(Column(101, "libType"), "1");
  EXPECT_EQ(Column(102, "libType"), "0");
  EXPECT_EQ(Column(101, "mdTitle"), "NULL");
  EXPECT_TRUE(folder_.Requests().empty());
}

// A text document has no tags to read: it gets its library type without an
// exchange with the helper; media files still get theirs.
TEST_F(MetadataServiceTest, TextDocumentsAreNotSentToTheHelper) {
  StartHelper();
  AddFileRow(101, folder_.MediaFile("notes.txt"));
  AddFileRow(102, folder_.MediaFile("song.mp3"));
  StartMetadata();
  ASSERT_TRUE(WaitStored(101));
  ASSERT_TRUE(WaitStored(102));
  EXPECT_EQ(Column(101, "libType"), "1");
  EXPECT_EQ(Column(102, "mdTitle"), "song");
  // Both rows are finished by now, so a single request proves that notes.txt was settled without
  // the helper.
  ASSERT_EQ(folder_.Requests().size(), 1U);
  EXPECT_NE(folder_.Requests().front().find("song.mp3"), std::string::npos);
}

// A helper that cannot be reached leaves the file pending; the third failed
// exchange for it stores it without metadata, so it cannot stall the rest.
TEST_F(MetadataServiceTest, FailedExchangesLeaveTheFilePendingUpToThreeTimes) {
  auto client = StartHelper();
  // The client stays registered but its process is gone, so the extractor finds a helper and every
  // exchange with it fails.
  client->StopProcess();
  AddFileRow(101, folder_.MediaFile("a.mp3"));
  // Each failure is retried in a later round. With the default wait the three tries would be
  // spread over two pauses of a minute.
  StartMetadata(std::chrono::milliseconds(20));
  ASSERT_TRUE(WaitStored(101));
  EXPECT_EQ(Count("Processing of metadata failed!!!"), QNMetadataService::kMaxFailedExchanges);
  EXPECT_EQ(Column(101, "mdTitle"), "NULL");
  EXPECT_EQ(Column(101, "libType"), "8");
}

// One exchange fails outright (three dropped attempts); the file stays
// pending and gets its metadata in the next round, as do the files after it.
TEST_F(MetadataServiceTest, FilesGetMetadataAfterAFailedExchange) {
  FakeHelperFolder::SetMode("drop");
  // Set before the helper starts, because a child process gets its copy of the environment at
  // launch.
  setenv("FAKE_HELPER_DROP_COUNT", "3", 1);
  StartHelper();
  AddFileRow(101, folder_.MediaFile("first.mp3"));
  AddFileRow(102, folder_.MediaFile("second.mp3"));
  AddFileRow(103, folder_.MediaFile("third.mp3"));
  StartMetadata(std::chrono::milliseconds(20));
  for (int64_t id : {101, 102, 103}) {
    ASSERT_TRUE(WaitStored(id)) << id;
  }
  EXPECT_EQ(Column(101, "mdTitle"), "first");
  EXPECT_EQ(Column(102, "mdTitle"), "second");
  EXPECT_EQ(Column(103, "mdTitle"), "third");
  // Exactly one failure shows that the dropped exchange was not also charged to the files after
  // it.
  EXPECT_EQ(Count("Processing of metadata failed!!!"), 1);
}

TEST_F(MetadataServiceTest, RowWithoutAPathLeavesThePendingSet) {
  StartHelper();
  // The bare NULLs go into the statement unquoted, giving a row with neither path nor mdTaken. It
  // must be completed as type 0 without a request to the helper, or it would stay pending for
  // good.
  AddFileRow(101, "NULL", "NULL");
  AddFileRow(102, folder_.MediaFile("b.mp3"));
  StartMetadata();
  ASSERT_TRUE(WaitStored(101));
  ASSERT_TRUE(WaitStored(102));
  EXPECT_EQ(Column(101, "libType"), "0");
  EXPECT_EQ(Column(102, "mdTitle"), "b");
  EXPECT_EQ(folder_.Requests().size(), 1U);
}

TEST_F(MetadataServiceTest, NewRowsWakeTheThread) {
  StartHelper();
  StartMetadata();  // nothing pending; it sleeps up to a minute
  // Waiting for the start line ensures that the row is added after the thread has begun. The
  // spelling has to match the logged text.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Metadata scanning service stared."); }));
  AddFileRow(101, folder_.MediaFile("late.mp3"));
  ASSERT_TRUE(WaitStored(101));
  EXPECT_EQ(Column(101, "mdTitle"), "late");
}

// Change events never wake the thread here (at most every ten minutes): a
// full batch is followed by the next one at once all the same, and the wait
// comes only when nothing is pending.
TEST_F(MetadataServiceTest, FullBatchIsFollowedByTheNextWithoutWaiting) {
  // SetUp has already started the service with the short event interval, so it is stopped and
  // started again with the new options.
  service_->Stop();
  QNDatabaseService::Options quiet;
  quiet.notification_wait = std::chrono::minutes(10);
  // A clock that stands still never reaches the next event time, so no change event can hide a
  // missing follow-up batch.
  quiet.clock = [] { return std::int64_t{0}; };
  StartService(quiet);
  StartHelper();
  // Two full batches and a rest of three, so the extractor has to go on after a full batch twice
  // and also handle a partly filled one.
  const int files = 2 * QNMetadataService::kBatchSize + 3;
  for (int i = 0; i < files; ++i) {
    AddFileRow(1000 + i, folder_.MediaFile("song" + std::to_string(i) + ".mp3"));
  }
  StartMetadata(std::chrono::minutes(10));
  EXPECT_TRUE(WaitFor([&] {
    return QueryOnFile(user_, "SELECT count(*) FROM t_resources WHERE goodMetadata = 1") == std::to_string(files);
  }));
  EXPECT_EQ(Column(1000 + files - 1, "mdTitle"), "song" + std::to_string(files - 1));
}

// Stop ends the thread while it waits for a helper that never answers.
TEST_F(MetadataServiceTest, StopEndsAnExchangeThatGetsNoReply) {
  FakeHelperFolder::SetMode("never_reply");
  auto timing = FakeHelperFolder::FastTiming();
  // Ten minutes, far beyond the ten seconds allowed below, so Stop cannot succeed just because the
  // receive timed out.
  timing.receiveTimeout = std::chrono::milliseconds(600000);
  StartHelper(timing);
  AddFileRow(101, folder_.MediaFile("a.mp3"));
  StartMetadata();
  // Once the helper has logged the request, the thread is inside the exchange that Stop has to
  // break off.
  ASSERT_TRUE(WaitFor([&] { return folder_.Requests().size() == 1; }));

  // Stop runs on another thread so that a hang shows up as a failed wait_for.
  auto stopped = std::async(std::launch::async, [&] { metadata_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Tells TearDown that the thread has already ended.
  metadata_running_ = false;
  EXPECT_TRUE(log_.Contains("Metadata scanning service done."));
  EXPECT_TRUE(log_.Contains("Metadata service thread stopped."));
  EXPECT_EQ(Column(101, "goodMetadata"), "0") << "an unfinished file stays pending";
}

TEST_F(MetadataServiceTest, SecondStartAndStopWithoutThreadAreRefused) {
  // Built by hand because StartMetadata would start the thread, and Stop has to be tried first.
  // The flag is then set by hand too, so that TearDown ends the thread started here.
  metadata_ = std::make_shared<QNMetadataService>(service_);
  metadata_->Stop();
  EXPECT_TRUE(log_.Contains("Metadata service thread not running."));
  ASSERT_TRUE(metadata_->Start());
  metadata_running_ = true;
  EXPECT_FALSE(metadata_->Start());
  EXPECT_TRUE(log_.Contains("Metadata service Run already called."));
}

TEST_F(MetadataServiceTest, MissingMimeFilesAreOnlyWarnings) {
  std::filesystem::remove(dir_ / "mime.types");
  std::filesystem::remove(dir_ / "mime.mappings");
  QNMetadataService metadata(service_);
  EXPECT_TRUE(metadata.Initialize());
  EXPECT_TRUE(log_.Contains("Could not open mime types file. We'll use only what mediainfo returns."));
  EXPECT_TRUE(
      log_.Contains("Could not open mime mappings file. All updated resorces will be added to the general library."));
  // With both tables empty, mp3 gives an empty MIME type, and that in turn gives no library type.
  EXPECT_EQ(metadata.LibTypeFromMimeType(metadata.MimeTypeFromExtension("mp3")), kQNLibraryTypeNone);
}

// The scanner and the folder watcher find the MIME tables through the
// registry entry of the extractor.
TEST_F(MetadataServiceTest, RegisteredExtractorServesTheMimeTables) {
  auto metadata = std::make_shared<QNMetadataService>(service_);
  ASSERT_TRUE(metadata->Initialize());
  QNServiceRegistry::RegisterService(QNMetadataService::kName, metadata);
  const auto tables = std::dynamic_pointer_cast<const QNMimeTables>(
      QNServiceRegistry::RetriveService<QNService>(QNScanningService::kMimeTablesServiceName));
  // Removed before the assertions, so a failure leaves no entry behind for later tests. The shared
  // pointer keeps the tables alive.
  QNServiceRegistry::RemoveService(QNMetadataService::kName);
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(tables->LibTypeFromPath("/music/Song.MP3"), kQNLibraryTypeMusic);
}

}  // namespace
