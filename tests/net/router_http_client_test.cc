// The HTTP of the router exchanges against a scripted peer on loopback:
// replies it must read (lengths, chunks, a body to the close), replies it
// must refuse (too large, cut short, not HTTP), and peers that stall, which
// the pass's deadline and a cancel must end whatever they send.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/qn_unique_fd.h"
#include "net/qn_exchange_canceller.h"
#include "net/qn_exchange_waiter.h"
#include "net/qn_router_http_client.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = QNExchangeWaiter::Clock;

// 1 << 20 is 1048576, the number spelled out in the failure texts of the Replies table, so a new
// cap means new texts there.
constexpr std::size_t kCap = 1 << 20;

// A router's HTTP server that answers every connection with one script:
// it reads the request's header, writes `reply` (a byte every `drip` when
// set), then `fill` bytes of `fill_byte`, then closes, or holds the
// connection open until it is destroyed.
class ScriptedPeer {
 public:
  struct Script {
    std::string reply;
    // Write() sends this in whole blocks of 64 KiB and so rounds it up: a fill of 1 would send
    // 65536 bytes, while 100 << 20 comes to exactly 1600 blocks.
    std::size_t fill = 0;
    char fill_byte = 'x';
    std::chrono::milliseconds drip{0};
    bool hold = false;
  };

  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns and waits in the backlog until Serve() accepts it. If the setup fails,
  // port_ stays 0 and no thread runs.
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes to bind() as a plain size, then to getsockname() as an in-out length. The port in
    // `address` is left at 0 for bind(), so the kernel picks a free one and getsockname() reads it
    // back.
    socklen_t length = sizeof address;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_.get(), 8) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  // The order matters. The flag is set under the mutex so that a wait about to sleep cannot miss
  // it; the notify ends a hold or a drip pause; the shutdown makes a blocked accept4() fail. Only
  // then can the join return, and it must do so before the members the thread uses are destroyed.
  ~ScriptedPeer() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    ended_.notify_all();
    shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path = "/rootDesc.xml") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }
  // A copy, since the serving thread writes the string. It stays empty until ReadRequest() has
  // finished with a connection, which lets a test wait for the moment a request has arrived.
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void Serve() {
    for (;;) {
      // Lives for one turn of the loop, so the end of the turn closes the connection. That close
      // is what ends a reply without a length, and what cuts a short one.
      QNUniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      ++accepted_;
      ReadRequest(connection.get());
      // A client that gives up in the middle of a reply is an expected outcome here: the peer goes
      // on to the next connection. When the peer is ending, the next accept4() fails and ends the
      // loop.
      if (!Write(connection.get())) continue;
      std::unique_lock lock(mutex_);
      // The wait releases the mutex, so request() still works during a hold. No further connection
      // is accepted meanwhile, as one thread serves them in turn.
      if (script_.hold) ended_.wait(lock, [this] { return ending_; });
      if (ending_) return;
    }
  }

  void ReadRequest(int fd) {
    std::string text;
    char buffer[4096];
    // Stops at the blank line that ends the header. Body bytes of a POST are kept only if they
    // came along with it, so tests should check header fields only.
    while (text.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    request_ = text;
  }

  bool Stopping() {
    std::lock_guard lock(mutex_);
    return ending_;
  }

  // False when the client went away (or the peer is ending).
  bool Write(int fd) {
    if (script_.drip.count() > 0) {
      for (const char c : script_.reply) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it, SIGPIPE
        // would end the whole test process.
        if (Stopping() || send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
        std::unique_lock lock(mutex_);
        // The pause between two bytes, cut short when the peer is destroyed.
        if (ended_.wait_for(lock, script_.drip, [this] { return ending_; })) return false;
      }
    } else if (send(fd, script_.reply.data(), script_.reply.size(), MSG_NOSIGNAL) !=
               static_cast<ssize_t>(script_.reply.size())) {
      return false;
    }
    const std::string block(64 * 1024, script_.fill_byte);
    for (std::size_t sent = 0; sent < script_.fill; sent += block.size()) {
      // A client that refuses an oversized reply closes early, which makes send() fail and spares
      // the rest of the fill.
      if (Stopping() || send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return false;
    }
    return true;
  }

  const Script script_;
  QNUniqueFd listener_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = false;
  std::string request_;
  std::thread thread_;
};

struct ReplyCase {
  const char* name;
  ScriptedPeer::Script script;
  std::optional<std::string> body;  // nothing: the exchange fails
  const char* problem;              // in the failure's log line
};

class RouterHttpReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RouterHttpReply, IsReadOrRefused) {
  const ReplyCase& c = GetParam();
  ScriptedPeer peer(c.script);
  const qn_test::LogCapture log;
  // The 20 s only bound a hung test. Cases that hold the connection open would run into this
  // deadline if the client waited for the close.
  const QNExchangeWaiter waiter(Clock::now() + 20s, nullptr);
  const auto reply = QNRouterHttpClient(waiter, kCap).get(peer.url());
  if (c.body) {
    ASSERT_TRUE(reply) << log.Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, *c.body);
  } else {
    EXPECT_FALSE(reply);
    EXPECT_TRUE(log.Contains(std::string("UPnP: GET ") + peer.url() + " failed: " + c.problem)) << log.Text();
  }
  // Stored before the peer writes its first reply byte, so it is complete once the client has
  // judged the reply.
  const std::string request = peer.request();
  EXPECT_TRUE(request.starts_with("GET /rootDesc.xml HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:"), std::string::npos) << request;
}

// Ends the status line but not the header: a case appends its fields and the blank line, or leaves
// the blank line out on purpose.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// In Chunked, the sizes 5 and 7 give "hello" and ", world", with the extension and the trailer
// left out of the body. In ChunksTooLarge, 100000 is hexadecimal, 1048576 bytes, the cap itself.
// HeaderTooLarge fills with 'h', so no blank line ever ends its header.
INSTANTIATE_TEST_SUITE_P(
    Replies, RouterHttpReply,
    ::testing::Values(
        // Held open: the length ends the reply, not the close.
        ReplyCase{"ContentLength", {kOk + "Content-Length: 5\r\n\r\nhello", 0, 'x', 0ms, true}, "hello", ""},
        ReplyCase{"Chunked",
                  {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-T: 1\r\n\r\n", 0,
                   'x', 0ms, true},
                  "hello, world",
                  ""},
        ReplyCase{"ToTheClose", {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it"}, "all of it", ""},
        ReplyCase{"BareLineEnds", {"HTTP/1.1 200 OK\ncontent-length: 2\n\nok", 0, 'x', 0ms, true}, "ok", ""},
        ReplyCase{"NotFound", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, std::nullopt, "HTTP status 404"},
        ReplyCase{"AnnouncedTooLarge",
                  {kOk + "Content-Length: 104857600\r\n\r\n", 100 << 20, ' '},
                  std::nullopt,
                  "the reply announces 104857600 bytes, more than 1048576"},
        ReplyCase{
            "BodyTooLarge", {kOk + "\r\n", 100 << 20, ' '}, std::nullopt, "the reply is larger than 1048576 bytes"},
        ReplyCase{"HeaderTooLarge", {kOk, 100 << 20, 'h'}, std::nullopt, "the reply is larger than 1048576 bytes"},
        ReplyCase{"ChunksTooLarge",
                  {kOk + "Transfer-Encoding: chunked\r\n\r\n100000\r\n", 100 << 20, ' '},
                  std::nullopt,
                  "the reply is larger than 1048576 bytes"},
        ReplyCase{
            "CutShort", {kOk + "Content-Length: 10\r\n\r\nabc"}, std::nullopt, "the reply ended before its body did"},
        ReplyCase{
            "CutInsideTheHeader", {kOk + "Content-Length: 10\r\n"}, std::nullopt, "the reply ended inside its header"},
        ReplyCase{"BadChunkSize",
                  {kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 0, 'x', 0ms, true},
                  std::nullopt,
                  "a bad chunk size"},
        ReplyCase{"NotHttp", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, std::nullopt, "no HTTP status line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouterHttpClient, PostsASoapAction) {
  ScriptedPeer peer({kOk + "Content-Length: 2\r\n\r\nok"});
  const QNExchangeWaiter waiter(Clock::now() + 20s, nullptr);
  const auto reply = QNRouterHttpClient(waiter, kCap).postSoap(peer.url("/ctl/IPConn"), "urn:x:service:1#Act", "<a/>");
  ASSERT_TRUE(reply);
  const std::string request = peer.request();
  EXPECT_TRUE(request.starts_with("POST /ctl/IPConn HTTP/1.1\r\n")) << request;
  // The action is passed bare and must go out in quotes.
  EXPECT_NE(request.find("\r\nSOAPAction: \"urn:x:service:1#Act\"\r\n"), std::string::npos) << request;
  // The length of "<a/>".
  EXPECT_NE(request.find("\r\nContent-Length: 4\r\n"), std::string::npos) << request;
}

TEST(RouterHttpClient, RefusesWhatIsNotAnHttpUrlWithAnAddress) {
  const QNExchangeWaiter waiter(Clock::now() + 20s, nullptr);
  const QNRouterHttpClient client(waiter, kCap);
  // In turn: another scheme, a host name, a port above 65535, an empty port, an IPv6 address and
  // no scheme. The refusal rests on the text of the URL, so no peer is needed.
  for (const char* url : {"https://127.0.0.1/a.xml", "http://router.invalid/a.xml", "http://127.0.0.1:99999/",
                          "http://127.0.0.1:/", "http://[::1]/a.xml", "127.0.0.1/a.xml"}) {
    // A new capture for each URL, so that the message of an earlier one cannot satisfy the check.
    const qn_test::LogCapture log;
    EXPECT_FALSE(client.get(url)) << url;
    EXPECT_TRUE(log.Contains("failed: not an http URL with an IPv4 address")) << url << "\n" << log.Text();
  }
}

// A peer that stalls, silent or dripping: the deadline of the whole pass
// ends the exchange, not a wait between two bytes.
struct StallCase {
  const char* name;
  ScriptedPeer::Script script;
};

class RouterHttpStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(RouterHttpStall, EndsAtTheDeadline) {
  ScriptedPeer peer(GetParam().script);
  const qn_test::LogCapture log;
  const auto start = Clock::now();
  // Counted from the same `start` as `took`, so the lower bound below holds exactly.
  const QNExchangeWaiter waiter(start + 400ms, nullptr);
  EXPECT_FALSE(QNRouterHttpClient(waiter, kCap).get(peer.url()));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 400ms);
  // The dripping reply has 1041 bytes and would need about 52 s at 50 ms each. Its bytes come far
  // closer together than 400 ms, so a time limit on each read would never fire.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(log.Contains("failed: the router exchanges ran out of time")) << log.Text();
  // Once the deadline has passed, the pass starts no other exchange.
  EXPECT_FALSE(QNRouterHttpClient(waiter, kCap).get(peer.url()));
  EXPECT_EQ(peer.accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Peers, RouterHttpStall,
                         ::testing::Values(StallCase{"Silent", {"", 0, 'x', 0ms, true}},
                                           StallCase{"Dripping",
                                                     {kOk + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'd'), 0,
                                                      'x', 50ms, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RouterHttpClient, ACancelEndsTheExchangeUnderWayAndEveryLaterOneUntilAllowed) {
  ScriptedPeer silent({"", 0, 'x', 0ms, true});
  QNExchangeCanceller canceller;
  // Far beyond the bounds below, so only the cancel can end the exchange in time.
  const QNExchangeWaiter waiter(Clock::now() + 10min, &canceller);
  const QNRouterHttpClient client(waiter, kCap);
  const qn_test::LogCapture log;

  std::atomic<bool> done{false};
  std::thread exchange([&] {
    EXPECT_FALSE(client.get(silent.url()));
    done = true;
  });
  // Cancels only once the peer has the request, so the client is then waiting for a reply and not
  // still connecting.
  ASSERT_TRUE(qn_test::WaitFor([&] { return !silent.request().empty(); }));
  const auto cancelled = Clock::now();
  canceller.cancel();
  EXPECT_TRUE(qn_test::WaitFor([&] { return done.load(); }, 5s));
  exchange.join();
  EXPECT_LT(Clock::now() - cancelled, 1s);
  EXPECT_TRUE(log.Contains("failed: cancelled")) << log.Text();

  ScriptedPeer answering({kOk + "Content-Length: 2\r\n\r\nok"});
  EXPECT_FALSE(client.get(answering.url()));
  // The cancel outlasts the exchange it ended: the next one fails before it connects.
  EXPECT_EQ(answering.accepted(), 0);
  canceller.allow();
  // The same client and waiter work again after allow(), as the deadline is still ahead.
  const auto reply = client.get(answering.url());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
}

}  // namespace
