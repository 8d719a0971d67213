/*
 * Exercises how the preferences object moves settings between the configuration, one shared data
 * file and one file per user. A typical test writes input files, calls Start, acts through log-in
 * or a setter, then compares the getters with the bytes on disk. A user's version and root folders
 * apply once log-in loads them, while the last user's record is read at start. Several tests
 * delete a file or take a copy of it before a call, so that a rewrite, or the lack of one, shows.
 * The later tests cover refused input, the two connection manager hooks and a folder that cannot
 * be created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/preferences_fixture.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_user.h"
#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using qn_test::ReadFile;
using qn_test::WriteFile;

// The four-argument form gives no first or last name, which is why the byte-for-byte test expects
// both name lines to be empty.
const QNUser kAlice("alice@example.org", "ZGlnZXN0ZGlnZXN0ZGlnZXN0", "u-17", "s-4242");

// The mask drops the file type bits and keeps the permission bits along with setuid, setgid and
// sticky. If stat fails, the check is recorded and the zeroed struct makes the result 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PreferencesUser : public qn_test::PreferencesFixture {
 protected:
  void SetUp() override {
    // Modes must come out as stated whatever the umask lets through.
    previous_umask_ = ::umask(0);
    // The repeated key builds a list in file order. These two folders are the defaults for a user
    // whose own file gives none, so kConfigRoots has to stay equal to them.
    WriteConfig("RootFolder=/srv/music\nRootFolder=/srv/photos\n");
  }
  // The umask belongs to the whole process, so leaving it at 0 would change the modes of files
  // made by later tests in this binary.
  void TearDown() override { ::umask(previous_umask_); }

  mode_t previous_umask_ = 0;
};

TEST_F(PreferencesUser, WrittenFilesMatchTheirFormatByteForByte) {
  // PortNumber stands before LocalIP here but after it in the expected output: the writer uses its
  // own fixed order, not the order it read.
  WriteData("TolvaneUUID=3F2504E0-4F89-11D3-9A0C-0305E82C3301\nPortNumber=8080\nLocalIP=10.0.0.5\n");
  const auto prefs = Start();
  ASSERT_TRUE(prefs->UserLoggedin(kAlice));
  ASSERT_TRUE(prefs->set_db_version("1.4"));

  // The roots come from the configuration, since no user file existed at log-in. The empty line at
  // the end is part of the format.
  EXPECT_EQ(ReadFile(UserFile("alice@example.org")),
            "Email=alice@example.org\n"
            "Password=ZGlnZXN0ZGlnZXN0ZGlnZXN0\n"
            "UserId=u-17\n"
            "SessionId=s-4242\n"
            "FirstName=\n"
            "LastName=\n"
            "DBVersion=1.4\n"
            "RootFolder=/srv/music\n"
            "RootFolder=/srv/photos\n"
            "\n");
  // With the umask at 0 nothing is masked off, so these modes must be asked for explicitly. The
  // file holds the password digest and session id, hence no access for group or others.
  EXPECT_EQ(ModeOf(UserFile("alice@example.org")), 0600u);
  EXPECT_EQ(ModeOf(UsersFolder() / "alice@example.org"), 0700u);
  EXPECT_EQ(ModeOf(UsersFolder()), 0700u);

  EXPECT_EQ(ReadFile(DataFile()),
            "TolvaneUUID=3F2504E0-4F89-11D3-9A0C-0305E82C3301\n"
            "LastUser=alice@example.org\n"
            "LocalIP=10.0.0.5\n"
            "PortNumber=8080\n"
            "EnableManualPortForward=no\n"
            "ExternalIpCheckInterval=30\n"
            "ThumbnailProcessMaxCPU=50\n"
            "MetadataProcessMaxCPU=50\n");
}

// TolvaneUUID and LastUser are written even when empty, whereas an absent LocalIP and the default
// port 19500 leave no line at all.
TEST_F(PreferencesUser, DataFileOmitsDefaultPortAndEmptyOptionalLines) {
  WriteData("PortNumber=19500\nTolvaneName=\n");
  const auto prefs = Start();
  prefs->set_metadata_proc_max_cpu(20);
  prefs->set_thumbnail_proc_max_cpu(70);
  // The 4 does not reach the file: the expected interval below is 30.
  prefs->set_external_ip_check_interval(4);
  prefs->set_manual_port_forward(true);
  ASSERT_TRUE(prefs->set_tolvane_name("Den"));
  EXPECT_EQ(ReadFile(DataFile()),
            "TolvaneUUID=\n"
            "LastUser=\n"
            "TolvaneName=Den\n"
            "EnableManualPortForward=yes\n"
            "ExternalIpCheckInterval=30\n"
            "ThumbnailProcessMaxCPU=70\n"
            "MetadataProcessMaxCPU=20\n");
}

TEST_F(PreferencesUser, NextStartReadsTheLastUserButLoadsItOnlyAtLogIn) {
  {
    // The inner scope destroys this object before the second Start, so whatever the second one
    // knows must have come from disk.
    const auto prefs = Start();
    ASSERT_TRUE(prefs->UserLoggedin(kAlice));
    ASSERT_TRUE(prefs->set_db_version("1.4"));
    ASSERT_TRUE(prefs->remove_root_folder("/srv/photos"));
    ASSERT_TRUE(prefs->add_root_folder("/srv/books"));
  }
  const auto prefs = Start();
  EXPECT_EQ(prefs->last_logged_in_user_email(), "alice@example.org");
  ASSERT_TRUE(prefs->last_loggedin_user().has_value());
  EXPECT_EQ(*prefs->last_loggedin_user(), kAlice);
  EXPECT_FALSE(prefs->user_loaded());
  // The file already holds 1.4 and two folders, yet both getters stay empty until log-in. The
  // paths below are available earlier because they need just the last user's e-mail.
  EXPECT_EQ(prefs->db_version(), "");
  EXPECT_TRUE(prefs->root_folders().empty());
  EXPECT_EQ(prefs->current_user_prefs_path(), UserFile("alice@example.org").string());
  EXPECT_EQ(prefs->current_user_database_path(), (UsersFolder() / "alice@example.org" / "quarnel.db").string());

  ASSERT_TRUE(prefs->UserLoggedin(*prefs->last_loggedin_user()));
  EXPECT_EQ(prefs->db_version(), "1.4");
  // The configured music and photos, less photos, plus books. Had the configuration been applied
  // again, photos would be back.
  EXPECT_EQ(prefs->root_folders(), (std::vector<std::string>{"/srv/music", "/srv/books"}));
}

TEST_F(PreferencesUser, LogInTakesTheGivenRecordAndClearsConfiguredCredentials) {
  WriteConfig("RootFolder=/srv/music\nEmail=alice@example.org\nPassword=pw\n");
  // This record matches the file written below but differs from kAlice in digest, ids and names,
  // so a value wrongly taken from the file would stand out.
  const QNUser named("alice@example.org", "old", "u-1", "s-1", "Alice", "Liddell");
  WriteFile(UserFile("alice@example.org"),
            "Email=alice@example.org\nPassword=old\nUserId=u-1\nSessionId=s-1\nFirstName=Alice\nLastName=Liddell\n"
            "DBVersion=1.3\nRootFolder=/srv/kept\n\n");
  const auto prefs = Start();
  EXPECT_TRUE(prefs->have_user_credentials());
  ASSERT_TRUE(prefs->UserLoggedin(kAlice));
  EXPECT_FALSE(prefs->have_user_credentials());
  EXPECT_EQ(prefs->user_email(), "");
  EXPECT_EQ(*prefs->last_loggedin_user(), kAlice) << "every field comes from the given record";
  // The version and the folders do come from the file; /srv/kept replaces the configured
  // /srv/music instead of joining it.
  EXPECT_EQ(prefs->db_version(), "1.3");
  EXPECT_EQ(prefs->root_folders(), std::vector<std::string>{"/srv/kept"});
}

// What the user's file gives at log-in, over the configuration's defaults.
struct UserFileCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* dbVersion;
  std::vector<std::string> roots;
};

class UserFileAtLogIn : public PreferencesUser, public ::testing::WithParamInterface<UserFileCase> {};

TEST_P(UserFileAtLogIn, FileValuesReplaceTheDefaults) {
  const auto& c = GetParam();
  // A null content leaves the file absent, which differs from writing an empty one.
  if (c.content != nullptr) WriteFile(UserFile("alice@example.org"), c.content);
  const auto prefs = Start();
  ASSERT_TRUE(prefs->UserLoggedin(kAlice));
  EXPECT_EQ(prefs->db_version(), c.dbVersion);
  EXPECT_EQ(prefs->root_folders(), c.roots);
  EXPECT_EQ(*prefs->last_loggedin_user(), kAlice);
}

const std::vector<std::string> kConfigRoots{"/srv/music", "/srv/photos"};

// The file counts only if its Email equals the user's exactly. With Alice for alice, or no Email
// line, its 1.3 and /srv/x are both dropped and the configured roots stay. In roots_from_file, b
// before a shows that the order is kept, not sorted. The crlf case would give "1.3\r" if the
// carriage return were not stripped.
INSTANTIATE_TEST_SUITE_P(
    Table, UserFileAtLogIn,
    ::testing::Values(UserFileCase{"roots_from_file",
                                   "Email=alice@example.org\nDBVersion=1.3\nRootFolder=/srv/b\nRootFolder=/srv/a\n",
                                   "1.3",
                                   {"/srv/b", "/srv/a"}},
                      UserFileCase{"no_roots_in_file", "Email=alice@example.org\nDBVersion=1.3\n", "1.3", kConfigRoots},
                      UserFileCase{"crlf",
                                   "Email=alice@example.org\r\nDBVersion=1.3\r\nRootFolder=/srv/c\r\n\r\n",
                                   "1.3",
                                   {"/srv/c"}},
                      UserFileCase{"other_letter_case", "Email=Alice@example.org\nDBVersion=1.3\nRootFolder=/srv/x\n",
                                   "", kConfigRoots},
                      UserFileCase{"no_email", "DBVersion=1.3\nRootFolder=/srv/x\n", "", kConfigRoots},
                      UserFileCase{"no_file", nullptr, "", kConfigRoots}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesUser, LogOutSavesTheUserThenEmptiesTheLastUser) {
  const auto prefs = Start();
  ASSERT_TRUE(prefs->UserLoggedin(kAlice));
  // Log-in has already written this file, so it is removed to make its return proof that logging
  // out saves.
  fs::remove(UserFile("alice@example.org"));
  prefs->UserLoggedOut();
  EXPECT_TRUE(fs::exists(UserFile("alice@example.org")));
  // The 26 characters are 13 for the UUID line, 10 for the LastUser line and 3 of the next key,
  // which shows that LastUser is empty and that no optional line follows it.
  EXPECT_EQ(ReadFile(DataFile()).substr(0, 26), "TolvaneUUID=\nLastUser=\nEna");
  EXPECT_FALSE(prefs->user_loaded());
  EXPECT_FALSE(prefs->last_loggedin_user().has_value());
  EXPECT_EQ(prefs->current_user_database_path(), "");
}

TEST_F(PreferencesUser, SwitchingUsersSavesThePreviousUserFirst) {
  const auto prefs = Start();
  ASSERT_TRUE(prefs->UserLoggedin(kAlice));
  ASSERT_TRUE(prefs->add_root_folder("/srv/alice"));
  // Removed so that the file read below can only come from the save made while switching to Bob.
  fs::remove(UserFile("alice@example.org"));
  const QNUser bob("bob@example.org", "b", "u-2", "s-2");
  ASSERT_TRUE(prefs->UserLoggedin(bob));
  EXPECT_NE(ReadFile(UserFile("alice@example.org")).find("RootFolder=/srv/alice\n"), std::string::npos);
  // Bob has no file yet and must start from the configured folders, not from the list still in
  // memory for Alice.
  EXPECT_EQ(ReadFile(UserFile("bob@example.org")).find("/srv/alice"), std::string::npos);
  EXPECT_EQ(prefs->last_logged_in_user_email(), "bob@example.org");
}

TEST_F(PreferencesUser, UserSettersDoNothingWithoutALoadedUser) {
  const auto prefs = Start();
  EXPECT_FALSE(prefs->set_db_version("2"));
  EXPECT_FALSE(prefs->add_root_folder("/srv/x"));
  EXPECT_FALSE(prefs->remove_root_folder("/srv/music"));
  EXPECT_EQ(prefs->db_version(), "");
  // Start alone does not create the users folder, and a refused setter must not do so either.
  EXPECT_FALSE(fs::exists(UsersFolder()));
  EXPECT_TRUE(prefs->PersistUserPrefs()) << "nothing to write is no failure";
}

TEST_F(PreferencesUser, RootFoldersAreExpandedOnAddAndMatchedExactlyOnRemove) {
  // Set before the first add, because the tilde is expanded from HOME at that point.
  const qn_test::ScopedEnvironmentVariable homeVariable("HOME", (dir_ / "home").string());
  const auto prefs = Start();
  ASSERT_TRUE(prefs->UserLoggedin(kAlice));
  const std::string expanded = (dir_ / "home" / "films").string();
  EXPECT_TRUE(prefs->add_root_folder("~/films"));
  // Duplicates are compared after expansion, so the short and the full spelling both collide with
  // the stored path.
  EXPECT_FALSE(prefs->add_root_folder("~/films"));
  EXPECT_FALSE(prefs->add_root_folder(expanded));
  // Removal does not expand its argument: "~/films" matches no stored entry, and callers must pass
  // the path as root_folders returns it.
  EXPECT_FALSE(prefs->remove_root_folder("~/films"));
  EXPECT_EQ(prefs->root_folders().back(), expanded);
  EXPECT_NE(ReadFile(UserFile("alice@example.org")).find("RootFolder=" + expanded + "\n"), std::string::npos);
  EXPECT_TRUE(prefs->remove_root_folder(expanded));
  EXPECT_EQ(ReadFile(UserFile("alice@example.org")).find(expanded), std::string::npos);
}

// ------------------------------------------------------------ refusals

// An e-mail becomes a folder name: anything but one plain name is refused.
class UnsafeEmail : public PreferencesUser, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnsafeEmail, IsRefusedBeforeItNamesAFolder) {
  const auto prefs = Start();
  qn_test::LogCapture log;
  const QNUser user(GetParam(), "d", "u", "s");
  EXPECT_FALSE(prefs->UserLoggedin(user));
  EXPECT_FALSE(prefs->user_loaded());
  EXPECT_EQ(prefs->user_prefs_path(GetParam()), "");
  EXPECT_EQ(prefs->user_database_path(GetParam()), "");
  // The refusal has to come before any write, so neither the users folder nor a data file naming
  // this user may appear.
  EXPECT_FALSE(fs::exists(UsersFolder()));
  EXPECT_FALSE(fs::exists(DataFile()));
  EXPECT_TRUE(log.Contains("WARN: ")) << log.Text();
}

// The last value needs its length of 15 spelled out. Built from the literal alone, the string
// would end at the NUL and become "a", a plain name that tests nothing here.
INSTANTIATE_TEST_SUITE_P(Table, UnsafeEmail,
                         ::testing::Values(std::string(""), std::string("."), std::string(".."),
                                           std::string("../../etc"), std::string("a/b@example.org"),
                                           std::string("a\0b@example.org", 15)));

TEST_F(PreferencesUser, UnsafeLastUserInTheDataFileIsIgnored) {
  WriteData("LastUser=../../etc\n");
  // Capture begins before Start, since the data file is read and the warning logged during it.
  qn_test::LogCapture log;
  const auto prefs = Start();
  EXPECT_EQ(prefs->last_logged_in_user_email(), "");
  EXPECT_EQ(prefs->current_user_prefs_path(), "");
  EXPECT_TRUE(log.Contains("LastUser cannot name a user folder"));
}

// A line feed would smuggle another key into a settings file.
TEST_F(PreferencesUser, ValuesHoldingALineFeedAreNeverStored) {
  const auto prefs = Start();
  ASSERT_TRUE(prefs->UserLoggedin(kAlice));
  ASSERT_TRUE(prefs->set_tolvane_name("Den"));
  const std::string data = ReadFile(DataFile());
  const std::string user = ReadFile(UserFile("alice@example.org"));
  // Written out as it is, this value would end its own line after "x" and add a line that makes
  // the whole file system a root folder.
  const std::string evil = "x\nRootFolder=/";

  qn_test::LogCapture log;
  EXPECT_FALSE(prefs->set_tolvane_name(evil));
  EXPECT_FALSE(prefs->set_tolvane_uuid(evil));
  EXPECT_FALSE(prefs->set_db_version(evil));
  EXPECT_FALSE(prefs->add_root_folder(evil));
  // The e-mail stays valid and the session id alone is bad, so log-in must check the other fields
  // as well as the folder name.
  QNUser injected = kAlice;
  injected.set_session_id(evil);
  EXPECT_FALSE(prefs->UserLoggedin(injected));

  EXPECT_EQ(prefs->tolvane_name(), "Den");
  EXPECT_EQ(prefs->last_loggedin_user()->session_id(), kAlice.session_id());
  EXPECT_EQ(ReadFile(DataFile()), data);
  EXPECT_EQ(ReadFile(UserFile("alice@example.org")), user);
  // One line for each of the five refused calls: name, UUID, version, root folder and log-in.
  EXPECT_EQ(log.Lines().size(), 5u) << log.Text();
}

// A refused port changes nothing; an accepted one is stored and written.
TEST_F(PreferencesUser, PortOutOfRangeChangesNothing) {
  WriteData("PortNumber=8080\n");
  const auto prefs = Start();
  int handedOver = -1;
  prefs->SetConnectionManagerHooks([&](int port) { handedOver = port; }, nullptr);
  const std::string before = ReadFile(DataFile());
  // 1023 and 65536 are the edges: the last value too low and the first that does not fit a 16-bit
  // port.
  for (const int port : {0, 80, 1023, 65536, -1}) {
    EXPECT_FALSE(prefs->set_port_number(port)) << port;
  }
  EXPECT_EQ(prefs->port_number(), 8080);
  EXPECT_EQ(ReadFile(DataFile()), before);
  EXPECT_EQ(handedOver, -1);

  fs::remove(DataFile());
  EXPECT_TRUE(prefs->set_port_number(8080)) << "an unchanged port is written again";
  EXPECT_NE(ReadFile(DataFile()).find("PortNumber=8080\n"), std::string::npos);
  EXPECT_EQ(handedOver, 8080);
  // 19500 is the default, so going back to it removes the PortNumber line, but the hook is still
  // told.
  EXPECT_TRUE(prefs->set_port_number(19500));
  EXPECT_EQ(ReadFile(DataFile()).find("PortNumber"), std::string::npos);
  EXPECT_EQ(handedOver, 19500);
}

TEST_F(PreferencesUser, ManualForwardingReachesTheConnectionManagerOnlyWhenItChanges) {
  const auto prefs = Start();
  std::vector<bool> handedOver;
  // Either hook may be null without affecting the other.
  prefs->SetConnectionManagerHooks(nullptr, [&](bool on) { handedOver.push_back(on); });
  prefs->set_manual_port_forward(false);
  EXPECT_FALSE(fs::exists(DataFile())) << "an unchanged flag writes nothing";
  prefs->set_manual_port_forward(true);
  prefs->set_manual_port_forward(true);
  EXPECT_EQ(handedOver, std::vector<bool>{true});
  EXPECT_NE(ReadFile(DataFile()).find("EnableManualPortForward=yes\n"), std::string::npos);

  // With the hook cleared the flag must still change, and the earlier lambda must not be called
  // again.
  prefs->SetConnectionManagerHooks(nullptr, nullptr);
  prefs->set_manual_port_forward(false);
  EXPECT_EQ(handedOver, std::vector<bool>{true});
  EXPECT_FALSE(prefs->manual_port_forward());
}

// A load hands the values over but writes nothing, not even a clamped value.
TEST_F(PreferencesUser, LoadingTheDataFileHandsItsValuesOverWithoutRewriting) {
  // Start runs before the hooks are set and the file is written, so what the hooks receive comes
  // from the explicit reload.
  const auto prefs = Start();
  int port = -1;
  std::vector<bool> forward;
  prefs->SetConnectionManagerHooks([&](int p) { port = p; }, [&](bool on) { forward.push_back(on); });
  const std::string data = "PortNumber=80\nEnableManualPortForward=yes\n";
  WriteData(data);
  EXPECT_TRUE(prefs->loadGlobalData());
  // Port 80 is out of range and turns into 19500 in memory, while the file goes on saying 80.
  EXPECT_EQ(port, 19500);
  EXPECT_EQ(forward, std::vector<bool>{true});
  EXPECT_EQ(ReadFile(DataFile()), data);
}

TEST_F(PreferencesUser, UserFolderThatCannotBeCreatedIsAnErrorLineNotACrash) {
  // A folder cannot be made beneath a regular file, whatever the user's rights, so this fails even
  // for root, unlike a folder with its write permission taken away.
  WriteFile(dir_ / "plainfile", "x");
  WriteConfig("UserDataPath=" + (dir_ / "plainfile" / "users").string() + "\n");
  const auto prefs = Start();
  qn_test::LogCapture log;
  // Log-in succeeds although nothing could be saved; the failure shows in the log and in the
  // result of PersistUserPrefs.
  EXPECT_TRUE(prefs->UserLoggedin(kAlice));
  EXPECT_TRUE(prefs->user_loaded()) << "the values stay in memory";
  EXPECT_FALSE(prefs->PersistUserPrefs());
  EXPECT_TRUE(log.Contains("ERROR:")) << log.Text();
  EXPECT_TRUE(log.Contains("cannot create user data folder"));
}

}  // namespace
