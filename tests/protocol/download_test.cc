// Copies from another server of the account, in one process (see
// download_fixture.h): the transfer request, the download manager, the
// endpoint discovery and the outgoing get-file request copy a library file
// over real TLS into a real download folder. Scripted sources misbehave.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "download_fixture.h"
#include "private_mount.h"
#include "protocol/qn_request_get_file.h"
#include "protocol/qn_tn_discoverer.h"
#include "scripted_peer.h"
#include "support/wait_for.h"

namespace qn_proto_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kFileId = kSourceFileId;
constexpr std::size_t kRequestSize = 31 + 27;

// The reply of a server of the account to a ping: signed with the token
// alone.
Bytes PingReply() {
  const std::string json = "{\"stat\":\"ok\"}";
  Bytes frame{0xC0};
  qn_test::AppendBE32(frame, static_cast<std::uint32_t>(json.size()));
  frame.insert(frame.end(), json.begin(), json.end());
  const std::string base =
      qn_test::SignatureBase(1, kSourceUuid, "", 0xC0, static_cast<std::uint32_t>(json.size()), {json});
  const Bytes signature = qn_test::SignatureMessage(1, qn_test::HmacSha1(base, kTokenTolvane));
  frame.insert(frame.end(), signature.begin(), signature.end());
  return frame;
}

// Another server of the account, scripted: it answers a ping as such a
// server does and a get-file request with its script, the pieces back to
// back; then it stays silent. LastScriptedReceived is what the get-file
// connection sent.
class ScriptedSource : public qn_test::ScriptedPeer {
 public:
  ScriptedSource(const QNTransportSettings& settings, std::vector<Bytes> script, std::chrono::milliseconds pause = 0ms)
      : ScriptedPeer(settings, kRequestSize, std::move(script), {.pause = pause, .ping_reply = PingReply()}) {}
};

TEST_F(DownloadTest, TransferRequestCopiesTheFileIntoTheDownloadFolder) {
  StartManager();
  RegisterSource(Direct());
  EXPECT_EQ(Transfer(TransferRequest(Json("copy.bin"))), "ok");
  ASSERT_TRUE(qn_test::WaitFor([&] { return fs::exists(downloads_ / "copy.bin") && ManagerIdle(); })) << Log();
  EXPECT_EQ(qn_test::ReadFile(downloads_ / "copy.bin"), content_);
  EXPECT_EQ(Downloaded(), std::vector<std::string>{"copy.bin"});
  EXPECT_NE(Log().find("DownloadManager: removing finished download operation"), std::string::npos);
  // The permissions of any new file of this process.
  qn_test::WriteFile(dir_.path() / "probe", "");
  EXPECT_EQ(fs::status(downloads_ / "copy.bin").permissions(), fs::status(dir_.path() / "probe").permissions());

  // A second copy of the same name replaces the file there, whole.
  qn_test::WriteFile(downloads_ / "copy.bin", "mine");
  EXPECT_EQ(Transfer(TransferRequest(Json("copy.bin"))), "ok");
  ASSERT_TRUE(qn_test::WaitFor([&] { return ManagerIdle() && qn_test::ReadFile(downloads_ / "copy.bin") == content_; }))
      << Log();
  EXPECT_NE(Log().find("file \"copy.bin\" already exists, will be overwritten"), std::string::npos);
  EXPECT_FALSE(fs::exists(downloads_ / "copy (1).bin"));

  // A folder of that name is never replaced.
  fs::create_directory(downloads_ / "folder.bin");
  EXPECT_EQ(Transfer(TransferRequest(Json("folder.bin"))), "ok");
  ASSERT_TRUE(qn_test::WaitFor([&] {
    return ManagerIdle() && Log().find("\"folder.bin\" is directory.") != std::string::npos;
  })) << Log();
  EXPECT_TRUE(fs::is_directory(downloads_ / "folder.bin"));
  EXPECT_TRUE(fs::is_empty(downloads_ / "folder.bin"));
}

TEST_F(DownloadTest, TransferRequestRefusals) {
  StartManager();
  struct Case {
    const char* what;
    Bytes request;
    std::string reply;
    const char* line;
  };
  const std::string noId =
      "{\"uuid\":\"" + kSourceUuid + "\",\"filename\":\"a\",\"sourceId\":\"5\",\"dbVersion\":\"1\"}";
  const std::string noVersion = "{\"uuid\":\"" + kSourceUuid + "\",\"filename\":\"a\",\"sourceId\":5}";
  const std::vector<Case> cases = {
      {"wrong salt", TransferRequest(Json("a"), "other@example.com:x"), "error 109",
       "(QNHandleTN2TNTransfer) signature validation failed."},
      {"not JSON", TransferRequest("{\"uuid\":"), "error 200", "(QNHandleTN2TNTransfer) invalid JSON input."},
      {"id as text", TransferRequest(noId), "error 200",
       "(QNHandleTN2TNTransfer) SourceId of the source tolvane is missing from JSON."},
      {"negative id", TransferRequest(Json("a", -3)), "error 200",
       "(QNHandleTN2TNTransfer) SourceId of the source tolvane is missing from JSON."},
      {"no version", TransferRequest(noVersion), "error 200",
       "(QNHandleTN2TNTransfer) DB Version of the source tolvane is missing from JSON."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Transfer(c.request), c.reply) << c.what;
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.what;
  }
  EXPECT_TRUE(ManagerIdle());

  // A stopped manager, then none at all: "fail", nothing started.
  manager_->Stop();
  EXPECT_EQ(Transfer(TransferRequest(Json("a"))), "fail");
  EXPECT_NE(Log().find("DownloadManager: service stopping, can't start new download"), std::string::npos);
  QNServiceRegistry::RemoveService(kQNDownloadManagerServiceName);
  EXPECT_EQ(Transfer(TransferRequest(Json("a"))), "fail");
  EXPECT_TRUE(Downloaded().empty());
}

// The local endpoint refuses, the external one is silent, the relayed one is
// this server: the copy comes through the relayed endpoint, about two ping
// spacings after the request.
TEST_F(DownloadTest, OnlyTheLastEndpointAnswers) {
  SilentListener silent;
  StartManager();
  Endpoints endpoints = Local(ClosedPort());
  endpoints.eip = "127.0.0.1";
  endpoints.eport = silent.port();
  endpoints.rip = "127.0.0.1";
  endpoints.rport = server_->port();
  RegisterSource(endpoints);
  ASSERT_TRUE(manager_->download(kFileId, "relayed.bin", kSourceUuid, kDbVersion));
  ASSERT_TRUE(qn_test::WaitFor([&] { return fs::exists(downloads_ / "relayed.bin"); })) << Log();
  EXPECT_EQ(qn_test::ReadFile(downloads_ / "relayed.bin"), content_);
  const std::string log = Log();
  EXPECT_LT(log.find("DownloadOperation: starting local ping"), log.find("DownloadOperation: starting relay ping"));
  EXPECT_NE(log.find("RequestBase: Could not connect to tolvane"), std::string::npos);
  // The silent endpoint is still being waited for; the stop ends that wait.
  manager_->Stop();
  EXPECT_EQ(Downloaded(), std::vector<std::string>{"relayed.bin"});
}

TEST_F(DownloadTest, OperationsThatCannotStartEndByThemselves) {
  StartManager();
  // The source is not among the account's servers.
  ASSERT_TRUE(manager_->download(kFileId, "a.bin", "00000000-0000-0000-0000-000000000000", kDbVersion));
  ASSERT_TRUE(qn_test::WaitFor([&] { return ManagerIdle(); }));
  EXPECT_NE(Log().find("] does not exist for current user"), std::string::npos);
  // Its only endpoint refuses: one ping, one failure, the end.
  RegisterSource(Local(ClosedPort()));
  ASSERT_TRUE(manager_->download(kFileId, "a.bin", kSourceUuid, kDbVersion));
  ASSERT_TRUE(qn_test::WaitFor([&] { return ManagerIdle(); })) << Log();
  // A name that is not one plain component: refused, nothing written.
  RegisterSource(Direct());
  ASSERT_TRUE(manager_->download(kFileId, "../escape.bin", kSourceUuid, kDbVersion));
  ASSERT_TRUE(qn_test::WaitFor([&] { return ManagerIdle(); })) << Log();
  EXPECT_NE(Log().find("GetFile::HandleFileDetails: cannot open file \"../escape.bin\" for writing."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.bin"));
  EXPECT_TRUE(Downloaded().empty());
}

// Files a copy killed mid-way left behind go when the manager starts, in the
// download folder and below it; nothing else is touched, no link followed.
TEST_F(DownloadTest, StartRemovesLeftoversOfInterruptedCopies) {
  enum class Kind { kFile, kFolder, kFifo, kLinkToFile, kLinkToFolder };
  struct Case {
    const char* path;  // in the download folder
    Kind kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".quarnel-download-123", Kind::kFile, true},
      {"sub/.quarnel-download-9", Kind::kFile, true},
      {"sub/.hidden/.quarnel-download-4294967295", Kind::kFile, true},
      {".quarnel-download-", Kind::kFile, false},
      {".quarnel-download-12a", Kind::kFile, false},
      {".quarnel-download-12.bin", Kind::kFile, false},
      {"quarnel-download-5", Kind::kFile, false},
      {"photo.jpg", Kind::kFile, false},
      {".quarnel-download-8", Kind::kFolder, false},
      {".quarnel-download-3", Kind::kFifo, false},
      {".quarnel-download-6", Kind::kLinkToFile, false},
      {"linked", Kind::kLinkToFolder, false},
  };
  // Outside the download folder, reachable only through the links.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  qn_test::WriteFile(outside / ".quarnel-download-7", "not a copy");
  for (const Case& c : cases) {
    const fs::path path = downloads_ / c.path;
    fs::create_directories(path.parent_path());
    switch (c.kind) {
      case Kind::kFile:
        qn_test::WriteFile(path, "left");
        break;
      case Kind::kFolder:
        fs::create_directory(path);
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Kind::kLinkToFile:
        fs::create_symlink(outside / ".quarnel-download-7", path);
        break;
      case Kind::kLinkToFolder:
        fs::create_directory_symlink(outside, path);
        break;
    }
  }
  StartManager();
  for (const Case& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(downloads_ / c.path)), c.removed) << c.path;
  }
  EXPECT_EQ(qn_test::ReadFile(outside / ".quarnel-download-7"), "not a copy");
  EXPECT_NE(Log().find("DownloadManager: removed 3 leftover files of interrupted copies from " + downloads_.string()),
            std::string::npos)
      << Log();
}

// What a discoverer reported, in order.
class Reports {
 public:
  QNTNDiscoverer::ResultCallback Callback() {
    return [this](const std::string& host, int port) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(host, port);
    };
  }
  std::vector<std::pair<std::string, int>> Get() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> reports_;
};

TEST_F(DownloadTest, DiscoveryReportsTheFirstEndpointThatAnswersOnce) {
  Reports reports;
  auto discoverer = std::make_shared<QNTNDiscoverer>(reports.Callback(), Settings());
  discoverer->AddPingRequest("127.0.0.1", ClosedPort(), kSourceUuid, kDbVersion);
  discoverer->AddPingRequest("127.0.0.1", server_->port(), kSourceUuid, kDbVersion);
  discoverer->AddPingRequest("127.0.0.1", server_->port(), kSourceUuid, kDbVersion);
  ASSERT_TRUE(qn_test::WaitFor([&] {
    const auto got = reports.Get();
    return std::find(got.begin(), got.end(), std::make_pair(std::string("127.0.0.1"), server_->port())) != got.end();
  }));
  discoverer->Stop();
  const auto got = reports.Get();
  // A failure of the refused endpoint may come first, while the others run.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& r) { return r.second != 0; }), 1);
  EXPECT_FALSE(discoverer->AllFailed());
}

TEST_F(DownloadTest, DiscoveryReportsOneFailureWhenEveryEndpointFails) {
  SilentListener silent;
  QNTransportSettings quick = Settings();
  quick.io_timeout = 300ms;
  Reports reports;
  auto discoverer = std::make_shared<QNTNDiscoverer>(reports.Callback(), quick);
  for (int i = 0; i < 3; ++i) discoverer->AddPingRequest("127.0.0.1", silent.port(), kSourceUuid, kDbVersion);
  // The last worker is gone before its report is delivered: wait for both.
  ASSERT_TRUE(qn_test::WaitFor([&] { return discoverer->AllFailed() && !reports.Get().empty(); }));
  discoverer->Stop();
  EXPECT_EQ(reports.Get(), (std::vector<std::pair<std::string, int>>{{"", 0}}));

  // A stop while the workers still wait for their handshakes: nothing is
  // reported afterwards, and a stopped discoverer starts no worker.
  Reports none;
  auto stopped = std::make_shared<QNTNDiscoverer>(none.Callback(), Settings());
  for (int i = 0; i < 3; ++i) stopped->AddPingRequest("127.0.0.1", silent.port(), kSourceUuid, kDbVersion);
  stopped->Stop();
  stopped->AddPingRequest("127.0.0.1", server_->port(), kSourceUuid, kDbVersion);
  EXPECT_TRUE(none.Get().empty());
}

// One get-file request against a scripted source: how it ended, and what it
// left in the download folder.
class GetFileRequestTest : public DownloadTest {
 protected:
  // Filled in on the request's read thread.
  struct Outcome {
    std::atomic<bool> finished{false};
    std::atomic<bool> success{false};
  };

  Bytes Details(std::uint64_t size, const std::string& salt = kDefaultSalt) const {
    Bytes frame{0xC4};
    qn_test::AppendBE32(frame, 16);
    AppendBE64(frame, kFileId);
    AppendBE64(frame, size);
    const std::string base = qn_test::SignatureBase(
        1, kSourceUuid, "", 0xC4, 16, {std::to_string(kFileId), std::to_string(static_cast<std::int64_t>(size))});
    const Bytes signature = qn_test::SignatureMessage(1, qn_test::HmacSha1(base, kTokenTolvane + salt));
    frame.insert(frame.end(), signature.begin(), signature.end());
    return frame;
  }
  static Bytes Chunk(const std::string& bytes) {
    Bytes frame{0xC5};
    qn_test::AppendBE32(frame, static_cast<std::uint32_t>(bytes.size()));
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    return frame;
  }

  // Starts the request to the peer; the outcome fills in on the read thread.
  std::shared_ptr<QNRequestGetFile> Start(int port, const std::shared_ptr<Outcome>& outcome,
                                          const std::string& name = "copy.bin") {
    auto request = std::make_shared<QNRequestGetFile>("127.0.0.1", port, kSourceUuid, Settings());
    request->set_client_db_version(kDbVersion);
    request->set_source_resource_id(kFileId);
    request->set_file_name(name);
    request->set_folder_path(downloads_.string());
    std::weak_ptr<QNRequestGetFile> weak = request;
    request->set_request_finished_callback([outcome, weak] {
      auto self = weak.lock();
      outcome->success = self && self->success();
      outcome->finished = true;
    });
    EXPECT_EQ(request->Start(), 0);
    return request;
  }
};

TEST_F(GetFileRequestTest, MisbehavingSourcesLeaveNothing) {
  const std::string half = content_.substr(0, 1000);
  struct Case {
    const char* what;
    std::vector<Bytes> script;
    std::optional<std::uint8_t> sent;  // the error reply sent to the peer
    const char* line;
  };
  const std::vector<Case> cases = {
      {"details signed with another account's salt",
       {Details(10, "other@example.com:x"), Chunk("0123456789")},
       109,
       "GetFile::HandleFileDetails: invalid signature"},
      {"chunk before details",
       {Chunk("0123456789")},
       255,
       "GetFile::HandleChunk: received chunk of data without first sending file details"},
      {"error reply", {Bytes{0xFF, 0, 0, 0, 1, 101}}, std::nullopt, "Received error response [101]"},
      {"unknown type", {Bytes{0x42, 0, 0, 0, 0}}, std::nullopt, "GetFile::ParseMessage: unknown message received [66]"},
  };
  for (const Case& c : cases) {
    ScriptedSource peer(Settings(), c.script);
    ASSERT_TRUE(peer.Listen(0));
    auto outcome = std::make_shared<Outcome>();
    auto request = Start(peer.port(), outcome);
    ASSERT_TRUE(qn_test::WaitFor([&] { return outcome->finished.load(); })) << c.what;
    EXPECT_FALSE(outcome->success.load()) << c.what;
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.what;
    if (c.sent) {
      const Bytes error{0xFF, 0, 0, 0, 1, *c.sent};
      ASSERT_TRUE(qn_test::WaitFor([&] { return peer.LastScriptedReceived().size() >= kRequestSize + error.size(); }));
      EXPECT_EQ(peer.LastScriptedReceived().substr(kRequestSize), std::string(error.begin(), error.end())) << c.what;
    }
    request.reset();
    EXPECT_TRUE(Downloaded().empty()) << c.what;
  }
}

TEST_F(GetFileRequestTest, SourceClosingMidTransferLeavesNoFile) {
  auto peer = std::make_unique<ScriptedSource>(
      Settings(), std::vector<Bytes>{Details(content_.size()), Chunk(content_.substr(0, 5000))});
  ASSERT_TRUE(peer->Listen(0));
  auto outcome = std::make_shared<Outcome>();
  auto request = Start(peer->port(), outcome);
  ASSERT_TRUE(qn_test::WaitFor([&] { return Log().find("received chunk data, size: 5000.") != std::string::npos; }));
  // Half written, under a hidden name only.
  const auto during = Downloaded();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].front(), '.');
  peer.reset();
  ASSERT_TRUE(qn_test::WaitFor([&] { return outcome->finished.load(); }));
  EXPECT_FALSE(outcome->success.load());
  request.reset();
  EXPECT_TRUE(Downloaded().empty());
}

TEST_F(GetFileRequestTest, EmptyFileAndMoreBytesThanAnnounced) {
  {
    ScriptedSource peer(Settings(), {Details(0), Chunk("")});
    ASSERT_TRUE(peer.Listen(0));
    auto outcome = std::make_shared<Outcome>();
    auto request = Start(peer.port(), outcome, "empty.bin");
    ASSERT_TRUE(qn_test::WaitFor([&] { return outcome->finished.load(); }));
    EXPECT_TRUE(outcome->success.load());
    EXPECT_EQ(request->stored_path(), (downloads_ / "empty.bin").string());
  }
  ScriptedSource peer(Settings(), {Details(4), Chunk("123456")});
  ASSERT_TRUE(peer.Listen(0));
  auto outcome = std::make_shared<Outcome>();
  auto request = Start(peer.port(), outcome, "more.bin");
  ASSERT_TRUE(qn_test::WaitFor([&] { return outcome->finished.load(); }));
  EXPECT_TRUE(outcome->success.load());
  EXPECT_EQ(qn_test::ReadFile(downloads_ / "more.bin"), "123456");
  EXPECT_NE(Log().find("received more data than we expected"), std::string::npos);
  EXPECT_EQ(qn_test::ReadFile(downloads_ / "empty.bin"), "");
}

// A source that announces a chunk and then sends it a byte at a time, each
// byte well within the time-out of a read: the copy ends once the chunk has
// not come whole within the time-out, and its hidden file is gone by then.
TEST_F(GetFileRequestTest, ASourceThatDripsEndsTheCopyAfterTheTimeOut) {
  QNTransportSettings quick = Settings();
  // Room for the handshakes of a sanitized build on a busy machine.
  quick.io_timeout = 2s;
  Bytes head{0xC5};
  qn_test::AppendBE32(head, 131072);
  head.push_back(static_cast<std::uint8_t>(content_[0]));
  std::vector<Bytes> script{Details(content_.size()), head};
  // A minute of drip, far past the time-out.
  for (int i = 1; i < 300; ++i) script.push_back(Bytes{static_cast<std::uint8_t>(content_[i])});
  ScriptedSource source(quick, std::move(script), 200ms);
  ASSERT_TRUE(source.Listen(0));
  StartManager(quick);
  RegisterSource(Local(source.port()));
  ASSERT_TRUE(manager_->download(kFileId, "drip.bin", kSourceUuid, kDbVersion));
  ASSERT_TRUE(qn_test::WaitFor([&] { return Downloaded().size() == 1; })) << Log();
  ASSERT_TRUE(qn_test::WaitFor([&] { return ManagerIdle(); }, 20s)) << Log();
  EXPECT_TRUE(Downloaded().empty());
  EXPECT_NE(Log().find("RequestBase: no complete reply frame from 127.0.0.1:" + std::to_string(source.port()) +
                       " within 2000 ms"),
            std::string::npos)
      << Log();
}

// Copies under way are capped: a transfer request beyond the cap answers
// "fail" and starts nothing, so requests cannot pile up threads and
// connections; once copies end, new ones are taken again.
TEST_F(GetFileRequestTest, CopiesBeyondTheCapAreRefused) {
  QNTransportSettings patient = Settings();
  patient.io_timeout = 60s;
  // Details and a first chunk, then silence: every copy stays under way.
  auto source = std::make_unique<ScriptedSource>(
      patient, std::vector<Bytes>{Details(content_.size()), Chunk(content_.substr(0, 100))});
  ASSERT_TRUE(source->Listen(0));
  StartManager(patient, 3);
  RegisterSource(Local(source->port()));
  const std::size_t threadsBefore = ProcessEntries("task");
  const std::size_t descriptorsBefore = ProcessEntries("fd");

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Transfer(TransferRequest(Json("held" + std::to_string(i) + ".bin"))), "ok");
  ASSERT_TRUE(qn_test::WaitFor([&] { return Downloaded().size() == 3; })) << Log();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Transfer(TransferRequest(Json("more" + std::to_string(i) + ".bin"))), "fail");
  EXPECT_NE(Log().find("DownloadManager: 3 copies under way already, can't start new download"), std::string::npos);
  EXPECT_EQ(manager_->operation_count(), 3u);
  // A held copy keeps a thread on either end of its transfer, and those two
  // sockets, its file and the descriptor of the file's folder; everything
  // else ends.
  const auto bounded = [&] {
    return ProcessEntries("task") <= threadsBefore + 3 * 2 + 2 && ProcessEntries("fd") <= descriptorsBefore + 3 * 4 + 2;
  };
  EXPECT_TRUE(qn_test::WaitFor(bounded)) << ProcessEntries("task") << " threads, " << ProcessEntries("fd")
                                         << " descriptors";
  EXPECT_EQ(Downloaded().size(), 3u);

  // The source goes: its copies end, and the next request is taken.
  source.reset();
  ASSERT_TRUE(qn_test::WaitFor([&] { return ManagerIdle(); })) << Log();
  RegisterSource(Direct());
  EXPECT_EQ(Transfer(TransferRequest(Json("later.bin"))), "ok");
  ASSERT_TRUE(qn_test::WaitFor([&] { return ManagerIdle() && fs::exists(downloads_ / "later.bin"); })) << Log();
  EXPECT_EQ(Downloaded(), std::vector<std::string>{"later.bin"});
}

// A download folder on a small file system of its own: a file larger than
// its space is refused before anything is created; a source that sends more
// than it announced fills it, and the failed write ends the copy.
class FullDownloadFolderTest : public GetFileRequestTest {
 protected:
  static void SetUpTestSuite() { mount_error_ = EnterPrivateMountNamespace(); }
  void SetUp() override {
    if (!mount_error_.empty()) GTEST_SKIP() << mount_error_;
    GetFileRequestTest::SetUp();
    tmpfs_ = std::make_unique<ScopedTmpfs>(downloads_, 256 * 1024);
    if (!tmpfs_->mounted()) GTEST_SKIP() << tmpfs_->error();
  }
  void TearDown() override {
    GetFileRequestTest::TearDown();
    tmpfs_.reset();
  }
  static inline std::string mount_error_;
  std::unique_ptr<ScopedTmpfs> tmpfs_;
};

TEST_F(FullDownloadFolderTest, TooLittleSpaceOrAFailedWriteLeavesNoFile) {
  {
    ScriptedSource peer(Settings(), {Details(1024 * 1024), Chunk("x")});
    ASSERT_TRUE(peer.Listen(0));
    auto outcome = std::make_shared<Outcome>();
    auto request = Start(peer.port(), outcome);
    ASSERT_TRUE(qn_test::WaitFor([&] { return outcome->finished.load(); }));
    EXPECT_FALSE(outcome->success.load());
    EXPECT_NE(Log().find("GetFile::HandleFileDetails: insufficient disk space. Require 1048576 but availble only "),
              std::string::npos);
    ASSERT_TRUE(qn_test::WaitFor([&] { return peer.LastScriptedReceived().size() >= kRequestSize + 6; }));
    EXPECT_EQ(static_cast<std::uint8_t>(peer.LastScriptedReceived().back()), 110);
    EXPECT_TRUE(Downloaded().empty());
  }
  const std::string big(512 * 1024, 'z');
  ScriptedSource peer(Settings(), {Details(10), Chunk(big)});
  ASSERT_TRUE(peer.Listen(0));
  auto outcome = std::make_shared<Outcome>();
  auto request = Start(peer.port(), outcome);
  ASSERT_TRUE(qn_test::WaitFor([&] { return outcome->finished.load(); })) << Log();
  EXPECT_FALSE(outcome->success.load());
  EXPECT_NE(Log().find("GetFile::HandleChunk: problems when trying to write data to filecopy.bin"), std::string::npos);
  request.reset();
  EXPECT_TRUE(Downloaded().empty());
}

// The daemon's stop in the middle of a transfer from a source that went
// silent: it returns without waiting for the receive time-out, the partial
// copy is gone, and the operation does not report to the stopped manager.
TEST_F(GetFileRequestTest, ManagerStopDuringATransfer) {
  QNTransportSettings patient = Settings();
  patient.io_timeout = 120s;
  ScriptedSource source(patient, {Details(content_.size()), Chunk(content_.substr(0, 100))});
  ASSERT_TRUE(source.Listen(0));
  QNDownloadSettings settings = DownloadSettings();
  settings.transport = patient;
  manager_ = std::make_shared<QNDownloadManager>(settings);
  ASSERT_TRUE(manager_->Start());
  RegisterSource(Local(source.port()));
  ASSERT_TRUE(manager_->download(kFileId, "copy.bin", kSourceUuid, kDbVersion));
  ASSERT_TRUE(qn_test::WaitFor([&] { return Log().find("received chunk data, size: 100.") != std::string::npos; }))
      << Log();
  auto stopped = std::async(std::launch::async, [&] { manager_->Stop(); });
  ASSERT_TRUE(qn_test::WaitFor([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 20s));
  EXPECT_TRUE(Downloaded().empty());
  EXPECT_EQ(Log().find("DownloadManager: download operation finished"), std::string::npos);
  EXPECT_FALSE(manager_->download(kFileId, "copy.bin", kSourceUuid, kDbVersion));
}

}  // namespace
}  // namespace qn_proto_test
