// Shared keys: the "/share/check" request and the cache in front of it,
// against the stand-in, whose request log shows every check that reached it.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "cloud_test_support.h"
#include "daemon/qn_check_passphrase.h"
#include "daemon/qn_secretkey_manager.h"
#include "support/log_capture.h"

namespace qn_cloud_test {
namespace {

using Key = std::array<unsigned char, 32>;

// Zero bytes, bytes above 127 and unreserved characters, so the key only
// survives the trip if every byte is sent and encoded.
Key KeyOf(unsigned char first) {
  // Bytes 5 to 31 become 35 to 217, which all fit a byte, and those from index 19 on exceed 127.
  // Keys made with different arguments differ in byte 0 alone.
  Key key{};
  key[0] = first;
  key[1] = 0x00;
  key[2] = 0xFF;
  key[3] = '~';
  key[4] = ' ';
  for (std::size_t i = 5; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7);
  return key;
}

// Writes the high half of each byte first, so 0xFF becomes "ff" and a key gives 64 characters. The
// unsigned element type keeps both digit indexes within 0 to 15.
std::string Hex(const Key& key) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : key) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

// The length is passed explicitly because byte 1 is zero: built from the pointer alone, the string
// would end after one character.
std::string Text(const Key& key) { return std::string(reinterpret_cast<const char*>(key.data()), key.size()); }

class SharedKeyTest : public CloudTest {
 protected:
  void SetUp() override {
    StartCloud();
    UseSettings();
    account_ = UseAccount();
    ASSERT_TRUE(cloud().AddShare(Hex(KeyOf(1)), "friend@example.org,second@example.org"));
    ASSERT_TRUE(cloud().AddShare(Hex(KeyOf(2)), ""));
  }

  // Returns void because ASSERT_TRUE needs it; a failure there leaves this helper only, and the
  // calling test carries on.
  void LogIn() {
    account_->login(kEmail, kDigest);
    ASSERT_TRUE(account_->isUserLoggedIn());
  }

  // Counts over the whole request log, so the numbers the tests expect are running totals, not the
  // requests since the last call. Each comparison adds 0 or 1.
  int Checks() const {
    int count = 0;
    for (const auto& request : cloud_->Requests()) count += request.endpoint == "/share/check";
    return count;
  }

  // Keeps the account manager reachable from the tests even after one of them removes it from the
  // service registry.
  std::shared_ptr<QNAccountManager> account_;
};

TEST_F(SharedKeyTest, AcceptedKeyIsSentWholeAndNamesItsRecipients) {
  LogIn();
  const Key key = KeyOf(1);
  QNRequestCheckPasspharase request;
  // The second and third arguments differ from the other tests' 0 and false; the exact list of
  // field names below shows that they add no field to the request.
  EXPECT_EQ(request.performCheckPassphrase(key.data(), 77, true), 0);
  EXPECT_EQ(request.recipients(), (std::vector<std::string>{"friend@example.org", "second@example.org"}));
  EXPECT_GT(request.id(), 0);

  // The log is held in a local so that the reference to its last entry stays valid. The login came
  // earlier, so the last entry is the check.
  const auto requests = cloud().Requests();
  const auto& check = requests.back();
  EXPECT_EQ(check.verdict, "ok");
  EXPECT_EQ(check.Names(), (std::vector<std::string>{"cid", "pass", "sid", "sig", "uid"}));
  // Compares all 32 raw bytes; a key cut at its zero byte would arrive as a single character.
  EXPECT_EQ(check.Field("pass"), Text(key));
  EXPECT_EQ(check.Field("sid"), account_->user()->session_id());
  EXPECT_EQ(check.Field("uid"), account_->user()->user_id());
}

// A refusal by the service also gives 1, so the final count of zero is what proves that nothing
// was sent. The order matters: the logged-out case runs before LogIn, and the account is removed
// last because the null key case needs a logged-in user to show that the key alone causes the
// refusal.
TEST_F(SharedKeyTest, NobodyLoggedInOrNoKeyMeansRefusedWithoutAsking) {
  const Key key = KeyOf(1);
  QNRequestCheckPasspharase loggedOut;
  EXPECT_EQ(loggedOut.performCheckPassphrase(key.data(), 0, false), 1);
  LogIn();
  QNRequestCheckPasspharase noKey;
  EXPECT_EQ(noKey.performCheckPassphrase(nullptr, 0, false), 1);
  QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
  QNRequestCheckPasspharase noAccount;
  EXPECT_EQ(noAccount.performCheckPassphrase(key.data(), 0, false), 1);
  EXPECT_EQ(Checks(), 0);
}

// One scripted reply body with the outcome it must give. The name becomes part of the test's name,
// so it may hold only letters and digits.
struct CheckReplyCase {
  const char* name;
  const char* reply;
  int result;
  std::vector<std::string> recipients;
};

// WithParamInterface is used instead of TestWithParam because the fixture already derives from
// testing::Test, and a second such base would be ambiguous.
class CheckReplyTest : public SharedKeyTest, public ::testing::WithParamInterface<CheckReplyCase> {};

TEST_P(CheckReplyTest, ResultAndRecipientsFollowTheReply) {
  LogIn();
  ASSERT_TRUE(cloud().SetMode("/share/check", "raw", GetParam().reply));
  const Key key = KeyOf(9);
  QNRequestCheckPasspharase request;
  EXPECT_EQ(request.performCheckPassphrase(key.data(), 0, false), GetParam().result);
  EXPECT_EQ(request.recipients(), GetParam().recipients);
}

// The result follows "stat" while recipients are read independently of it: a refused reply still
// yields its address. Of the four odd elements, the one without an address and the one with a
// number are dropped, leaving "a@x" and "c@x". Text in place of the array gives no recipients but
// does not turn an accepted key into a refused one.
INSTANTIATE_TEST_SUITE_P(
    Replies, CheckReplyTest,
    ::testing::Values(
        CheckReplyCase{"EmptyRecipients", R"({"stat":"ok","id":4,"recipients":[]})", 0, {}},
        CheckReplyCase{"RefusedButListed", R"({"stat":"fail","recipients":[{"recipient_address":"a@x"}]})", 1, {"a@x"}},
        CheckReplyCase{"OddElementsSkipped",
                       R"({"stat":"ok","recipients":[{"recipient_address":"a@x"},{"other":"b"},)"
                       R"({"recipient_address":5},{"recipient_address":"c@x"}]})",
                       0,
                       {"a@x", "c@x"}},
        CheckReplyCase{"RecipientsAsText", R"({"stat":"ok","recipients":"a@x"})", 0, {}},
        CheckReplyCase{"NotJson", "<html>", 1, {}}),
    [](const ::testing::TestParamInfo<CheckReplyCase>& info) { return info.param.name; });

// Callers get the same 1 for both causes, so only the log message tells a refusal from a lost
// connection.
TEST_F(SharedKeyTest, RefusedAndUnreachableBothGiveOne) {
  LogIn();
  qn_test::LogCapture log;
  const Key unknown = KeyOf(7);
  QNRequestCheckPasspharase refused;
  EXPECT_EQ(refused.performCheckPassphrase(unknown.data(), 0, false), 1);
  EXPECT_TRUE(log.Contains("Check passphrase failed."));
  ASSERT_TRUE(cloud().SetMode("/share/check", "close"));
  QNRequestCheckPasspharase unreachable;
  EXPECT_EQ(unreachable.performCheckPassphrase(unknown.data(), 0, false), 1);
  EXPECT_TRUE(log.Contains("Could not perform check passphrase request. Check network connectivity."));
}

TEST_F(SharedKeyTest, AcceptedKeyIsAnsweredFromTheCacheUntilItsSweepsHavePassed) {
  LogIn();
  QNSecretKeyManager manager(std::chrono::hours(1));  // sweeps are injected
  const Key key = KeyOf(1);
  std::string recipient = "unchanged";
  EXPECT_EQ(manager.checkSecretKey(key.data(), recipient), 0U);
  // The share has two recipients, but the manager hands back just the first.
  EXPECT_EQ(recipient, "friend@example.org");
  EXPECT_EQ(Checks(), 1);

  // Runs one sweep fewer than the key's lifetime; with a lifetime of 3, sweeps 1 and 2 would leave
  // the key in place and the third, after the loop, would remove it. The lookups between sweeps
  // also show that a hit does not prolong the entry's life.
  for (int sweep = 1; sweep < QNSecretKeyManager::kSweepsToLive; ++sweep) {
    manager.SweepOnce();
    // Cleared so that the address must be written again by the hit and cannot be left over from
    // the previous round.
    recipient.clear();
    ASSERT_EQ(manager.checkSecretKey(key.data(), recipient), 0U);
    ASSERT_EQ(recipient, "friend@example.org");
  }
  EXPECT_EQ(Checks(), 1) << "every check within the key's sweeps is a cache hit";

  manager.SweepOnce();
  EXPECT_EQ(manager.cached_keys(), 0U);
  EXPECT_EQ(manager.checkSecretKey(key.data(), recipient), 0U);
  EXPECT_EQ(Checks(), 2);
}

TEST_F(SharedKeyTest, RefusedKeyAsksEveryTime) {
  LogIn();
  QNSecretKeyManager manager(std::chrono::hours(1));
  const Key unknown = KeyOf(7);
  std::string recipient = "unchanged";
  // Three calls make three requests: a refusal is never stored, so a key that becomes accepted
  // later is not held back by an old answer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.checkSecretKey(unknown.data(), recipient), 1U);
  EXPECT_EQ(recipient, "unchanged");
  EXPECT_EQ(Checks(), 3);
  EXPECT_EQ(manager.cached_keys(), 0U);
}

TEST_F(SharedKeyTest, KeysDifferingAfterAZeroByteAreDifferentKeys) {
  LogIn();
  QNSecretKeyManager manager(std::chrono::hours(1));
  const Key accepted = KeyOf(1);
  Key other = accepted;
  // Changes the last byte from 217 to 216. A cache comparing keys as C strings would see the
  // single byte 1 in both and answer the second from the first one's entry.
  other[31] ^= 1;  // same up to and past the zero byte at index 1
  std::string recipient;
  EXPECT_EQ(manager.checkSecretKey(accepted.data(), recipient), 0U);
  EXPECT_EQ(manager.checkSecretKey(other.data(), recipient), 1U);
  EXPECT_EQ(Checks(), 2);
}

TEST_F(SharedKeyTest, KeyWithoutRecipientsIsCachedAndLeavesTheRecipient) {
  LogIn();
  QNSecretKeyManager manager(std::chrono::hours(1));
  qn_test::LogCapture log;
  const Key key = KeyOf(2);
  std::string recipient = "unchanged";
  // A fresh answer without recipients leaves the caller's string alone, whereas the hit further
  // down overwrites it. The single request counted at the end shows that the second answer came
  // from the cache.
  EXPECT_EQ(manager.checkSecretKey(key.data(), recipient), 0U);
  EXPECT_EQ(recipient, "unchanged");
  EXPECT_TRUE(log.Contains("QNSecretKeyManager: no recipients received"));
  EXPECT_EQ(manager.checkSecretKey(key.data(), recipient), 0U);
  EXPECT_EQ(recipient, "");  // the cached entry's empty recipient
  EXPECT_EQ(Checks(), 1);
}

TEST_F(SharedKeyTest, SweeperThreadExpiresKeysAndStopEmptiesTheCache) {
  LogIn();
  QNSecretKeyManager manager(std::chrono::milliseconds(5));
  const Key key = KeyOf(1);
  std::string recipient;
  manager.Start();
  EXPECT_EQ(manager.checkSecretKey(key.data(), recipient), 0U);
  // Polls instead of sleeping a fixed time, since expiry takes several 5 ms sweeps on another
  // thread.
  EXPECT_TRUE(qn_test::WaitFor([&] { return manager.cached_keys() == 0; }));
  EXPECT_EQ(manager.checkSecretKey(key.data(), recipient), 0U);
  EXPECT_EQ(Checks(), 2);
  manager.Stop();
  EXPECT_EQ(manager.cached_keys(), 0U);

  // Stopped: the cache is gone, so a check asks again.
  QNSecretKeyManager idle(std::chrono::hours(1));
  // With an hour between sweeps, expiry plays no part here, so it is Stop that empties this cache.
  // The two requests from above plus one before and one after Stop make four.
  idle.Start();
  EXPECT_EQ(idle.checkSecretKey(key.data(), recipient), 0U);
  idle.Stop();
  EXPECT_EQ(idle.checkSecretKey(key.data(), recipient), 0U);
  EXPECT_GE(Checks(), 4);
}

TEST(SecretKeyManager, StopWithoutStartSaysSo) {
  qn_test::LogCapture log;
  QNSecretKeyManager manager(std::chrono::hours(1));
  manager.Stop();
  EXPECT_TRUE(log.Contains("QNSecretKeyManager not running"));
}

// The sweeper waits an hour; the destructor must wake and join it, not
// leave it running or end the process. Destroyed on a thread of its own, so
// that a destructor that cannot wake the sweeper fails the test at once
// instead of holding it for the hour.
TEST(SecretKeyManager, DestructorStopsARunningSweeper) {
  auto manager = std::make_unique<QNSecretKeyManager>(std::chrono::hours(1));
  manager->Start();
  manager->Start();  // a second start changes nothing
  // Shared with the detached thread, which may outlive this test when the wait times out; its own
  // reference keeps the promise alive until it is set.
  auto destroyed = std::make_shared<std::promise<void>>();
  std::future<void> done = destroyed->get_future();
  // The lambda is mutable because reset changes the captured pointer. The promise is set only once
  // the destructor has returned.
  std::thread([manager = std::move(manager), destroyed]() mutable {
    manager.reset();
    destroyed->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the sweeper was not woken";
}

TEST_F(SharedKeyTest, NoKeyOrSessionReachesTheLog) {
  LogIn();
  qn_test::LogCapture log(3);
  QNSecretKeyManager manager(std::chrono::hours(1));
  std::string recipient;
  const Key accepted = KeyOf(1);
  const Key refused = KeyOf(7);
  // The three calls cover a fetched answer, a cache hit and a refusal, so each of these paths has
  // had its chance to log before the text is taken.
  EXPECT_EQ(manager.checkSecretKey(accepted.data(), recipient), 0U);
  EXPECT_EQ(manager.checkSecretKey(accepted.data(), recipient), 0U);
  EXPECT_EQ(manager.checkSecretKey(refused.data(), recipient), 1U);
  const std::string text = log.Text();
  // Shows that replies are logged at this capture level; without it, the searches below would also
  // pass on an empty log.
  EXPECT_TRUE(log.Contains("Response JSON: "));
  EXPECT_EQ(text.find(account_->user()->session_id()), std::string::npos);
  // Searches for the last 27 bytes, leaving out the zero byte at index 1, so a key logged with its
  // start cut or altered is still found.
  EXPECT_EQ(text.find(Text(accepted).substr(5)), std::string::npos);
  EXPECT_EQ(text.find(Hex(accepted)), std::string::npos);
}

}  // namespace
}  // namespace qn_cloud_test
