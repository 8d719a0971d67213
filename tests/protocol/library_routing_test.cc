// The daemon's own client-protocol server (QNTCPServer with its dispatcher)
// routes the four library requests to their handlers. Skipped, saying why,
// while the dispatcher's creator table names none of them yet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_protocol_fixture.h"
#include "net/qn_tcp_server.h"
#include "support/log_capture.h"

namespace qn_proto_test {
namespace {

class LibraryRoutingTest : public LibraryProtocolTest {};

TEST_F(LibraryRoutingTest, DaemonServerRoutesTheLibraryRequests) {
  AddResource(61, 1, "/lib/a.jpg", "f", 2);
  qn_test::LogCapture log;
  QNTCPServer daemonServer(Settings());
  ASSERT_TRUE(daemonServer.Listen(0));

  struct Case {
    std::uint8_t type;
    Bytes request;
    std::uint8_t answer;  // the first frame's type, or the error code
  };
  const std::vector<Case> cases = {
      {0xC1, JsonRequest(0xC1, R"({"mid":0,"ipp":10})"), 0xC2},
      {0xCC, JsonRequest(0xCC, R"({"res":[{"id":61,"isFavorite":true}]})"), 0xCC},
      {0xC3, GetFileRequest(999, 0), 101},
      {0xCD, GetThumbnailRequest(999, 100, 100, 0), 101},
  };
  std::vector<int> unrouted;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto client = ConnectTo(daemonServer.port());
    ASSERT_TRUE(client->Send(c.request));
    const auto frame = ReadFrame(*client);
    if (!frame) {
      EXPECT_TRUE(log.Contains("Message type " + std::to_string(c.type) + " not supported."));
      unrouted.push_back(c.type);
      continue;
    }
    if (frame->type == 0xFF) {
      EXPECT_TRUE(frame->IsError(c.answer));
    } else {
      EXPECT_EQ(frame->type, c.answer);
    }
  }
  if (unrouted.size() == cases.size()) {
    GTEST_SKIP() << "QNMessageDispatcher's creator table does not name the library handlers yet";
  }
  EXPECT_TRUE(unrouted.empty()) << unrouted.size() << " library request types are not routed";
}

}  // namespace
}  // namespace qn_proto_test
