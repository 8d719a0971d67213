// Receive framing of the message connections over real TLS: frames cut at
// every awkward place, the growing buffer, the prefix switch, the frame cap,
// faulty frame handlers, the end of the stream and teardown while a frame
// handler is busy.

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include "net/qn_tcp_request_connection.h"
#include "protocol/qn_test_client.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using qn_test::Bytes;
using qn_test::TlsTestClient;
using qn_test::WaitFor;

// Frame types the test frame handler acts on.
constexpr std::uint8_t kPlainFrame = 0x01;
constexpr std::uint8_t kSwitchPrefixOff = 0x02;
constexpr std::uint8_t kSwitchPrefixOn = 0x03;
constexpr std::uint8_t kCloseAfter = 0x04;
constexpr std::uint8_t kConsumeNothing = 0x05;
constexpr std::uint8_t kWaitForClose = 0x06;

Bytes Prefixed(std::uint8_t type, std::size_t payload, std::uint8_t fill = 0x61) {
  Bytes out = qn_test::PrefixedHeader("1.3", type, static_cast<std::uint32_t>(payload));
  out.insert(out.end(), payload, fill);
  return out;
}

Bytes Plain(std::uint8_t type, std::size_t payload, std::uint8_t fill = 0x62) {
  Bytes out{type};
  qn_test::AppendBE32(out, static_cast<std::uint32_t>(payload));
  out.insert(out.end(), payload, fill);
  return out;
}

Bytes Concat(const std::vector<const Bytes*>& parts) {
  Bytes out;
  for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// Compares the recorded frames with the expected ones, in order.
void ExpectFrames(const std::vector<Bytes>& got, const std::vector<const Bytes*>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i] == *want[i]) << "frame " << i;
  }
}

// A server whose connections hand their frames to a recording handler.
class FramingServer : public QNSSLServer {
 public:
  struct Connection {
    std::shared_ptr<QNTCPRequestConnection> connection;
    // What the frame handler uses, as a request handler does: the owner's
    // pointer may already be gone while the connection is being destroyed.
    QNTCPConnection* raw = nullptr;
    std::mutex mutex;
    std::vector<Bytes> frames;
    int terminations = 0;
    std::atomic<bool> in_wait{false};
  };

  FramingServer(const QNTransportSettings& settings) : QNSSLServer(settings), lists_(std::make_shared<Lists>()) {}
  ~FramingServer() override {
    Stop();
    DropAll();
  }

  void OnNewSocket(std::shared_ptr<QNSSLSocket> socket) override {
    auto state = std::make_shared<Connection>();
    std::weak_ptr<Connection> weak = state;
    auto connection = std::make_shared<QNTCPRequestConnection>(
        std::move(socket),
        [weak](QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
          auto state = weak.lock();
          return state && HandleFrame(*state, frame, size, consumed);
        },
        settings().max_frame_size);
    connection->set_on_terminate_callback([lists = lists_, weak](std::shared_ptr<QNTCPConnection>) {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        ++state->terminations;
      }
      lists->Drop(weak.lock());  // the connection goes on its own read thread
    });
    state->connection = connection;
    state->raw = connection.get();
    std::lock_guard lock(lists_->mutex);
    lists_->live.push_back(state);
    lists_->all.push_back(state);
  }

  std::shared_ptr<Connection> At(std::size_t index) {
    std::lock_guard lock(lists_->mutex);
    return index < lists_->all.size() ? lists_->all[index] : nullptr;
  }
  std::size_t Live() {
    std::lock_guard lock(lists_->mutex);
    return lists_->live.size();
  }
  // Destroys every live connection on the calling thread (one whose read
  // thread is reporting its end right then goes on that thread).
  void DropAll() {
    std::vector<std::shared_ptr<QNTCPRequestConnection>> connections;
    {
      std::lock_guard lock(lists_->mutex);
      for (auto& state : lists_->live) connections.push_back(std::move(state->connection));
      lists_->live.clear();
    }
  }

 private:
  static bool HandleFrame(Connection& state, QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
    QNTCPConnection& connection = *state.raw;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
    const unsigned header = connection.use_db_version() ? 15 : 5;
    const std::uint8_t type = bytes[header - 5];
    const std::uint64_t total = header + std::uint64_t{qn_test::ReadBE32(bytes + header - 4)};
    if (size < total) return false;
    {
      std::lock_guard lock(state.mutex);
      state.frames.emplace_back(bytes, bytes + total);
    }
    consumed = static_cast<unsigned>(total);
    switch (type) {
      case kSwitchPrefixOff:
        connection.UseDbVersion(false);
        break;
      case kSwitchPrefixOn:
        connection.UseDbVersion(true);
        break;
      case kCloseAfter:
        connection.CloseConnection();
        break;
      case kConsumeNothing:
        consumed = 0;
        break;
      case kWaitForClose:
        state.in_wait = true;
        WaitFor([&] { return !connection.socket()->IsActive(); });
        break;
      default:
        break;
    }
    return true;
  }

  // Apart from the server: a read thread may report its end while the
  // server is being destroyed.
  struct Lists {
    void Drop(const std::shared_ptr<Connection>& state) {
      std::shared_ptr<QNTCPRequestConnection> last;
      std::lock_guard lock(mutex);
      live.remove(state);
      if (state) last = std::move(state->connection);
    }

    std::mutex mutex;
    std::list<std::shared_ptr<Connection>> live;
    std::vector<std::shared_ptr<Connection>> all;
  };
  std::shared_ptr<Lists> lists_;
};

class FramingTest : public qn_test::TlsFixture {
 protected:
  void Start(std::uint64_t maxFrameSize = kQNDefaultMaxFrameSize) {
    QNTransportSettings settings = Settings();
    settings.max_frame_size = maxFrameSize;
    server_ = std::make_unique<FramingServer>(settings);
    ASSERT_TRUE(server_->Listen(0));
    ASSERT_TRUE(client_.Connect("127.0.0.1", server_->port()));
    ASSERT_TRUE(WaitFor([&] { return server_->At(0) != nullptr; }));
    state_ = server_->At(0);
  }
  std::vector<Bytes> Frames() {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
  }
  int Terminations() {
    std::lock_guard lock(state_->mutex);
    return state_->terminations;
  }
  bool WaitForFrames(std::size_t count) {
    return WaitFor([&] { return Frames().size() >= count; });
  }

  std::unique_ptr<FramingServer> server_;
  TlsTestClient client_;
  std::shared_ptr<FramingServer::Connection> state_;
};

struct SplitCase {
  const char* name;
  std::vector<std::size_t> cuts;  // offsets into the stream; empty = one write
  bool byte_by_byte = false;
};

class FramingSplitTest : public FramingTest, public ::testing::WithParamInterface<SplitCase> {};

// Three frames: a bare header, a header with 27 bytes (the size of a ping
// with its signature) and one of 5015 bytes, which makes the buffer grow.
TEST_P(FramingSplitTest, EveryFrameArrivesOnceWhereverTheStreamIsCut) {
  Start();
  const Bytes a = Prefixed(kPlainFrame, 0);
  const Bytes b = Prefixed(kPlainFrame, 27, 0x62);
  const Bytes c = Prefixed(kPlainFrame, 5000, 0x63);
  const Bytes stream = Concat({&a, &b, &c});
  std::vector<std::size_t> cuts = GetParam().cuts;
  if (GetParam().byte_by_byte) {
    for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  }
  ASSERT_TRUE(client_.SendSplit(stream, cuts));
  ASSERT_TRUE(WaitForFrames(3));
  ExpectFrames(Frames(), {&a, &b, &c});

  // The buffer grew once, from 2112 to the big frame and a signature's room,
  // and keeps that size.
  const Bytes d = Prefixed(kPlainFrame, 3);
  ASSERT_TRUE(client_.Send(d));
  ASSERT_TRUE(WaitForFrames(4));
  EXPECT_TRUE(Frames().back() == d);
  EXPECT_EQ(state_->connection->buffer_capacity(), 5015u + 27u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, FramingSplitTest,
                         ::testing::Values(SplitCase{"one_write", {}}, SplitCase{"byte_by_byte", {}, true},
                                           SplitCase{"inside_prefix", {5}}, SplitCase{"after_prefix", {10}},
                                           SplitCase{"after_type", {11}}, SplitCase{"inside_length", {13}},
                                           SplitCase{"at_each_frame_end", {15, 57}},
                                           SplitCase{"next_header_with_previous_frame", {15 + 42 + 3}},
                                           SplitCase{"inside_second_header", {15 + 7}},
                                           SplitCase{"inside_big_payload", {57 + 15 + 1901, 57 + 15 + 3803}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramingTest, PrefixSwitchTakesEffectForFramesAlreadyBuffered) {
  Start();
  const Bytes off = Prefixed(kSwitchPrefixOff, 2);
  const Bytes plain = Plain(kSwitchPrefixOn, 4);
  const Bytes prefixedAgain = Prefixed(kPlainFrame, 1);
  ASSERT_TRUE(client_.Send(Concat({&off, &plain, &prefixedAgain})));
  ASSERT_TRUE(WaitForFrames(3));
  ExpectFrames(Frames(), {&off, &plain, &prefixedAgain});
  EXPECT_TRUE(state_->connection->use_db_version());
}

TEST_F(FramingTest, AShortReadWaitsForTheRestOfTheHeader) {
  Start();
  const Bytes frame = Prefixed(kPlainFrame, 0);
  ASSERT_TRUE(client_.Send(Bytes(frame.begin(), frame.begin() + 10)));
  ASSERT_TRUE(client_.Send(Bytes(frame.begin() + 10, frame.end())));
  ASSERT_TRUE(WaitForFrames(1));
  ExpectFrames(Frames(), {&frame});
}

struct CapCase {
  const char* name;
  bool prefix_off_first;
  std::uint32_t declared;  // payload length
  bool accepted;
};

class FramingCapTest : public FramingTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(FramingCapTest, DeclaredFramesBeyondTheCapCloseTheConnectionBeforeBuffering) {
  Start(4096);
  std::size_t expected = 0;
  if (GetParam().prefix_off_first) {
    ASSERT_TRUE(client_.Send(Prefixed(kSwitchPrefixOff, 0)));
    ++expected;
  }
  Bytes frame = GetParam().prefix_off_first ? Plain(kPlainFrame, 0) : Prefixed(kPlainFrame, 0);
  const std::size_t lengthAt = GetParam().prefix_off_first ? 1 : 11;
  frame[lengthAt] = static_cast<std::uint8_t>(GetParam().declared >> 24);
  frame[lengthAt + 1] = static_cast<std::uint8_t>(GetParam().declared >> 16);
  frame[lengthAt + 2] = static_cast<std::uint8_t>(GetParam().declared >> 8);
  frame[lengthAt + 3] = static_cast<std::uint8_t>(GetParam().declared);
  ASSERT_TRUE(client_.Send(frame));
  if (GetParam().accepted) {
    ASSERT_TRUE(client_.Send(Bytes(GetParam().declared, 0x64)));
    ASSERT_TRUE(WaitForFrames(expected + 1));
    EXPECT_EQ(Terminations(), 0);
  } else {
    EXPECT_TRUE(client_.ServerClosed());
    ASSERT_TRUE(WaitFor([&] { return Terminations() == 1; }));
    EXPECT_EQ(Frames().size(), expected);
    EXPECT_TRUE(log_.Contains("exceeds the limit of 4096 bytes"));
    EXPECT_TRUE(WaitFor([&] { return server_->Live() == 0; })) << "dropped at its end";
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, FramingCapTest,
                         ::testing::Values(CapCase{"prefixed_at_the_cap", false, 4096 - 15, true},
                                           CapCase{"prefixed_one_byte_over", false, 4096 - 14, false},
                                           CapCase{"prefixed_4_GiB", false, 0xFFFFFFFFu, false},
                                           CapCase{"plain_at_the_cap", true, 4096 - 5, true},
                                           CapCase{"plain_4_GiB", true, 0xFFFFFFFFu, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramingTest, AHandlerThatConsumesNothingClosesTheConnection) {
  Start();
  ASSERT_TRUE(client_.Send(Prefixed(kConsumeNothing, 0)));
  EXPECT_TRUE(client_.ServerClosed());
  ASSERT_TRUE(WaitFor([&] { return Terminations() == 1; }));
  EXPECT_TRUE(log_.Contains("Frame handler consumed 0 of 15 bytes"));
}

// A handler that closes its connection still sees the frames already
// buffered behind its own; the end of the stream is reported once.
TEST_F(FramingTest, CloseFromAHandlerReportsTheEndOnceAfterTheBufferedFrames) {
  Start();
  const Bytes closing = Prefixed(kCloseAfter, 1);
  const Bytes behind = Prefixed(kPlainFrame, 2);
  ASSERT_TRUE(client_.Send(Concat({&closing, &behind})));
  EXPECT_TRUE(client_.ServerClosed());
  ASSERT_TRUE(WaitFor([&] { return Terminations() == 1; }));
  ExpectFrames(Frames(), {&closing, &behind});
  EXPECT_EQ(server_->Live(), 0u);
}

TEST_F(FramingTest, PeerCloseReportsTheEndOnce) {
  Start();
  ASSERT_TRUE(client_.Send(Prefixed(kPlainFrame, 0)));
  ASSERT_TRUE(WaitForFrames(1));
  client_.CloseTls();
  ASSERT_TRUE(WaitFor([&] { return server_->Live() == 0; }));
  EXPECT_EQ(Terminations(), 1);
}

// The owner destroys the connection on another thread while its frame
// handler is still running: the destructor waits for the read thread, the
// handler finishes on intact memory, and no end-of-stream report reaches
// the owner that is letting go.
TEST_F(FramingTest, TeardownWhileTheFrameHandlerIsBusy) {
  Start();
  const Bytes waiting = Prefixed(kWaitForClose, 8);
  const Bytes behind = Prefixed(kPlainFrame, 1);
  ASSERT_TRUE(client_.Send(Concat({&waiting, &behind})));
  ASSERT_TRUE(WaitFor([&] { return state_->in_wait.load(); }));
  std::thread owner([&] { server_->DropAll(); });
  owner.join();
  EXPECT_EQ(state_->connection, nullptr);
  EXPECT_EQ(Terminations(), 0);
  EXPECT_TRUE(client_.ServerClosed());
}

TEST_F(FramingTest, ServerDestroyedWithConnectionsOpen) {
  Start();
  TlsTestClient second;
  ASSERT_TRUE(second.Connect("127.0.0.1", server_->port()));
  ASSERT_TRUE(WaitFor([&] { return server_->Live() == 2; }));
  server_.reset();
  EXPECT_TRUE(client_.ServerClosed());
  EXPECT_TRUE(second.ServerClosed());
}

}  // namespace
