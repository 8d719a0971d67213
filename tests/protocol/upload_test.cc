// Uploads over real TLS into a real library kept by the real folder
// watcher: resume after a dropped connection, numbered names, cancel, the
// refusals that create nothing, frames out of their order, two uploads of
// one name, shared keys through the cloud stand-in and the shared log, and a
// small file system that is too small or fills during an upload.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/qn_unique_fd.h"
#include "private_mount.h"
#include "share_log_capture.h"
#include "write_side_fixture.h"

namespace qn_proto_test {
namespace {

// The default piece size of SendChunks; tests that wait for a size on disk count in multiples of
// it.
constexpr std::size_t kChunk = 64 * 1024;

// What the server answered to an upload request: the accepted reply's id
// and offset (with its signature checked), or an error.
struct Accepted {
  // Set together with offset, or not at all. When no usable frame came, all three fields stay
  // empty, and a comparison such as offset == 0u fails instead of passing by chance.
  std::optional<std::uint64_t> id;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint8_t> error;
};

class UploadTest : public WatchedLibraryTest {
 protected:
  void SetUp() override {
    // The capture goes in before the base fixture is set up and comes out after it is torn down,
    // because the shared log may be swapped only while no server thread runs.
    shareLog_ = std::make_unique<ShareLogCapture>();
    WatchedLibraryTest::SetUp();
  }
  void TearDown() override {
    WatchedLibraryTest::TearDown();
    shareLog_.reset();
  }

  // Describes an owner's upload; a test that wants one by shared key sets the key afterwards.
  Upload Into(std::uint64_t folder, const std::string& name, std::uint64_t size) const {
    Upload upload;
    upload.folder = folder;
    upload.name = name;
    upload.size = size;
    return upload;
  }

  // Sends the request and reads the answer; salt: what signs the replies.
  static Accepted Request(qn_test::TlsTestClient& client, const Upload& upload, const Signer& signer = {}) {
    EXPECT_TRUE(client.Send(SetFileRequest(upload, signer)));
    Accepted accepted;
    auto frame = ReadFrame(client);
    if (!frame) return accepted;
    // A refusal is a frame of type 0xFF whose single payload byte is the error code. It is
    // returned without looking for a signature behind it.
    if (frame->type == 0xFF && frame->payload.size() == 1) {
      accepted.error = frame->payload[0];
      return accepted;
    }
    EXPECT_EQ(frame->type, 0xC7);
    EXPECT_EQ(frame->payload.size(), 16u);
    // The payload is two big-endian 64-bit numbers, the id and then the offset; a shorter one must
    // not reach the reads below.
    if (frame->payload.size() != 16) return accepted;
    accepted.id = ReadBE64(frame->payload.data());
    accepted.offset = ReadBE64(frame->payload.data() + 8);
    // The reply is signed with the salt that belongs to the upload, the key's text or the
    // account's default, whatever salt the request's signer used. A test can thus sign a request
    // wrongly without changing what it expects back.
    const std::string salt = upload.key ? KeyText(*upload.key) : kDefaultSalt;
    // Both numbers enter the signature as signed decimals, so an id above the signed 64-bit range
    // would appear with a minus sign. Reading the signature here also takes it off the stream, so
    // that the next ReadFrame starts at a frame.
    EXPECT_EQ(ReadSignature(client), ServerSignature(0xC7, 16,
                                                     {std::to_string(static_cast<std::int64_t>(*accepted.id)),
                                                      std::to_string(static_cast<std::int64_t>(*accepted.offset))},
                                                     salt));
    return accepted;
  }

  // Sends data[from, to) in chunks.
  static void SendChunks(qn_test::TlsTestClient& client, const Bytes& data, std::size_t from, std::size_t to,
                         std::size_t chunk = kChunk) {
    // The last piece is what remains: 100000 bytes go as 65536 and 34464. With from equal to to
    // nothing is sent, which suits a resume that has nothing left.
    for (std::size_t at = from; at < to; at += chunk) {
      // A failed assertion leaves this helper alone and the calling test goes on, so callers still
      // check the outcome themselves.
      ASSERT_TRUE(client.Send(Chunk(data, at, std::min(chunk, to - at))));
    }
  }

  // Completes; the stored name of the signed 0xCA reply, or nothing.
  static std::optional<std::string> Finish(qn_test::TlsTestClient& client, const fs::path& folder,
                                           const std::string& salt = kDefaultSalt, std::uint8_t clientType = kAndroid) {
    EXPECT_TRUE(client.Send(Complete(clientType)));
    auto frame = ReadFrame(client);
    // Eight bytes hold the time and the rest is the name, so anything shorter cannot be taken
    // apart.
    if (!frame || frame->type != 0xCA || frame->payload.size() < 8) {
      ADD_FAILURE() << "no complete reply";
      return std::nullopt;
    }
    const auto time = static_cast<std::int64_t>(ReadBE64(frame->payload.data()));
    const std::string name(frame->payload.begin() + 8, frame->payload.end());
    // lstat looks at the entry itself, so a link left under the stored name would not pass for the
    // file it points to.
    struct stat status {};
    EXPECT_EQ(::lstat((folder / name).c_str(), &status), 0) << name;
    // The time in the reply must be the stored file's modification time in whole seconds, not
    // merely the moment of the reply.
    EXPECT_EQ(time, static_cast<std::int64_t>(status.st_mtime));
    EXPECT_EQ(ReadSignature(client), ServerSignature(0xCA, static_cast<std::uint32_t>(frame->payload.size()),
                                                     {std::to_string(time), name}, salt));
    // A connection carries one upload: the server ends it after the completion, and the next
    // upload needs a new one.
    EXPECT_TRUE(client.ServerClosed());
    return name;
  }

  // A whole upload on one connection; the stored name.
  std::optional<std::string> UploadWhole(const fs::path& folder, std::uint64_t folderId, const std::string& name,
                                         const Bytes& data) {
    auto client = Connect();
    const Accepted accepted = Request(*client, Into(folderId, name, data.size()));
    if (!accepted.offset) {
      ADD_FAILURE() << "not accepted: " << static_cast<int>(accepted.error.value_or(0));
      return std::nullopt;
    }
    // Starts where the server says rather than at 0, since bytes of an earlier attempt may already
    // be there.
    SendChunks(*client, data, *accepted.offset, data.size());
    return Finish(*client, folder);
  }

  // Asks again for an upload that broke off once its connection is gone:
  // the server must have the bytes on disk, take the rest and store it
  // under its name.
  void ResumeAndFinish(const fs::path& folder, std::uint64_t folderId, const std::string& name, const Bytes& data,
                       std::uint64_t onDisk) {
    // A temporary file still held by its old connection makes a second request for the name fail
    // with 255, so the old one must have ended first.
    ASSERT_TRUE(ConnectionsGone());
    auto client = Connect();
    const Accepted resumed = Request(*client, Into(folderId, name, data.size()));
    // Compares an optional with a number, so a refusal fails here too and the chunks below are not
    // sent.
    ASSERT_EQ(resumed.offset, onDisk);
    SendChunks(*client, data, onDisk, data.size());
    EXPECT_EQ(Finish(*client, folder), name);
  }

  // Every server connection has ended (and its upload with it).
  static bool ConnectionsGone() {
    // Counts the read threads of the whole process, not those of one connection. A test must have
    // let go of its other clients, or the wait runs out.
    return qn_test::WaitFor([] { return QNSSLSocket::RunningReadThreads() == 0; });
  }

  // A missing file reads as 0, the same as an empty one. That lets a wait poll before the file
  // exists, but a result of 0 says nothing about whether it does.
  static std::uint64_t SizeOf(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
  }

  std::unique_ptr<ShareLogCapture> shareLog_;
};

TEST_F(UploadTest, DroppedUploadResumesAtTheBytesOnDiskAndIsStoredWhole) {
  const Bytes data = Pattern(3 << 20, 1);
  // Half of 3 MiB is 1572864 bytes, exactly 24 chunks, so the break falls between two chunks.
  const std::size_t half = data.size() / 2;
  const fs::path temporary = library_ / ".clip.bin";
  const fs::path stored = library_ / "clip.bin";
  {
    auto client = Connect();
    const Accepted first = Request(*client, Into(root_id_, "clip.bin", data.size()));
    ASSERT_EQ(first.offset, 0u);
    // The id in the reply is the temporary file's, which therefore exists before the first chunk
    // is sent.
    EXPECT_EQ(first.id, IdOf(temporary));
    SendChunks(*client, data, 0, half);
    // A reset can discard bytes the server has not read yet. Waiting until they are on disk makes
    // the offset of the resume a known number.
    ASSERT_TRUE(qn_test::WaitFor([&] { return SizeOf(temporary) == half; }));
    client->Reset();  // gone without a word
  }
  ResumeAndFinish(library_, root_id_, "clip.bin", data, half);

  EXPECT_EQ(qn_test::ReadFile(stored), std::string(data.begin(), data.end()));
  EXPECT_EQ(ModeOf(stored), 0666u) << "whatever the process's mask, and never executable";
  EXPECT_FALSE(fs::exists(temporary));
  const std::uint64_t id = IdOf(stored);
  // The watcher adds the row in its own time, so the listing is asked for only after the row is
  // there.
  ASSERT_TRUE(WaitForRow(stored, id));
  EXPECT_EQ(Listed().count({static_cast<std::int64_t>(id), stored.string()}), 1u);
  EXPECT_FALSE(RowOf(temporary)) << "a temporary file is hidden from the library";
}

TEST_F(UploadTest, LeftoverLargerThanTheAnnouncedFileIsLeftAloneAndANumberedTemporaryFileTaken) {
  // 100 bytes cannot be the beginning of a file announced with 10, so this leftover is no
  // candidate for a resume.
  qn_test::WriteFile(library_ / ".song.mp3", std::string(100, 'L'));
  const Bytes data = Pattern(10, 10);
  auto client = Connect();
  const Accepted accepted = Request(*client, Into(root_id_, "song.mp3", data.size()));
  ASSERT_EQ(accepted.offset, 0u);
  // The number goes between stem and extension in the temporary name too. It does not carry over
  // to the stored name, which is free and stays "song.mp3".
  EXPECT_EQ(accepted.id, IdOf(library_ / ".song (1).mp3"));
  SendChunks(*client, data, 0, data.size());
  EXPECT_EQ(Finish(*client, library_), "song.mp3");
  EXPECT_EQ(qn_test::ReadFile(library_ / "song.mp3"), std::string(data.begin(), data.end()));
  EXPECT_EQ(qn_test::ReadFile(library_ / ".song.mp3"), std::string(100, 'L'));
}

TEST_F(UploadTest, ExistingNamesAreKeptAndTheUploadTakesTheNextNumberedName) {
  const Bytes first = Pattern(1000, 2);
  const Bytes second = Pattern(2000, 3);
  EXPECT_EQ(UploadWhole(library_, root_id_, "photo.jpg", first), "photo.jpg");
  EXPECT_EQ(UploadWhole(library_, root_id_, "photo.jpg", second), "photo (1).jpg");

  // A file that appears under the name while an upload runs is kept too.
  auto client = Connect();
  // Tests that an offset is there at all; an offset of 0 passes as well.
  ASSERT_TRUE(Request(*client, Into(root_id_, "notes", 3)).offset);
  // The name was free when the upload was accepted and is taken by the time it completes. The
  // final name must therefore be settled at the completion, without replacing what is there.
  qn_test::WriteFile(library_ / "notes", "old");
  ASSERT_TRUE(client->Send(Chunk(Bytes{'n', 'e', 'w'}, 0, 3)));
  EXPECT_EQ(Finish(*client, library_), "notes (1)");

  EXPECT_EQ(qn_test::ReadFile(library_ / "photo.jpg"), std::string(first.begin(), first.end()));
  EXPECT_EQ(qn_test::ReadFile(library_ / "photo (1).jpg"), std::string(second.begin(), second.end()));
  EXPECT_EQ(qn_test::ReadFile(library_ / "notes"), "old");
  EXPECT_EQ(qn_test::ReadFile(library_ / "notes (1)"), "new");
}

TEST_F(UploadTest, CancelRemovesTheTemporaryFileAndAnswersNothing) {
  const Bytes data = Pattern(200000, 4);
  auto client = Connect();
  ASSERT_EQ(Request(*client, Into(root_id_, "gone.bin", data.size())).offset, 0u);
  SendChunks(*client, data, 0, kChunk);
  ASSERT_TRUE(client->Send(Cancel()));
  // No reply follows a cancel, so the closed connection is the one sign that the server has dealt
  // with it; the files are looked at after that.
  EXPECT_TRUE(client->ServerClosed());
  // Unlike a dropped connection, a cancel leaves nothing for a later resume.
  EXPECT_FALSE(fs::exists(library_ / ".gone.bin"));
  EXPECT_FALSE(fs::exists(library_ / "gone.bin"));
}

TEST_F(UploadTest, RefusedRequestsCreateNothingAnywhere) {
  qn_test::WriteFile(library_ / "a.txt", "text");
  const std::uint64_t file = IdOf(library_ / "a.txt");
  // Without the row the file's id would be just another unknown id, and the case "folder id of a
  // file" would test the same as "unknown folder".
  ASSERT_TRUE(WaitForRow(library_ / "a.txt", file));
  constexpr std::uint64_t kPictures = 3;  // a virtual library: its path is the bare name "Pictures"
  Signer wrongSalt;
  wrongSalt.salt = ":";
  Signer oldVersion;
  oldVersion.db_version = "0.9";
  // A request whose length leaves no room for its fields.
  const auto truncated = [](std::uint8_t type, std::uint32_t length) {
    Bytes frame = qn_test::PrefixedHeader(kDbVersion, type, length);
    // The announced number of bytes really follows, so the server has a complete frame and must
    // refuse it for its length instead of waiting for more.
    frame.resize(frame.size() + length, 'x');
    return frame;
  };

  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t error;
  };
  // The codes sort the reasons: 255 for a folder or a request that cannot be used, 106 for a name,
  // 107 for the library version, 109 for the signature. A name of NAME_MAX bytes would itself be
  // allowed, but the dot in front makes its temporary name one byte too long.
  const std::vector<Case> cases = {
      {"virtual library", SetFileRequest(Into(kPictures, "p.jpg", 10)), 255},
      {"folder id of a file", SetFileRequest(Into(file, "p.jpg", 10)), 255},
      {"unknown folder", SetFileRequest(Into(424242, "p.jpg", 10)), 255},
      {"empty name", SetFileRequest(Into(root_id_, "", 10)), 106},
      {"this folder", SetFileRequest(Into(root_id_, ".", 10)), 106},
      {"parent folder", SetFileRequest(Into(root_id_, "..", 10)), 106},
      {"two components", SetFileRequest(Into(root_id_, "a/b", 10)), 106},
      {"NUL in the name", SetFileRequest(Into(root_id_, std::string("a\0b", 3), 10)), 106},
      {"name too long", SetFileRequest(Into(root_id_, std::string(300, 'n'), 10)), 106},
      {"no room for the temporary name", SetFileRequest(Into(root_id_, std::string(NAME_MAX, 'n'), 10)), 106},
      {"wrong signature", SetFileRequest(Into(root_id_, "p.jpg", 10), wrongSalt), 109},
      {"other library version", SetFileRequest(Into(root_id_, "p.jpg", 10), oldVersion), 107},
      {"owner's request too short", truncated(0xC6, 51), 255},
      {"keyed request too short", truncated(0xD3, 83), 255},
  };
  // Taken once "a.txt" is in place, so that a difference later on can come only from a request.
  const auto before = TreeOf(library_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own connection, because the refusal before it closed the last one.
    auto client = Connect();
    ASSERT_TRUE(client->Send(c.request));
    const auto reply = ReadFrame(*client);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->IsError(c.error)) << static_cast<int>(reply->payload.empty() ? 0 : reply->payload[0]);
    EXPECT_TRUE(client->ServerClosed());
    EXPECT_EQ(TreeOf(library_), before);
  }
  // A virtual library's path is a bare name. Used as a path it would be resolved against the
  // working directory, outside the tree compared above.
  EXPECT_FALSE(fs::exists(fs::current_path() / "Pictures"));
  EXPECT_FALSE(fs::exists(fs::current_path() / ".p.jpg"));
}

TEST_F(UploadTest, FramesOutOfTheirPlaceChangeNoStoredFile) {
  const Bytes data = Pattern(100000, 5);

  // A chunk with no upload before it.
  {
    auto client = Connect();
    ASSERT_TRUE(client->Send(Chunk(data, 0, 1000)));
    // There is no upload to answer for, so the test expects the end of the connection and no error
    // frame.
    EXPECT_TRUE(client->ServerClosed());
  }
  // What comes behind the completion is dropped with the connection: a
  // chunk, or a new request (the prefix is on again by then).
  for (const Bytes& late : {Chunk(data, 0, 500), SetFileRequest(Into(root_id_, "late.bin", 10))}) {
    auto client = Connect();
    ASSERT_EQ(Request(*client, Into(root_id_, "exact.bin", data.size())).offset, 0u);
    SendChunks(*client, data, 0, data.size());
    // In one record, so that the server reads them together.
    Bytes tail = Complete();
    // The late frame goes out in the same write as the completion, so it is already there when the
    // upload ends.
    tail.insert(tail.end(), late.begin(), late.end());
    ASSERT_TRUE(client->Send(tail));
    auto reply = ReadFrame(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 0xCA);
    ASSERT_TRUE(ReadSignature(*client));
    EXPECT_TRUE(client->ServerClosed());
    // Both rounds upload "exact.bin", and the second finds the name taken. The name to look at
    // thus has to come from the reply.
    const std::string stored(reply->payload.begin() + 8, reply->payload.end());
    EXPECT_EQ(qn_test::ReadFile(library_ / stored), std::string(data.begin(), data.end()));
    // A late request that was acted on would have left its mark by the time the connection has
    // ended; looking earlier could miss it.
    ASSERT_TRUE(ConnectionsGone());
    EXPECT_FALSE(fs::exists(library_ / ".late.bin"));
  }
  // A second request during an upload ends that connection; its bytes stay
  // for a resume.
  {
    auto client = Connect();
    ASSERT_EQ(Request(*client, Into(root_id_, "second.bin", data.size())).offset, 0u);
    SendChunks(*client, data, 0, 1000);
    Bytes again = SetFileRequest(Into(root_id_, "other.bin", 10));
    // The ten bytes of prefix stand before the first frame of a connection. Left on, they would be
    // read as a frame of their own, and the test would not reach the rule on a second request.
    again.erase(again.begin(), again.begin() + 10);  // as a plain frame
    ASSERT_TRUE(client->Send(again));
    const auto reply = ReadFrame(*client);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->IsError(255));
    EXPECT_TRUE(client->ServerClosed());
    // The error ends the connection but not the upload's claim to its bytes: the 1000 already sent
    // stay under the temporary name.
    EXPECT_EQ(SizeOf(library_ / ".second.bin"), 1000u);
    EXPECT_FALSE(fs::exists(library_ / ".other.bin"));
  }
  // A completion whose signature never arrives in full completes nothing.
  {
    auto client = Connect();
    Signer music;
    music.client_type = kAndroidMusic;
    ASSERT_EQ(Request(*client, Into(root_id_, "cut.bin", 1000), music).offset, 0u);
    SendChunks(*client, data, 0, 1000);
    const Bytes complete = Complete(kAndroidMusic);
    // Holds back the last ten bytes, so the 20-byte HMAC at the end is only half there.
    ASSERT_TRUE(client->Send(complete.data(), complete.size() - 10));
    // The file already has its full announced size. What is missing is a verified completion, and
    // size alone must not lead to storing it.
    ASSERT_TRUE(qn_test::WaitFor([&] { return SizeOf(library_ / ".cut.bin") == 1000; }));
    client->Reset();
    EXPECT_TRUE(ConnectionsGone());
    EXPECT_FALSE(fs::exists(library_ / "cut.bin"));
    EXPECT_EQ(SizeOf(library_ / ".cut.bin"), 1000u);
  }
}

TEST_F(UploadTest, TwoUploadsOfOneNameNeverShareTheTemporaryFile) {
  const Bytes data = Pattern(50000, 6);
  auto first = Connect();
  ASSERT_EQ(Request(*first, Into(root_id_, "same.bin", data.size())).offset, 0u);
  SendChunks(*first, data, 0, 20000);
  // Makes sure the first upload really has the temporary file in use before the second one asks
  // for it.
  ASSERT_TRUE(qn_test::WaitFor([&] { return SizeOf(library_ / ".same.bin") == 20000; }));

  auto second = Connect();
  EXPECT_EQ(Request(*second, Into(root_id_, "same.bin", data.size())).error, 255);
  EXPECT_TRUE(second->ServerClosed());

  // The refused rival must leave the first upload undisturbed, so that one goes on from 20000 and
  // its content is compared as a whole.
  SendChunks(*first, data, 20000, data.size());
  EXPECT_EQ(Finish(*first, library_), "same.bin");
  EXPECT_EQ(qn_test::ReadFile(library_ / "same.bin"), std::string(data.begin(), data.end()));
}

TEST_F(UploadTest, ChunkAboveTheFrameCapClosesTheConnection) {
  QNTransportSettings settings = Settings();
  // A chunk of 64 KiB passes this cap and one of 300 KiB does not. The announced 512 KiB would
  // hold both, so the cap is the one limit that can end this upload.
  settings.max_frame_size = 256 * 1024;
  QNTCPServer capped(settings);
  ASSERT_TRUE(capped.Listen(0));
  const Bytes data = Pattern(512 * 1024, 7);
  auto client = ConnectTo(capped.port());
  ASSERT_EQ(Request(*client, Into(root_id_, "big.bin", data.size())).offset, 0u);
  SendChunks(*client, data, 0, kChunk);
  // The server may close while this is still being written.
  (void)client->Send(Chunk(data, kChunk, 300 * 1024));
  EXPECT_TRUE(client->ServerClosed());
  // The size is still that of the first chunk: no part of the oversized one was written before the
  // connection closed.
  EXPECT_EQ(SizeOf(library_ / ".big.bin"), kChunk);
  EXPECT_FALSE(fs::exists(library_ / "big.bin"));
}

TEST_F(UploadTest, KeyedUploadIsCheckedSignedWithTheKeyAndLoggedOnce) {
  const Key key = MakeKey('u');
  ASSERT_TRUE(cloud_->AddShare(KeyHex(key), "friend@example.org"));
  const Bytes data = Pattern(70000, 8);
  Upload upload = Into(root_id_, "gift.bin", data.size());
  upload.key = key;
  auto client = Connect();
  ASSERT_EQ(Request(*client, upload).offset, 0u);
  SendChunks(*client, data, 0, data.size());
  // The completion reply is signed with the key's text as well, not with the account's salt.
  EXPECT_EQ(Finish(*client, library_, KeyText(key)), "gift.bin");
  EXPECT_EQ(qn_test::ReadFile(library_ / "gift.bin"), std::string(data.begin(), data.end()));
  auto lines = shareLog_->Lines();
  // Two chunks were sent (65536 and 4464 bytes) and one line is expected, so the log counts stored
  // uploads and not chunks.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("SHARE_LOG:[", 0), 0u);
  EXPECT_NE(lines[0].find("] Action: UPLOAD, Recipient: friend@example.org, File: " + (library_ / "gift.bin").string()),
            std::string::npos)
      << lines[0];

  // A refused key writes nothing, and an owner's upload no shared-log line.
  upload.key = MakeKey('r');
  upload.name = "refused.bin";
  auto refused = Connect();
  EXPECT_EQ(Request(*refused, upload).error, 104);
  EXPECT_FALSE(fs::exists(library_ / ".refused.bin"));
  EXPECT_EQ(UploadWhole(library_, root_id_, "own.bin", data), "own.bin");
  // Still the one line from the first upload: neither the refused key nor the owner's own upload
  // added to it.
  EXPECT_EQ(shareLog_->Lines().size(), 1u);
}

TEST_F(UploadTest, WhatIsPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
  // A local user who can write the folder plants something at the name the
  // next upload of a photo will write first.
  const fs::path outside = fs::canonical(dir_.path()) / "outside";
  fs::create_directory(outside);
  const fs::path secret = outside / "secret";
  const std::string secretText = "root's own 24-byte file.";
  QNUniqueFd reader;
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); };

  struct Case {
    const char* what;
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  // The link to no file would let a create bring a new file into being outside, and the hard link
  // looks like an ordinary file by its type. A FIFO can hold up whoever opens it for writing, or
  // pass the bytes on to its reader.
  const std::vector<Case> cases = {
      {"link to a file outside", "IMG_0001.JPG", [&](const fs::path& at) { fs::create_symlink(secret, at); }},
      {"link to no file yet", "IMG_0002.JPG", [&](const fs::path& at) { fs::create_symlink(outside / "new", at); }},
      {"second name of a file outside", "IMG_0003.JPG", [&](const fs::path& at) { fs::create_hard_link(secret, at); }},
      {"FIFO nobody reads", "IMG_0004.JPG", fifo},
      {"FIFO with a reader", "IMG_0005.JPG",
       [&](const fs::path& at) {
         fifo(at);
         // Opened without blocking, since a plain open for reading would wait for a writer. It
         // stays open until the next case so that the FIFO has a reader while the request runs.
         reader.reset(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, with its mode, so that damage done in one case does not show up
    // as a failure of the next.
    qn_test::WriteFile(secret, secretText);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const fs::path planted = library_ / ("." + c.name);
    reader.reset();
    c.plant(planted);
    // symlink_status does not follow links, so a planted link is remembered as a link and compared
    // as one at the end.
    const fs::file_type plantedType = fs::symlink_status(planted).type();
    {
      auto client = Connect();
      // The 230 bytes announced exceed the 24 of the secret. A smaller size would let the server
      // pass over the file as a leftover too large to resume and take a numbered name, and the
      // refusal would not be tested.
      EXPECT_EQ(Request(*client, Into(root_id_, c.name, 230)).error, 106);
      EXPECT_TRUE(client->ServerClosed());
      // A connection thread waiting for a reader of the FIFO is let go, so
      // that such a fault shows as a failure rather than a hang.
      if (plantedType == fs::file_type::fifo) QNUniqueFd(::open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_TRUE(ConnectionsGone()) << "no connection thread is held";
    EXPECT_EQ(qn_test::ReadFile(secret), secretText);
    EXPECT_EQ(ModeOf(secret), 0600u);
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_EQ(fs::symlink_status(planted).type(), plantedType) << "what was planted is left as it is";
    // Asks about the entry itself, so that even a link pointing nowhere would count as something
    // stored.
    EXPECT_FALSE(fs::exists(fs::symlink_status(library_ / c.name)));
    if (reader) {
      char byte = 0;
      // read gives 0 when no writer has the FIFO open and -1 when one does but has sent nothing;
      // only a positive count would mean that bytes got through.
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing was written into the FIFO";
    }
  }
}

TEST_F(UploadTest, LinkOnTheWayToTheFolderIsFollowedOnlyWhereNobodyElseCouldHavePutIt) {
  // The library knows two folders that are links on disk: one a local user
  // planted in a folder the apps made open to all, one the owner made in a
  // folder only the daemon's user may write.
  constexpr std::uint64_t kPlantedId = 777101;
  constexpr std::uint64_t kOwnersId = 777102;
  const fs::path outside = fs::canonical(dir_.path()) / "outside";
  const fs::path elsewhere = fs::canonical(dir_.path()) / "elsewhere";
  fs::create_directory(outside);
  fs::create_directory(elsewhere);
  const fs::path camera = library_ / "Camera";
  fs::create_directory(camera);
  // Set with chmod because the process's mask would take bits away from the mode given at
  // creation.
  ASSERT_EQ(::chmod(camera.c_str(), 0777), 0);
  fs::create_directory_symlink(outside, camera / "2024");
  fs::create_directory_symlink(elsewhere, library_ / "linked");
  // Both links are entered in the library by hand with the same parent and kind. What differs is
  // who may write the directory that holds each link.
  AddResource(kPlantedId, static_cast<std::int64_t>(root_id_), (camera / "2024").string(), "d");
  AddResource(kOwnersId, static_cast<std::int64_t>(root_id_), (library_ / "linked").string(), "d");

  auto client = Connect();
  EXPECT_EQ(Request(*client, Into(kPlantedId, "IMG_0001.JPG", 10)).error, 106);
  EXPECT_TRUE(client->ServerClosed());
  // Not even a temporary file may appear behind the planted link, so the refusal has to come
  // before anything is created.
  EXPECT_TRUE(fs::is_empty(outside));

  const Bytes data = Pattern(1000, 15);
  EXPECT_EQ(UploadWhole(library_ / "linked", kOwnersId, "kept.bin", data), "kept.bin");
  // Read through the real directory, which shows that the upload went to where the owner's link
  // points.
  EXPECT_EQ(qn_test::ReadFile(elsewhere / "kept.bin"), std::string(data.begin(), data.end()));
}

TEST_F(UploadTest, BytesPastTheAnnouncedSizeAreNeverWritten) {
  const Bytes data = Pattern(1024, 11);
  // A pattern with another seed than the file's, so that a single flooded byte on disk would show
  // in the comparison.
  const Bytes flood = Pattern(200 * 1000, 12);
  const fs::path temporary = library_ / ".small.bin";
  {
    auto client = Connect();
    ASSERT_EQ(Request(*client, Into(root_id_, "small.bin", data.size())).offset, 0u);
    SendChunks(*client, data, 0, 512);
    // 200 KB where 512 bytes are left; the server may close while it goes.
    (void)client->Send(Chunk(flood, 0, flood.size()));
    const auto reply = ReadFrame(*client);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->IsError(106));
    EXPECT_TRUE(client->ServerClosed());
  }
  EXPECT_FALSE(fs::exists(library_ / "small.bin"));
  // The chunk is refused as a whole: even the first 512 of its bytes, which would still have
  // fitted the announced size, are not written. The resume can therefore start at 512.
  EXPECT_EQ(qn_test::ReadFile(temporary), std::string(data.begin(), data.begin() + 512));

  ResumeAndFinish(library_, root_id_, "small.bin", data, 512);
  EXPECT_EQ(qn_test::ReadFile(library_ / "small.bin"), std::string(data.begin(), data.end()));
}

TEST_F(UploadTest, NamesAtTheLengthLimitAreStoredUnderNumberedNamesThatFit) {
  // 82 characters make 246 bytes; with "ab" and ".jpeg" the name has 253. Adding " (1)" would give
  // 257, over the 255 that Linux allows. At most 246 bytes remain for the stem, and since 2 + 81 *
  // 3 = 245, a cut at 246 would fall inside a character.
  std::string euros;
  for (int i = 0; i < 82; ++i) euros += "\xE2\x82\xAC";  // three bytes each
  struct Case {
    const char* what;
    std::string name;  // of 253 or 254 bytes: its temporary name fits
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"three-byte characters where the stem is cut", "ab" + euros + ".jpeg", ".jpeg"},
      {"no extension", std::string(254, 'n'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes first = Pattern(1000, 13);
    const Bytes second = Pattern(2000, 14);
    EXPECT_EQ(UploadWhole(library_, root_id_, c.name, first), c.name);
    const auto numbered = UploadWhole(library_, root_id_, c.name, second);
    ASSERT_TRUE(numbered);
    const std::string suffix = " (1)" + c.extension;
    EXPECT_LE(numbered->size(), static_cast<std::size_t>(NAME_MAX));
    // Guards the subtraction below, which is unsigned and would wrap to a huge stem length.
    ASSERT_GT(numbered->size(), suffix.size());
    EXPECT_TRUE(numbered->ends_with(suffix)) << *numbered;
    // A shortened stem is the name's own beginning, cut between characters.
    const std::size_t stem = numbered->size() - suffix.size();
    EXPECT_EQ(numbered->substr(0, stem), c.name.substr(0, stem));
    // Looks at the first byte left out. In UTF-8 a continuation byte has the top bits 10, as 0x82
    // does, while 0xE2 begins a character; finding a continuation byte here would mean a split
    // one.
    EXPECT_NE(static_cast<unsigned char>(c.name[stem]) & 0xC0, 0x80) << "cut inside a character";
    EXPECT_EQ(qn_test::ReadFile(library_ / c.name), std::string(first.begin(), first.end()));
    EXPECT_EQ(qn_test::ReadFile(library_ / *numbered), std::string(second.begin(), second.end()));
  }
  // Covers the numbered uploads too, whose temporary names the test does not know in advance.
  for (const auto& entry : fs::directory_iterator(library_)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary file left: " << entry.path();
  }
}

// A file system of 2 MiB of its own, mounted in the test's private mount
// namespace and registered as a library folder.
class SmallDiskUploadTest : public UploadTest {
 protected:
  static constexpr std::uint64_t kSmallFolderId = 777001;

  void SetUp() override {
    // On Linux a mount namespace belongs to a thread and is handed on to the threads it starts. It
    // is therefore entered before the base fixture, so that threads started there see the small
    // disk too.
    const std::string why = EnterPrivateMountNamespace();
    if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why;
    UploadTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function alone, so it has to be asked
    // for here before going on.
    if (HasFatalFailure()) return;
    small_ = fs::canonical(dir_.path()) / "small";
    tmpfs_ = std::make_unique<ScopedTmpfs>(small_, 2 << 20);
    ASSERT_TRUE(tmpfs_->mounted()) << tmpfs_->error();
    // Registered directly as a child of the root, so the folder can take uploads without waiting
    // for the watcher to find it.
    AddResource(static_cast<std::int64_t>(kSmallFolderId), static_cast<std::int64_t>(root_id_), small_.string(), "d");
  }
  void TearDown() override {
    // Given up before the base fixture, as the mount point lies inside its directory. After a
    // skipped SetUp there is no mount and this does nothing, because GoogleTest runs TearDown even
    // then.
    tmpfs_.reset();
    UploadTest::TearDown();
  }

  std::uint64_t Available() const {
    struct statvfs space {};
    EXPECT_EQ(::statvfs(small_.c_str(), &space), 0);
    // f_bavail counts blocks of f_frsize bytes that an ordinary user may still take: 512 blocks of
    // 4096 bytes would be 2097152. It is widened first so that the product is computed in 64 bits.
    return std::uint64_t{space.f_bavail} * space.f_frsize;
  }

  fs::path small_;
  std::unique_ptr<ScopedTmpfs> tmpfs_;
};

TEST_F(SmallDiskUploadTest, AnnouncedSizeIsComparedWithTheFreeSpace) {
  // Used for both requests, which meet at the limit: one byte more is refused with 110, exactly
  // this much is accepted. The refused one must leave no file, or the second would no longer fit.
  const std::uint64_t available = Available();
  auto tooBig = Connect();
  EXPECT_EQ(Request(*tooBig, Into(kSmallFolderId, "big.bin", available + 1)).error, 110);
  EXPECT_TRUE(tooBig->ServerClosed());
  EXPECT_TRUE(fs::is_empty(small_));

  auto fits = Connect();
  EXPECT_EQ(Request(*fits, Into(kSmallFolderId, "fits.bin", available)).offset, 0u);
  // Accepting is all that is tested, so the upload is cancelled without sending the bytes that
  // would fill the disk.
  ASSERT_TRUE(fits->Send(Cancel()));
  EXPECT_TRUE(fits->ServerClosed());
}

TEST_F(SmallDiskUploadTest, DiskThatFillsEndsTheUploadAndTheResumeStartsAtTheBytesKept) {
  const Bytes data = Pattern(1 << 20, 9);
  const fs::path temporary = small_ / ".movie.bin";
  auto client = Connect();
  ASSERT_EQ(Request(*client, Into(kSmallFolderId, "movie.bin", data.size())).offset, 0u);
  SendChunks(*client, data, 0, 4 * kChunk);
  // The first four chunks must have their space before the filler takes the rest, or the upload
  // would break off earlier than planned.
  ASSERT_TRUE(qn_test::WaitFor([&] { return SizeOf(temporary) == 4 * kChunk; }));
  // Somebody else fills the disk meanwhile.
  {
    std::ofstream filler(small_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // Writes until the stream fails, which here means that the disk is full; the size of the
    // filler need not be known.
    while (filler.write(block.data(), block.size())) {
    }
  }
  std::error_code ignored;
  // Frees roughly 100000 bytes: enough for one chunk of 65536, not for the 131072 of two. The
  // write thus fails after some new bytes were stored, which is what the bounds on kept rely on.
  fs::resize_file(small_ / "filler", fs::file_size(small_ / "filler") - 100000, ignored);

  // Two chunks are more than the space left.
  SendChunks(*client, data, 4 * kChunk, 6 * kChunk);
  const auto reply = ReadFrame(*client);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->IsError(106));
  EXPECT_TRUE(client->ServerClosed());
  EXPECT_FALSE(fs::exists(small_ / "movie.bin")) << "a broken upload is never stored";
  const std::uint64_t kept = SizeOf(temporary);
  EXPECT_GT(kept, 4 * kChunk);
  EXPECT_LT(kept, data.size());
  // Whatever was kept has to be an unbroken beginning of the file, since the resume adds to it
  // without sending it again.
  EXPECT_EQ(qn_test::ReadFile(temporary), std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept)));

  // Makes room for the remaining bytes; with the filler in place the resumed upload would run into
  // the full disk again.
  fs::remove(small_ / "filler");
  ResumeAndFinish(small_, kSmallFolderId, "movie.bin", data, kept);
  EXPECT_EQ(qn_test::ReadFile(small_ / "movie.bin"), std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace qn_proto_test
