// The signed cloud call: signature, form body, reading of the reply, bounds
// of the transfer. Every exchange goes to the stand-in, which checks the
// signature itself (independently written, in Python).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cloud_test_support.h"
#include "daemon/qn_request_ip_address.h"
#include "daemon/qn_request_login.h"
#include "daemon/qn_request_register_server.h"
#include "daemon/qn_request_signing.h"
#include "support/log_capture.h"

namespace qn_cloud_test {
namespace {

// Vectors computed with Python's hmac/hashlib/base64, not with this code.
TEST(RequestSigning, MatchesIndependentVectors) {
  // RFC 2202 test case 2: key "Jefe" (token "Je" + salt "fe").
  QNRequestSigning::SetClientToken("Je");
  EXPECT_EQ(QNRequestSigning::MakeSignature("fe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");

  // The token is static state of QNRequestSigning: this call replaces "Je" for the signatures that
  // follow.
  QNRequestSigning::SetClientToken(kToken);
  // With a blank salt the key is the token alone.
  EXPECT_EQ(QNRequestSigning::MakeSignature("", "a=b"), "1EPUj0ZfrobuqXOSsDhAjKymw+Y=");
  // The session id appears twice, as the salt of the key and as the "sid" field in the signed
  // text.
  EXPECT_EQ(QNRequestSigning::MakeSignature("s3ss10n", "cid=Tolvane-1.0&sid=s3ss10n&uid=1001"),
            "EOwEZ3Kje5CybfpcHg+9UMpNv8g=");
  EXPECT_EQ(QNRequestSigning::DigestSalt(kDigest), "dgx+mS8hYD3yKR2nr1/AwA==");
  // The same text stands in the "cid" field of the signed bodies, so changing it changes every
  // expected signature that covers that field.
  EXPECT_EQ(QNRequestSigning::ClientId(), "Tolvane-1.0");
}

// A request that records whether its reply reached ProcessResponse.
class ProbeRequest : public QNRequestWithSession {
 public:
  // Shares its endpoint with QNRequestIPAddress, and ReplyTest sets its modes for this path.
  std::string request_endpoint_url() const override { return "/getip"; }
  // Reads nothing from the reply, so what success() says in ReplyTest comes from the base classes
  // alone.
  void ProcessResponse() override { ++processed; }
  // A count and not a flag, so that handling one reply twice would also be noticed.
  int processed = 0;
};

// Works on the request classes directly, without an account manager. The requests find address,
// token and time-outs in the settings registered here.
class RequestTest : public CloudTest {
 protected:
  void SetUp() override {
    StartCloud();
    UseSettings();
  }

  // A live session of the stand-in, for the calls that need one.
  std::pair<std::string, std::string> Session() {
    QNRequestLogin login;
    login.set_email(kEmail);
    login.set_encrypted_password(kDigest);
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns something.
    EXPECT_TRUE(login.Perform());
    EXPECT_TRUE(login.success());
    // Session id first, user id second. Both are strings, so a caller that unpacks them the wrong
    // way round still compiles.
    return {login.session_id(), login.user_id()};
  }
};

TEST_F(RequestTest, LoginBodyIsSortedSignedAndEncoded) {
  QNRequestLogin login;
  login.set_email(kEmail);
  login.set_encrypted_password(kDigest);
  ASSERT_TRUE(login.Perform());
  EXPECT_TRUE(login.success());
  // The endpoint is appended to the configured address, which CwsFake::url() gives without a
  // trailing slash.
  EXPECT_EQ(login.settings().url(), cloud().url() + "/login");
  EXPECT_EQ(login.settings().method(), QNRequestSettings::kQNRequestMethodPost);
  // Signature of the stand-in's own computation (Python), for this exact form.
  EXPECT_EQ(login.settings().form_fields(),
            "cid=Tolvane-1.0&devid=0&email=user%40example.org&features=216&pass=X03MO1qnZdYdgyfeuILPmQ%3D%3D"
            "&sig=oqVoDSCvBFQOAx%2BbCGLKzgQEmPg%3D");

  const auto requests = cloud().Requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].verdict, "ok");
  EXPECT_EQ(requests[0].Names(), (std::vector<std::string>{"cid", "devid", "email", "features", "pass", "sig"}));
  // The decoded form of the signature above: %2B has become "+" and %3D has become "=".
  EXPECT_EQ(requests[0].Field("sig"), "oqVoDSCvBFQOAx+bCGLKzgQEmPg=");
}

// Values outside the unreserved set travel percent-encoded in upper case,
// blanks as %20; the stand-in re-encodes the decoded form and would refuse
// "+" for a blank, lower-case hex or fields out of order.
TEST_F(RequestTest, AwkwardValuesArriveIntactAndVerified) {
  // This log-in is the first entry in the request log, which is why the request under test is
  // looked up at index 1.
  const auto [sid, uid] = Session();
  // The NUL is added as a string of its own, because inside the literal it would end the text. The
  // other characters cover a blank, the form's own separators, a bare percent sign and a byte
  // outside ASCII.
  const std::string awkward = std::string("A b+c/d~e&f=g%h\xe9") + std::string(1, '\0') + "\n";
  QNRequestRegisterServer request;
  request.set_user_id(uid);
  request.set_session_id(sid);
  request.set_tolvane_uuid("T-1");
  request.set_hostname(awkward);
  ASSERT_TRUE(request.Perform());
  EXPECT_TRUE(request.success());
  // Traced through: the blank gives %20, "+" gives %2B, "~" stays, "%h" gives %25h and the byte e9
  // gives %E9. The closing "&" shows that the value did not stop at the NUL.
  EXPECT_NE(request.settings().form_fields().find("hname=A%20b%2Bc%2Fd~e%26f%3Dg%25h%E9%00%0A&"), std::string::npos);

  const auto requests = cloud().Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].verdict, "ok");
  EXPECT_EQ(requests[1].Field("hname"), awkward);
}

// Three separate results are expected per reply, since a completed transfer, a positive answer and
// a call of ProcessResponse do not imply one another.
struct ReplyCase {
  const char* name;
  const char* mode;
  const char* arg;
  // What Perform() returns: whether a reply was received within the bounds, not whether the cloud
  // agreed.
  bool performed;
  bool success;
  // Whether ProcessResponse ran. It also runs for refusals, so an override cannot take success for
  // granted.
  bool processed;
};

class ReplyTest : public RequestTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, ReplyIsJudgedAsDocumented) {
  const auto [sid, uid] = Session();
  const ReplyCase& c = GetParam();
  // Applies to "/getip" alone, so the log-in inside Session() is answered normally whatever the
  // case.
  ASSERT_TRUE(cloud().SetMode("/getip", c.mode, c.arg));
  ProbeRequest request;
  request.set_user_id(uid);
  request.set_session_id(sid);
  EXPECT_EQ(request.Perform(), c.performed);
  EXPECT_EQ(request.success(), c.success);
  EXPECT_EQ(request.processed, c.processed ? 1 : 0);
}

// Http500WithOk shows that the HTTP status is not what decides. An empty body still reaches
// ProcessResponse, while plain text and cut-off JSON do not. The size cap lies between the last
// two cases: 4000000 passes and 5000000 counts as a failed transfer. The deeply nested reply has
// to be read without exhausting the stack.
INSTANTIATE_TEST_SUITE_P(Modes, ReplyTest,
                         ::testing::Values(ReplyCase{"Normal", "normal", "", true, true, true},
                                           ReplyCase{"Http500WithOk", "http500", "", true, true, true},
                                           ReplyCase{"EmptyBody", "empty", "", true, false, true},
                                           ReplyCase{"PlainText", "nonjson", "", true, false, false},
                                           ReplyCase{"Truncated", "truncated", "", true, false, false},
                                           ReplyCase{"StatIsANumber", "stat1", "", true, false, true},
                                           ReplyCase{"StatMissing", "raw", "{\"ip\":\"127.0.0.1\"}", true, false, true},
                                           ReplyCase{"Refused", "refuse", "", true, false, true},
                                           ReplyCase{"DeeplyNested", "deep", "200000", true, true, true},
                                           ReplyCase{"ClosedWithoutReply", "close", "", false, false, false},
                                           ReplyCase{"LargerThanTheCap", "huge", "5000000", false, false, false},
                                           ReplyCase{"JustUnderTheCap", "huge", "4000000", true, true, true}),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(RequestTest, SilentCloudFailsWithinTheTotalTimeout) {
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  // UseSettings writes the file only when there is none, so without the removal the extra line
  // below would be dropped silently.
  std::filesystem::remove(dir_ / "quarnel.conf");
  // Lands after the fixture's own CwsTotalTimeoutMs=20000 in the same file. The check at the end
  // for 300 shows that the later line wins.
  UseSettings("CwsTotalTimeoutMs=300\n");
  ASSERT_TRUE(cloud().SetMode("/login", "silent"));

  const auto start = std::chrono::steady_clock::now();
  QNRequestLogin login;
  login.set_email(kEmail);
  login.set_encrypted_password(kDigest);
  EXPECT_FALSE(login.Perform());
  EXPECT_FALSE(login.success());
  // Bounded, not timed: without the bound this call would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(login.settings().total_timeout(), std::chrono::milliseconds(300));
}

// A server whose accept queue is full drops new connection attempts, so
// only the connect time-out can end the call (the total one is far away).
TEST_F(RequestTest, UnansweredConnectFailsWithinTheConnectTimeout) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Nobody ever calls accept() on this socket, so connections that complete stay in its queue.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof(address);
  // The port was left at 0 for bind(), which lets the kernel choose one; this reads back the
  // choice.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  // On Linux a backlog of 0 still admits one connection, so more than one attempt is made to fill
  // the queue.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a filler that gets no answer would otherwise hold up the test itself
    // in connect().
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(filler);
  }

  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  std::filesystem::remove(dir_ / "quarnel.conf");
  // 200 ms to connect against ten minutes in total. Returning within the 60 seconds checked below
  // is therefore the work of the connect limit.
  UseSettings("CwsConnectTimeoutMs=200\nCwsTotalTimeoutMs=600000\n",
              "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  const auto start = std::chrono::steady_clock::now();
  QNRequestLogin login;
  login.set_email(kEmail);
  login.set_encrypted_password(kDigest);
  EXPECT_FALSE(login.Perform());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  for (const int filler : fillers) close(filler);
  close(listener);
}

TEST_F(RequestTest, SlowCloudWithinTheTimeoutIsServed) {
  // The fixture allows 20000 ms in total, so a reply that is merely late must not be taken for a
  // failure.
  ASSERT_TRUE(cloud().SetMode("/login", "delay", "0.3"));
  QNRequestLogin login;
  login.set_email(kEmail);
  login.set_encrypted_password(kDigest);
  EXPECT_TRUE(login.Perform());
  EXPECT_TRUE(login.success());
}

TEST_F(RequestTest, ConcurrentRequestsDoNotDisturbEachOther) {
  const auto [sid, uid] = Session();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The init-captures copy the ids into each thread's closure, which also avoids capturing
    // structured bindings directly, something C++17 does not allow. The counter is shared by
    // reference.
    threads.emplace_back([&, sid = sid, uid = uid] {
      for (int round = 0; round < 5; ++round) {
        // Each round has its own request object. The threads share the session, the registered
        // settings and whatever static state the request classes keep.
        QNRequestIPAddress request;
        request.set_user_id(uid);
        request.set_session_id(sid);
        if (request.Perform() && request.success() && request.ip_address() == "127.0.0.1") ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 5 rounds each. A request that failed or received another address is missing
  // from the sum.
  EXPECT_EQ(good, 40);
}

TEST(RequestBaseAddress, CwsUrlIsUsedAsWrittenElseTheHttpsDefault) {
  // Without settings there is still an address, so a caller may pass null.
  EXPECT_EQ(QNRequest::BaseAddress(nullptr), "https://cws.invalid");
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "quarnel.conf", "CwsURL=http://127.0.0.1:1/base/\n");
  QNPreferences preferences;
  (void)preferences.Init((dir / "quarnel.conf").string());
  // Neither the path nor the trailing slash is touched.
  EXPECT_EQ(QNRequest::BaseAddress(&preferences), "http://127.0.0.1:1/base/");

  qn_test::WriteFile(dir / "empty.conf", "CwsURL=\n");
  QNPreferences unset;
  (void)unset.Init((dir / "empty.conf").string());
  // A key that is present but blank is treated like a missing one.
  EXPECT_EQ(QNRequest::BaseAddress(&unset), "https://cws.invalid");
}

TEST_F(RequestTest, RefusedConnectionIsATransportFailure) {
  // A port that was free a moment ago: nothing listens there.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Closing gives the port up again, so the connection attempt is refused at once and no time-out
  // is involved.
  close(probe);

  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  std::filesystem::remove(dir_ / "quarnel.conf");
  // The path "/x" is there to show that the endpoint is appended to the configured address and
  // does not replace its path.
  UseSettings("", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  QNRequestLogin login;
  login.set_email(kEmail);
  login.set_encrypted_password(kDigest);
  EXPECT_FALSE(login.Perform());
  EXPECT_FALSE(login.success());
  // The address can be read from the settings even though the transfer failed.
  EXPECT_EQ(login.settings().url(), "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x/login");
}

TEST(RequestToken, CloudWithAnotherTokenRefusesEverything) {
  CwsFake cloud({"--account", kEmail + "=" + kDigest}, "another-token");
  ASSERT_TRUE(cloud.started());
  qn_test::TempDir dir;
  qn_test::WriteFile(dir / "quarnel.conf", "CwsURL=" + cloud.url() + "\nCwsClientToken=" + kToken + "\n");
  auto preferences = std::make_shared<QNPreferences>();
  (void)preferences->Init((dir / "quarnel.conf").string());
  QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences);

  QNRequestLogin login;
  login.set_email(kEmail);
  login.set_encrypted_password(kDigest);
  // The exchange itself works, so Perform() is true; the refusal shows in success() alone.
  EXPECT_TRUE(login.Perform());
  EXPECT_FALSE(login.success());
  QNRequestIPAddress ip;
  ip.set_user_id("1001");
  ip.set_session_id("whatever");
  EXPECT_TRUE(ip.Perform());
  EXPECT_FALSE(ip.success());
  // A refused request leaves the address blank, so a caller must look at success() before using
  // it.
  EXPECT_EQ(ip.ip_address(), "");

  const auto requests = cloud.Requests();
  ASSERT_EQ(requests.size(), 2U);
  // The second request also has a made-up session, yet its verdict names the signature, just as
  // for the log-in.
  for (const auto& request : requests) EXPECT_EQ(request.verdict, "bad-sig") << request.endpoint;
  // The registry outlives the test and there is no fixture to clean up, so the settings are taken
  // out by hand here.
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
}

TEST(RequestToken, MissingTokenIsSaidOnceAndTheCloudRefuses) {
  CwsFake cloud({"--account", kEmail + "=" + kDigest});
  ASSERT_TRUE(cloud.started());
  qn_test::TempDir dir;
  // Holds no CwsClientToken line, which is the condition under test.
  qn_test::WriteFile(dir / "quarnel.conf", "CwsURL=" + cloud.url() + "\n");
  auto preferences = std::make_shared<QNPreferences>();
  (void)preferences->Init((dir / "quarnel.conf").string());
  QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences);

  qn_test::LogCapture log;
  // Two separate request objects, so the message must be remembered outside the single request to
  // appear just once.
  for (int i = 0; i < 2; ++i) {
    QNRequestLogin login;
    login.set_email(kEmail);
    login.set_encrypted_password(kDigest);
    // A missing token does not stop the request: it is still sent, and it is the cloud that turns
    // it down.
    EXPECT_TRUE(login.Perform());
    EXPECT_FALSE(login.success());
  }
  int said = 0;
  // The comparison counts as 1 for a matching line and 0 for another, so the sum is the number of
  // lines with the message.
  for (const auto& line : log.Lines()) said += line.find("No \"CwsClientToken\" configured") != std::string::npos;
  EXPECT_EQ(said, 1);
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
}

}  // namespace
}  // namespace qn_cloud_test
