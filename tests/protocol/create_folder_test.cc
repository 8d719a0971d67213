// Create, rename and move folders over real TLS against a real library kept
// by the real folder watcher: the signed replies, the modes, the ids the
// library gives the results, the refusals that leave the disk as it was, and
// shared keys through the cloud stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/qn_secretkey_manager.h"
#include "write_side_fixture.h"

namespace qn_proto_test {
namespace {

// Each test sends signed 0xD4 requests through Ask and then checks both the reply and the disk.
// Request builds the JSON, and the signed replies go to ExpectOk or ExpectJsonError, while
// one-byte binary errors are compared directly. A request names folders by library id, so a folder
// has to be in the library before its id is used: MakeFolder waits for the watcher to record it,
// and the planted-link test adds its row by hand. Ids, inodes and modes taken before a request are
// compared afterwards to show that the same folder survived.
class CreateFolderTest : public WatchedLibraryTest {
 protected:
  // A resource of 0 leaves resourceId out, which asks for a new folder; any other value asks for a
  // rename or move. Request("2024", 7, 9) gives {"name":"2024","parentId":7,"resourceId":9}. The
  // name goes in unescaped, so a caller can pass JSON escapes in it.
  static std::string Request(const std::string& name, std::uint64_t parent, std::uint64_t resource = 0) {
    std::string json = "{\"name\":\"" + name + "\",\"parentId\":" + std::to_string(parent);
    if (resource != 0) json += ",\"resourceId\":" + std::to_string(resource);
    return json + "}";
  }

  qn_test::Reply Ask(const std::string& json, const Signer& signer = {}) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(JsonRequest(0xD4, json, signer)));
    auto reply = client->ReadReply();
    EXPECT_TRUE(client->ServerClosed());
    // Without a reply the test gets a default Reply and fails in its own checks, instead of
    // reading an empty optional.
    return reply.value_or(qn_test::Reply{});
  }

  // The signed JSON error reply: its code and message.
  static void ExpectJsonError(const qn_test::Reply& reply, int code, const std::string& message,
                              const std::string& salt = kDefaultSalt) {
    // A fatal failure leaves just this helper; the calling test goes on with its next step.
    ASSERT_EQ(reply.type, 0xFF);
    ASSERT_FALSE(reply.IsBinaryError());
    // The uuid is empty in this signature base, and the salt must be the one the request was
    // signed with.
    EXPECT_TRUE(qn_test::VerifyJsonReply(reply, kTokenTolvane, "", salt));
    const auto document = Parsed(reply.Text());
    EXPECT_EQ((*document)["code"].GetInt(), code);
    EXPECT_STREQ((*document)["msg"].GetString(), message.c_str());
    EXPECT_STREQ((*document)["stat"].GetString(), "failed");
  }
  static void ExpectOk(const qn_test::Reply& reply, const std::string& salt = kDefaultSalt) {
    EXPECT_EQ(reply.type, 0xD5);
    EXPECT_EQ(reply.Text(), R"({"stat":"ok"})");
    EXPECT_TRUE(qn_test::VerifyJsonReply(reply, kTokenTolvane, "", salt));
  }

  // A folder made on disk and recorded by the watcher; its id.
  std::uint64_t MakeFolder(const fs::path& path, mode_t mode = 0755) {
    // The mode is set in a second step because the process's umask would cut bits from the mode
    // given at creation.
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    const std::uint64_t id = IdOf(path);
    // Before its row exists the id is unknown to the library, and a request naming it would be
    // answered like the unknown parent below, with 101.
    EXPECT_TRUE(WaitForRow(path, id)) << path;
    return id;
  }
};

TEST_F(CreateFolderTest, CreatedFolderIsOpenToAllAndListedUnderItsId) {
  const fs::path albums = library_ / "Albums";
  ExpectOk(Ask(Request("Albums", root_id_)));
  ASSERT_TRUE(fs::is_directory(albums));
  EXPECT_EQ(ModeOf(albums), 0777u) << "whatever the process's mask";
  const std::uint64_t id = IdOf(albums);
  // The watcher records the folder on its own thread of events, so the row may come later than the
  // reply.
  ASSERT_TRUE(WaitForRow(albums, id));
  EXPECT_EQ(Listed().count({static_cast<std::int64_t>(id), albums.string()}), 1u);

  ExpectJsonError(Ask(Request("Albums", root_id_)), 112, "Destination file already exists");
  // The same id after the refusal shows that the first folder was left in place, not replaced.
  EXPECT_EQ(IdOf(albums), id);
}

TEST_F(CreateFolderTest, RenameInPlaceAndMoveKeepTheFolderItsIdAndItsMode) {
  // 0750 differs both from the 0777 of a created folder and from MakeFolder's default 0755, so a
  // mode reset on the way would show.
  const std::uint64_t id = MakeFolder(library_ / "drafts", 0750);
  const ino_t inode = InodeOf(library_ / "drafts");
  const std::uint64_t target = MakeFolder(library_ / "archive");

  // The same parent with a new name is a rename in place; the later request changes parent and
  // name together.
  ExpectOk(Ask(Request("final", root_id_, id)));
  EXPECT_FALSE(fs::exists(library_ / "drafts"));
  // An equal inode proves the folder itself was renamed, not copied and deleted.
  EXPECT_EQ(InodeOf(library_ / "final"), inode);
  EXPECT_EQ(ModeOf(library_ / "final"), 0750u) << "a rename never widens a folder's mode";
  // The next request finds the folder by id, so the library must hold the new path first; until
  // then the id still leads to "drafts", which is gone.
  ASSERT_TRUE(WaitForRow(library_ / "final", id));

  ExpectOk(Ask(Request("2024", target, id)));
  const fs::path moved = library_ / "archive" / "2024";
  EXPECT_EQ(InodeOf(moved), inode);
  EXPECT_EQ(ModeOf(moved), 0750u);
  ASSERT_TRUE(WaitForRow(moved, id));
  EXPECT_EQ(Listed().count({static_cast<std::int64_t>(id), moved.string()}), 1u);
}

TEST_F(CreateFolderTest, WhatIsNotALibraryFolderOrAPlainNameChangesNothing) {
  qn_test::WriteFile(library_ / "notes.txt", "text");
  const std::uint64_t file = IdOf(library_ / "notes.txt");
  ASSERT_TRUE(WaitForRow(library_ / "notes.txt", file));
  const std::uint64_t folder = MakeFolder(library_ / "folder");
  const std::uint64_t inner = MakeFolder(library_ / "folder" / "inner");
  MakeFolder(library_ / "taken");
  constexpr std::uint64_t kPictures = 3;  // a virtual library: its path is a bare name

  struct Case {
    const char* what;
    std::string json;
    int code;  // JSON error; 0 for the 6-byte reply
    std::uint8_t binary;
    const char* message;
    std::string log = {};  // the ERROR line it writes, where it matters
  };
  const std::vector<Case> cases = {
      {"parent is a file", Request("x", file), 101, 0, "Resource not found"},
      {"parent is a virtual library", Request("x", kPictures), 101, 0, "Resource not found"},
      {"unknown parent", Request("x", 12345), 101, 0, "Resource not found"},
      {"moved resource is a file", Request("x", root_id_, file), 101, 0, "Resource not found"},
      {"moved resource is a virtual library", Request("x", root_id_, kPictures), 101, 0, "Resource not found"},
      {"destination of a move taken", Request("taken", root_id_, folder), 112, 0, "Destination file already exists"},
      {"move into its own subfolder", Request("loop", inner, folder), 106, 0, "Error renaming folder"},
      {"parent folder", Request("..", root_id_), 112, 0, "Destination file already exists", "Directory already exists"},
      {"this folder", Request(".", root_id_), 112, 0, "Destination file already exists", "Directory already exists"},
      {"move to the parent folder's name", Request("..", root_id_, folder), 112, 0, "Destination file already exists",
       "Destination path \"" + (library_ / "..").string() + "\" already exists"},
      {"move to the folder's own name", Request(".", root_id_, folder), 112, 0, "Destination file already exists",
       "Destination path \"" + (library_ / ".").string() + "\" already exists"},
      {"two components", Request("a/b", root_id_), 0, 200, ""},
      {"empty name", Request("", root_id_), 0, 200, ""},
      {"NUL in the name", Request("a\\u0000b", root_id_), 0, 200, ""},
      {"name too long", Request(std::string(256, 'n'), root_id_), 0, 200, ""},
      {"name not a string", R"({"name":7,"parentId":1})", 0, 200, ""},
      {"no parent", R"({"name":"x"})", 0, 200, ""},
      {"not JSON", "{name", 0, 200, ""},
  };
  // One snapshot serves all the cases, since none of them may change the tree; comparing inside
  // the loop ties a change to the case that made it.
  const auto before = TreeOf(library_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qn_test::Reply reply = Ask(c.json);
    if (c.code != 0) {
      ExpectJsonError(reply, c.code, c.message);
    } else {
      EXPECT_TRUE(reply.IsBinaryError());
      EXPECT_EQ(reply.payload, Bytes{c.binary});
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log_->Contains(c.log)) << c.log;
    }
    EXPECT_EQ(TreeOf(library_), before);
  }
  // A virtual library's bare name, used as a path, would resolve against the working directory, so
  // a folder made by mistake would turn up there.
  EXPECT_FALSE(fs::exists(fs::current_path() / "Pictures"));
}

TEST_F(CreateFolderTest, LinkPlantedForALibraryFolderInAFolderOpenToAllIsNotFollowed) {
  // The library knows Camera/2024 as a folder; on disk a local user who can
  // write Camera (the apps make their folders open to all) put a link there.
  constexpr std::uint64_t kPlantedId = 777201;
  const fs::path outside = fs::canonical(dir_.path()) / "outside";
  fs::create_directory(outside);
  const fs::path camera = library_ / "Camera";
  fs::create_directory(camera);
  ASSERT_EQ(::chmod(camera.c_str(), 0777), 0);
  fs::create_directory_symlink(outside, camera / "2024");
  // The row is added by hand with type "d", so the library calls this path a folder while the disk
  // holds a link.
  AddResource(kPlantedId, static_cast<std::int64_t>(root_id_), (camera / "2024").string(), "d");
  const std::uint64_t drafts = MakeFolder(library_ / "drafts");

  // The id is known, so the answer is not 101: the refusal comes from the folder on disk, 102 for
  // a create and 106 for a move.
  ExpectJsonError(Ask(Request("new", kPlantedId)), 102, "Parent not found");
  ExpectJsonError(Ask(Request("moved", kPlantedId, drafts)), 106, "Error renaming folder");
  EXPECT_TRUE(fs::is_empty(outside));
  // symlink_status does not follow links, so a link left at "drafts" would not pass for the
  // folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(library_ / "drafts")));
}

TEST_F(CreateFolderTest, SignatureIsCheckedButTheLibraryVersionIsNot) {
  Signer wrongSalt;
  wrongSalt.salt = ":";
  const qn_test::Reply refused = Ask(Request("x", root_id_), wrongSalt);
  EXPECT_TRUE(refused.IsBinaryError());
  EXPECT_EQ(refused.payload, Bytes{109});
  // The accepted request below reuses this name, and would get 112 if the refused one had made the
  // folder.
  EXPECT_FALSE(fs::exists(library_ / "x"));

  Signer otherVersion;
  otherVersion.db_version = "0.1";
  ExpectOk(Ask(Request("x", root_id_), otherVersion));
  EXPECT_TRUE(fs::is_directory(library_ / "x"));
}

TEST_F(CreateFolderTest, SharedKeyIsCheckedWithTheKeyCacheAndSaltsTheReply) {
  // Printable, so the key travels as a JSON string.
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  // The 32 characters are themselves the key's bytes; the cloud is given their hex form.
  Key bytes{};
  std::copy(key.begin(), key.end(), bytes.begin());
  ASSERT_TRUE(cloud_->AddShare(KeyHex(bytes), "friend@example.org"));
  // The shared key goes into the JSON and also salts the request's signature, as it must salt the
  // reply's.
  const auto withKey = [&](const std::string& name, const std::string& sharedKey) {
    Signer signer;
    signer.salt = sharedKey;
    return Ask(
        "{\"name\":\"" + name + "\",\"parentId\":" + std::to_string(root_id_) + ",\"secretKey\":\"" + sharedKey + "\"}",
        signer);
  };
  // Counts the key checks that reached the cloud, so two readings show whether a request in
  // between caused one.
  const auto checks = [this] {
    int count = 0;
    for (const auto& request : cloud_->Requests()) count += request.endpoint == "/share/check";
    return count;
  };

  // Without the key cache running a key cannot be checked.
  EXPECT_EQ(withKey("a", key).payload, Bytes{104});
  auto cache = std::make_shared<QNSecretKeyManager>(std::chrono::minutes(1));
  QNServiceRegistry::RegisterService(QNSecretKeyManager::kName, cache);

  ExpectOk(withKey("shared", key), key);
  EXPECT_TRUE(fs::is_directory(library_ / "shared"));
  // This key has the right length but was never shared, so it is refused with the same 104 as an
  // unchecked one.
  EXPECT_EQ(withKey("b", "fedcba9876543210fedcba9876543210").payload, Bytes{104});
  // Read after the unknown key's request, so that any increase can come only from the short key.
  const int asked = checks();
  EXPECT_EQ(withKey("c", "short").payload, Bytes{104});
  EXPECT_EQ(checks(), asked) << "a key of the wrong length is refused unasked";
  EXPECT_FALSE(fs::exists(library_ / "a"));
  EXPECT_FALSE(fs::exists(library_ / "b"));
  EXPECT_FALSE(fs::exists(library_ / "c"));
  // The registry is shared by the whole process, so a cache left in it would be seen by later
  // tests.
  QNServiceRegistry::RemoveService(QNSecretKeyManager::kName);
}

}  // namespace
}  // namespace qn_proto_test
