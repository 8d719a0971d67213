// The cloud account against the stand-in: status transitions, what is sent
// (read back from the stand-in's request log), what the settings end up
// holding, and what never reaches the log.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "cloud_test_support.h"
#include "support/log_capture.h"

namespace qn_cloud_test {
namespace {

class AccountTest : public CloudTest {
 protected:
  void SetUp() override {
    StartCloud();
    preferences_ = UseSettings();
    account_ = UseAccount();
  }

  std::shared_ptr<QNPreferences> preferences_;
  std::shared_ptr<QNAccountManager> account_;
};

TEST_F(AccountTest, LoginAdoptsTheCloudSessionInAccountAndSettings) {
  account_->login(kEmail, kDigest);
  EXPECT_TRUE(account_->isUserLoggedIn());
  EXPECT_EQ(account_->status(), kQNAccountLoggedIn);
  const auto user = account_->user();
  EXPECT_EQ(user->email(), kEmail);
  EXPECT_EQ(user->password(), kDigest);
  EXPECT_FALSE(user->session_id().empty());
  EXPECT_FALSE(user->user_id().empty());

  const auto requests = cloud().Requests();
  // ASSERT rather than EXPECT, because the lines below index into the vector and a shorter one
  // would be read out of bounds.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].endpoint, "/login");
  EXPECT_EQ(requests[0].verdict, "ok");
  EXPECT_EQ(requests[0].Field("email"), kEmail);

  // The settings hold the very same record, and have written it.
  EXPECT_TRUE(preferences_->user_loaded());
  EXPECT_EQ(preferences_->last_logged_in_user_email(), kEmail);
  ASSERT_TRUE(preferences_->last_loggedin_user().has_value());
  // Compares whole records through operator==, so a field the account took over but the settings
  // did not would show up here.
  EXPECT_EQ(*preferences_->last_loggedin_user(), *user);
  // Reads the file itself. The getters above could be answered from memory alone, and a restarted
  // daemon has nothing but the file.
  EXPECT_NE(qn_test::ReadFile(preferences_->user_prefs_path(kEmail)).find("SessionId=" + user->session_id()),
            std::string::npos);
}

struct FailedLoginCase {
  // Becomes the suffix of the gtest name, so it must be unique in the suite and made of letters
  // and digits.
  const char* name;
  const char* mode;
  const char* arg;
  const char* digest;
  const char* logged;  // the ERROR line that says why
};

class FailedLoginTest : public AccountTest, public ::testing::WithParamInterface<FailedLoginCase> {};

// Each of these ends in state 5 with nothing adopted: no user in the
// account, none in the settings, nothing written that the reply carried.
TEST_P(FailedLoginTest, EndsLoggedOutWithAnEmptyUser) {
  const FailedLoginCase& c = GetParam();
  // Set before login(), since the mode governs the reply which that call receives.
  ASSERT_TRUE(cloud().SetMode("/login", c.mode, c.arg));
  qn_test::LogCapture log;
  account_->login(kEmail, c.digest);
  EXPECT_FALSE(account_->isUserLoggedIn());
  EXPECT_EQ(account_->status(), kQNAccountLoginFailed);
  // A default-constructed QNUser is the measure of "empty": a lone session id or e-mail left over
  // from the reply would make the two differ.
  EXPECT_EQ(*account_->user(), QNUser());
  EXPECT_FALSE(preferences_->user_loaded());
  EXPECT_EQ(preferences_->last_logged_in_user_email(), "");
  EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  // A rejected log-in must not leave a settings file behind, because automatic log-in starts from
  // what such files hold.
  EXPECT_FALSE(std::filesystem::exists(preferences_->user_prefs_path(kEmail)));
  // One entry means that the failed attempt was not repeated and that no "/logout" was sent for a
  // session that never existed.
  EXPECT_EQ(cloud().Endpoints(), std::vector<std::string>{"/login"});
}

// WrongPassword is refused on account of its digest. The other cases send the right digest, so the
// reply alone can make them fail. EmptySid shows that "stat":"ok" does not help when the session
// id is blank, and Unreachable expects another message because no reply arrived at all.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailedLoginTest,
    ::testing::Values(FailedLoginCase{"WrongPassword", "normal", "",
                                      "Xr3iwEcK8GOQv6kT6hwscZ==", "Login failed. Check email address and password."},
                      FailedLoginCase{"UidIsANumber", "uidnumber", "",
                                      "X04CY1muQyGdumbhnZBRoM==", "Login failed. Check email address and password."},
                      FailedLoginCase{"SidWithLineFeed", "sidctl", "lf",
                                      "X04CY1muQyGdumbhnZBRoM==", "Login failed. Check email address and password."},
                      FailedLoginCase{"SidWithCarriageReturn", "sidctl", "cr",
                                      "X04CY1muQyGdumbhnZBRoM==", "Login failed. Check email address and password."},
                      FailedLoginCase{"SidWithNul", "sidctl", "nul",
                                      "X04CY1muQyGdumbhnZBRoM==", "Login failed. Check email address and password."},
                      FailedLoginCase{"UidWithLineFeed", "uidctl", "lf",
                                      "X04CY1muQyGdumbhnZBRoM==", "Login failed. Check email address and password."},
                      FailedLoginCase{"EmptySid", "raw", "{\"stat\":\"ok\",\"sid\":\"\",\"uid\":\"1001\"}",
                                      "X04CY1muQyGdumbhnZBRoM==", "Login failed. Check email address and password."},
                      FailedLoginCase{"NotJson", "nonjson", "",
                                      "X04CY1muQyGdumbhnZBRoM==", "Login failed. Check email address and password."},
                      FailedLoginCase{"Unreachable", "close", "", "X04CY1muQyGdumbhnZBRoM==",
                                      "Could not perform login request. Check network connectivity."}),
    [](const ::testing::TestParamInfo<FailedLoginCase>& info) { return info.param.name; });

// Success is a usable session id and user id, whatever "stat" says.
TEST_F(AccountTest, ReplyWithIdsIsALoginWhateverItsStat) {
  // Under this same mode ReplyTest expects success() to be false for "/getip". The account manager
  // therefore cannot decide on success() alone and has to look at the ids.
  ASSERT_TRUE(cloud().SetMode("/login", "stat1"));
  account_->login(kEmail, kDigest);
  EXPECT_TRUE(account_->isUserLoggedIn());
}

// Refused before anything is sent, and before the current user is logged
// out for it.
TEST_F(AccountTest, EmailThatCannotNameAFolderIsRefusedBeforeAnythingIsSent) {
  // The loop needs a live session, as otherwise it could not show that a refused e-mail leaves
  // that session untouched.
  account_->login(kEmail, kDigest);
  ASSERT_TRUE(account_->isUserLoggedIn());
  // The length 3 is needed: built from the bare literal, the string would end at the NUL and
  // become "a", which is a usable folder name. "a/../../etc" would climb out of the folder that
  // holds the users.
  for (const std::string& email : std::vector<std::string>{"", ".", "..", "a/../../etc", std::string("a\0b", 3)}) {
    account_->login(email, kDigest);
    EXPECT_EQ(account_->status(), kQNAccountLoggedIn) << email;
    // Registration follows the same rule as log-in: it returns false, and the status stays at
    // logged in instead of moving to registration failed.
    EXPECT_FALSE(account_->registerUser(email, kDigest)) << email;
    EXPECT_EQ(account_->status(), kQNAccountLoggedIn) << email;
    EXPECT_EQ(account_->user()->email(), kEmail) << email;
  }
  EXPECT_EQ(preferences_->last_logged_in_user_email(), kEmail);
  // The one "/login" is the call before the loop. Five e-mails with two calls each add nothing to
  // the request log.
  EXPECT_EQ(cloud().Endpoints(), std::vector<std::string>{"/login"});
}

TEST_F(AccountTest, LoginWhileLoggedInLogsOutFirst) {
  // StartCloud registers kEmail alone, so without this the second log-in would be refused.
  ASSERT_TRUE(cloud().AddAccount(kOtherEmail, kOtherDigest));
  account_->login(kEmail, kDigest);
  // Held across the second log-in, because the "/logout" request is compared with the ids of the
  // old session after the account has moved on to a new one.
  const auto first = account_->user();
  account_->login(kOtherEmail, kOtherDigest);
  EXPECT_TRUE(account_->isUserLoggedIn());
  EXPECT_EQ(account_->user()->email(), kOtherEmail);
  EXPECT_EQ(preferences_->last_logged_in_user_email(), kOtherEmail);

  const auto requests = cloud().Requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].endpoint, "/login");
  EXPECT_EQ(requests[1].endpoint, "/logout");
  EXPECT_EQ(requests[1].verdict, "ok");
  // The log-out has to carry the ids of the session being ended. Sent after the new log-in had
  // been adopted, it would end the wrong one.
  EXPECT_EQ(requests[1].Field("sid"), first->session_id());
  EXPECT_EQ(requests[1].Field("uid"), first->user_id());
  EXPECT_EQ(requests[2].endpoint, "/login");
}

TEST_F(AccountTest, FailedLoginWhileLoggedInEndsLoggedOut) {
  account_->login(kEmail, kDigest);
  // kOtherDigest is the wrong password for kEmail. The old session is given up before the new
  // credentials are tried, so a failure has nothing to fall back to.
  account_->login(kEmail, kOtherDigest);
  EXPECT_EQ(account_->status(), kQNAccountLoginFailed);
  EXPECT_EQ(*account_->user(), QNUser());
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // further macro arguments.
  EXPECT_EQ(cloud().Endpoints(), (std::vector<std::string>{"/login", "/logout", "/login"}));
}

TEST_F(AccountTest, LogoutTellsTheCloudAndForgetsEvenWhenRefused) {
  for (const char* mode : {"normal", "refuse"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(cloud().SetMode("/logout", "normal"));
    account_->login(kEmail, kDigest);
    ASSERT_TRUE(account_->isUserLoggedIn());
    ASSERT_TRUE(cloud().SetMode("/logout", mode));
    // Created anew in each round, so the second round cannot match lines logged during the first.
    qn_test::LogCapture log;
    account_->logout();
    EXPECT_EQ(account_->status(), kQNAccountLoggedOut);
    EXPECT_EQ(*account_->user(), QNUser());
    EXPECT_FALSE(preferences_->user_loaded());
    EXPECT_EQ(preferences_->last_logged_in_user_email(), "");
    // Looks at the last entry alone, because the request log grows over both rounds: login,
    // logout, login, logout.
    EXPECT_EQ(cloud().Endpoints().back(), "/logout");
    // Checks both directions: the message must appear when the cloud refuses and must be absent
    // when it agrees.
    EXPECT_EQ(log.Contains("Logout failed."), std::string(mode) == "refuse");
  }
}

TEST_F(AccountTest, LogoutWhenNotLoggedInSendsNothing) {
  account_->logout();
  EXPECT_EQ(account_->status(), kQNAccountLoggedOut);
  account_->login(kEmail, kOtherDigest);
  account_->logout();
  // A log-out without a user is no transition: the earlier failure stays readable and is not
  // overwritten with logged out.
  EXPECT_EQ(account_->status(), kQNAccountLoginFailed);
  EXPECT_FALSE(account_->registerUser(kEmail, kDigest));  // already registered
  account_->logout();
  EXPECT_EQ(account_->status(), kQNAccountRegistrationFailed);
  // Three log-outs were called and none of them shows up between or after the two requests.
  EXPECT_EQ(cloud().Endpoints(), (std::vector<std::string>{"/login", "/register"}));
}

TEST_F(AccountTest, RegistrationLogsInOrLogsTheCloudsMessage) {
  qn_test::LogCapture log;
  EXPECT_FALSE(account_->registerUser(kEmail, kDigest));
  EXPECT_EQ(account_->status(), kQNAccountRegistrationFailed);
  EXPECT_TRUE(log.Contains("Registration failed.")) << log.Text();
  EXPECT_TRUE(log.Contains("Server message: Email already registered")) << log.Text();

  EXPECT_TRUE(account_->registerUser(kOtherEmail, kOtherDigest));
  // Registered is a state of its own beside logged in, and isUserLoggedIn() holds in both. Code
  // that compares the status with kQNAccountLoggedIn would miss a user who has just registered.
  EXPECT_EQ(account_->status(), kQNAccountRegistered);
  EXPECT_TRUE(account_->isUserLoggedIn());
  EXPECT_EQ(account_->user()->email(), kOtherEmail);
  EXPECT_EQ(preferences_->last_logged_in_user_email(), kOtherEmail);

  const auto requests = cloud().Requests();
  ASSERT_EQ(requests.size(), 2U);
  // The names are in body order, so this checks the sorting as well as the set. Unlike the log-in
  // body, there is no "features" field.
  EXPECT_EQ(requests[1].Names(), (std::vector<std::string>{"cid", "devid", "email", "pass", "sig"}));
  EXPECT_EQ(requests[1].verdict, "ok");
}

TEST_F(AccountTest, AutomaticLoginAdoptsTheRememberedUserWithoutAsking) {
  account_->login(kEmail, kDigest);
  // A copy of the record, not a handle to it, so the comparison below does not depend on the old
  // account manager.
  const auto remembered = *account_->user();

  // The daemon starts again: new settings read the files, a new account.
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
  // quarnel.conf exists by now, so UseSettings leaves it as it is and the new settings read the
  // same folders as the first ones.
  const auto preferences = UseSettings();
  const auto account = UseAccount();
  // Constructing the account adopts nobody; it takes the explicit attemptAutologin() call.
  EXPECT_FALSE(account->isUserLoggedIn());
  account->attemptAutologin();

  EXPECT_TRUE(account->isUserLoggedIn());
  EXPECT_EQ(account->status(), kQNAccountLoggedIn);
  EXPECT_EQ(account->user()->email(), remembered.email());
  EXPECT_EQ(account->user()->password(), remembered.password());
  EXPECT_EQ(account->user()->user_id(), remembered.user_id());
  EXPECT_EQ(account->user()->session_id(), remembered.session_id());
  EXPECT_TRUE(preferences->user_loaded());
  // The single "/login" is from before the restart, so the remembered session was taken over
  // without being checked with the cloud.
  EXPECT_EQ(cloud().Endpoints(), std::vector<std::string>{"/login"});
}

TEST_F(AccountTest, IncompleteRememberedUserIsNotAdopted) {
  // As a daemon left them: the last user, whose file lacks a session id.
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  // Both files must be in place before UseSettings below, as Init reads them there and the test
  // calls for no later reload.
  qn_test::WriteFile(dir_ / "quarnel.dat", "TolvaneUUID=\nLastUser=" + kEmail + "\n");
  qn_test::WriteFile(dir_ / "users" / kEmail / "user.conf",
                     "Email=" + kEmail + "\nPassword=" + kDigest + "\nUserId=1001\nSessionId=\n\n");
  const auto preferences = UseSettings();
  // Makes sure that the incomplete record was found and read. Without this the test would also
  // pass if the file had merely been overlooked.
  ASSERT_TRUE(preferences->last_loggedin_user().has_value());
  account_->attemptAutologin();
  EXPECT_FALSE(account_->isUserLoggedIn());
  EXPECT_EQ(account_->status(), kQNAccountLoggedOut);
  EXPECT_FALSE(preferences->user_loaded());
  EXPECT_TRUE(cloud().Requests().empty());
}

// A plain TEST without the fixture, so no settings are registered and the account has no
// remembered user to turn to.
TEST(AccountWithoutSettings, WorksAndAutologinDoesNothing) {
  CwsFake cloud({"--account", kEmail + "=" + kDigest});
  ASSERT_TRUE(cloud.started());
  QNAccountManager account;
  account.attemptAutologin();
  EXPECT_FALSE(account.isUserLoggedIn());
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(AccountTest, NoSecretReachesTheLog) {
  qn_test::LogCapture log(3);
  account_->login(kEmail, kDigest);
  // Fetched before the log-out, after which user() is an empty record. Searching for its blank
  // session id would match at position 0 and fail the last check.
  const auto user = account_->user();
  account_->logout();
  account_->login(kEmail, kOtherDigest);
  const std::string text = log.Text();
  // These two trace lines prove that the capture really holds the output of the calls. With an
  // empty capture the searches for secrets below would pass without meaning anything.
  EXPECT_TRUE(log.Contains("[void QNAccountManager::login(const std::string&, const std::string&)] ENTER"));
  EXPECT_TRUE(log.Contains("[void QNAccountManager::logout()] LEAVE"));
  EXPECT_EQ(text.find(kDigest), std::string::npos);
  EXPECT_EQ(text.find(kOtherDigest), std::string::npos);
  EXPECT_EQ(text.find(user->session_id()), std::string::npos);
}

// Readers on other threads see whole records: a user id always with the
// e-mail of the same log-in, while the control thread switches accounts.
TEST_F(AccountTest, ReadersSeeWholeRecordsWhileAccountsChange) {
  ASSERT_TRUE(cloud().AddAccount(kOtherEmail, kOtherDigest));
  account_->login(kEmail, kDigest);
  const std::string firstUid = account_->user()->user_id();
  account_->login(kOtherEmail, kOtherDigest);
  const std::string otherUid = account_->user()->user_id();
  // If both accounts had the same user id, a record mixed from two log-ins could not be told from
  // a whole one.
  ASSERT_NE(firstUid, otherUid);
  // Filled before the readers start and const afterwards, so the threads can look things up
  // without a lock. It also relies on an account keeping its user id from one log-in to the next.
  const std::map<std::string, std::string> uidOf{{kEmail, firstUid}, {kOtherEmail, otherUid}};

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const auto user = account_->loggedInUser();
        // loggedInUser() may be null between two log-ins, hence the test before the pointer is
        // used.
        if (user && uidOf.at(user->email()) != user->user_id()) ++torn;
        const auto any = account_->user();
        // user() gives an empty record while nobody is logged in. That one is skipped, because
        // at() throws for an unknown key and an exception leaving a thread ends the process.
        if (!any->email().empty() && uidOf.at(any->email()) != any->user_id()) ++torn;
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    // Even rounds log in kOtherEmail and odd ones kEmail. Every call first logs out the current
    // user, so readers also meet the gap between two sessions.
    account_->login(round % 2 ? kEmail : kOtherEmail, round % 2 ? kDigest : kOtherDigest);
  }
  // Must be set before the joins, since the readers loop until they see it.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(account_->isUserLoggedIn());
}

}  // namespace
}  // namespace qn_cloud_test
