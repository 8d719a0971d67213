// "/getip", "/server/create" and "/server/getserver" against the stand-in,
// including replies of the wrong shape.

#include <gtest/gtest.h>

#include "cloud_test_support.h"
#include "daemon/qn_request_ip_address.h"
#include "daemon/qn_request_login.h"
#include "daemon/qn_request_register_server.h"
#include "daemon/qn_request_server_info.h"

namespace qn_cloud_test {
namespace {

class ServerRequestsTest : public CloudTest {
 protected:
  // The login has to succeed first, because both ids come from its reply. A failed ASSERT here
  // makes gtest skip the test body, so no test runs with empty ids.
  void SetUp() override {
    StartCloud({"--ip", "127.0.0.9"});
    UseSettings();
    QNRequestLogin login;
    login.set_email(kEmail);
    login.set_encrypted_password(kDigest);
    ASSERT_TRUE(login.Perform());
    ASSERT_TRUE(login.success());
    sid_ = login.session_id();
    uid_ = login.user_id();
  }

  // Works for any request type with these two setters. It fills in only "uid" and "sid"; the "cid"
  // and "sig" that the tests find in the recorded requests are not set by the test code.
  template <typename Request>
  void Sign(Request& request) {
    request.set_user_id(uid_);
    request.set_session_id(sid_);
  }

  // True needs both a completed exchange and an accepted reply; success() is not asked when
  // Perform() fails. The uuid and name vary between callers, the other values are the ones the
  // registration test looks for.
  bool Register(const std::string& uuid, const std::string& name) {
    QNRequestRegisterServer request;
    Sign(request);
    request.set_tolvane_uuid(uuid);
    request.set_hostname(name);
    request.set_local_address("192.168.1.20");
    request.set_local_port(19500);
    request.set_external_address("127.0.0.9");
    request.set_external_port(-1);
    request.set_relayed_address("0.0.0.0");
    request.set_relayed_port(-1);
    request.set_relayed_is_tcp(true);
    request.set_db_version("1.4");
    request.set_sys_info("Linux - 6.1");
    request.set_app_version("0.11.8");
    request.set_locale("en_US");
    request.set_pc_type(kQNPCTypeMBX720);
    return request.Perform() && request.success();
  }

  std::string sid_;
  std::string uid_;
};

TEST_F(ServerRequestsTest, AddressIsTheCloudsStringIp) {
  QNRequestIPAddress request;
  Sign(request);
  ASSERT_TRUE(request.Perform());
  EXPECT_TRUE(request.success());
  EXPECT_EQ(request.ip_address(), "127.0.0.9");
  // The login of SetUp was sent earlier, so the newest entry is the address request. Comparing the
  // whole list of names fails on an extra field as well as on a lost one.
  const auto requests = cloud().Requests();
  EXPECT_EQ(requests.back().Names(), (std::vector<std::string>{"cid", "sid", "sig", "uid"}));
  EXPECT_EQ(requests.back().verdict, "ok");
}

TEST_F(ServerRequestsTest, AddressThatIsNotAStringOrNotAcceptedStaysEmpty) {
  for (const char* reply : {"{\"stat\":\"ok\",\"ip\":2130706441}", "{\"stat\":\"fail\",\"ip\":\"127.0.0.9\"}"}) {
    ASSERT_TRUE(cloud().SetMode("/getip", "raw", reply));
    QNRequestIPAddress request;
    Sign(request);
    // Perform() reports that the exchange took place, so it is true for both replies; only the
    // empty address shows that the content was not taken.
    EXPECT_TRUE(request.Perform());
    EXPECT_EQ(request.ip_address(), "") << reply;
  }
}

TEST_F(ServerRequestsTest, RegistrationSendsEveryFieldAndIsListedBack) {
  ASSERT_TRUE(Register("UUID-A", "nas a"));
  const auto requests = cloud().Requests();
  // A reference into the local list above, which must therefore stay in scope while the fields are
  // checked.
  const auto& create = requests.back();
  EXPECT_EQ(create.verdict, "ok");
  EXPECT_EQ(create.Names(), (std::vector<std::string>{"appversion", "cid", "dbversion", "eip", "eport", "features",
                                                      "hname", "istcp", "lip", "locale", "lport", "pctype", "rip",
                                                      "rport", "sid", "sig", "sysinfo", "tnid", "uid"}));
  // Register never sets this field, so the request class supplies it.
  EXPECT_EQ(create.Field("features"), "216");
  EXPECT_EQ(create.Field("istcp"), "1");
  EXPECT_EQ(create.Field("eport"), "-1");
  EXPECT_EQ(create.Field("pctype"), "7");
  EXPECT_EQ(create.Field("sysinfo"), "Linux - 6.1");

  QNRequestServerInfo list;
  Sign(list);
  ASSERT_TRUE(list.Perform());
  ASSERT_TRUE(list.success());
  const auto server = list.getServerInfo("UUID-A");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->hname, "nas a");
  EXPECT_EQ(server->lip, "127.0.0.1");  // the stand-in hands out loopback addresses only
  EXPECT_EQ(server->lport, 19500);
  EXPECT_EQ(server->eport, -1);  // the stand-in sends this one as a decimal text
  EXPECT_EQ(server->pc_type, "7");
  EXPECT_TRUE(server->tcp);
  EXPECT_TRUE(server->is_default);
  EXPECT_EQ(list.getServerInfo("UUID-B"), nullptr);
}

TEST_F(ServerRequestsTest, LaterRecordOfOneUuidWinsAndOneWithoutTcpIsDropped) {
  ASSERT_TRUE(Register("UUID-A", "nas a"));
  ASSERT_TRUE(cloud().SetMode("/server/getserver", "dupuuid"));
  QNRequestServerInfo duplicates;
  Sign(duplicates);
  ASSERT_TRUE(duplicates.Perform());
  // Stops the test on a missing record, since the next line dereferences the result.
  ASSERT_NE(duplicates.getServerInfo("UUID-A"), nullptr);
  EXPECT_EQ(duplicates.getServerInfo("UUID-A")->hname, "nas a (later)");
  // Records are held by uuid, so two records of one uuid leave one entry.
  EXPECT_EQ(duplicates.servers().size(), 1U);

  ASSERT_TRUE(cloud().SetMode("/server/getserver", "notcp"));
  QNRequestServerInfo withoutTcp;
  Sign(withoutTcp);
  ASSERT_TRUE(withoutTcp.Perform());
  // Dropping a record does not fail the request: the status was accepted although no server is
  // left.
  EXPECT_TRUE(withoutTcp.success());
  EXPECT_TRUE(withoutTcp.servers().empty());
}

// One element per line; the fields every kept record needs, then a variation.
std::string Element(const std::string& uuid, const std::string& lport, const std::string& extra = "",
                    const std::string& features = "\"216\"") {
  // lport and features are pasted in unquoted, so the caller decides their JSON type: "\"19500\""
  // gives a text and "19500" a number. extra has to begin with its own comma, and without it the
  // element has no "tcp".
  return "{\"hname\":\"n\",\"uuid\":\"" + uuid + "\",\"lip\":\"10.0.0.2\",\"lport\":" + lport +
         ",\"eip\":\"\",\"eport\":0,\"rip\":\"\",\"rport\":\"-1\",\"features\":" + features +
         ",\"pc_type\":\"9\",\"is_default\":false,\"is_free\":true" + extra + "}";
}

TEST_F(ServerRequestsTest, ElementsOfTheWrongShapeAreDroppedOthersKept) {
  // Of the seven elements three are kept: text-port, number-port and bad-port. A missing or
  // textual "tcp", a numeric "features" and an element with only a uuid each cost that element its
  // place, but not its neighbours theirs.
  const std::string reply =
      "{\"stat\":\"ok\",\"servers\":[" + Element("text-port", "\"19500\"", ",\"tcp\":true") + "," +
      Element("number-port", "19500", ",\"tcp\":false") + "," + Element("bad-port", "\"abc\"", ",\"tcp\":true") + "," +
      Element("no-tcp", "1") + "," + Element("tcp-as-text", "1", ",\"tcp\":\"true\"") + "," +
      Element("features-number", "1", ",\"tcp\":true", "216") + "," + "{\"uuid\":\"only-uuid\"}]}";
  ASSERT_TRUE(cloud().SetMode("/server/getserver", "raw", reply));
  QNRequestServerInfo list;
  Sign(list);
  ASSERT_TRUE(list.Perform());
  ASSERT_TRUE(list.success());

  ASSERT_NE(list.getServerInfo("text-port"), nullptr);
  ASSERT_NE(list.getServerInfo("number-port"), nullptr);
  EXPECT_EQ(list.getServerInfo("text-port")->lport, 19500);
  EXPECT_EQ(list.getServerInfo("number-port")->lport, 19500);
  EXPECT_EQ(list.getServerInfo("text-port")->rport, -1);
  EXPECT_TRUE(list.getServerInfo("text-port")->is_free);
  ASSERT_NE(list.getServerInfo("bad-port"), nullptr);
  EXPECT_EQ(list.getServerInfo("bad-port")->lport, 0);  // unknown endpoint
  EXPECT_EQ(list.servers().size(), 3U);
}

TEST_F(ServerRequestsTest, RefusedListOrListOfTheWrongTypeLeavesTheMapEmpty) {
  ASSERT_TRUE(Register("UUID-A", "nas a"));
  // In order: a refused status with an otherwise acceptable element, a text in place of the array,
  // an array of numbers, and no "servers" at all.
  const std::vector<std::string> replies = {
      "{\"stat\":\"fail\",\"servers\":[" + Element("x", "1", ",\"tcp\":true") + "]}",
      "{\"stat\":\"ok\",\"servers\":\"x\"}", "{\"stat\":\"ok\",\"servers\":[1,2]}", "{\"stat\":\"ok\"}"};
  for (const auto& reply : replies) {
    ASSERT_TRUE(cloud().SetMode("/server/getserver", "raw", reply));
    QNRequestServerInfo list;
    Sign(list);
    EXPECT_TRUE(list.Perform());
    EXPECT_TRUE(list.servers().empty()) << reply;
  }
}

}  // namespace
}  // namespace qn_cloud_test
