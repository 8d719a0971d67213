// The client port's limits once an upload is accepted, over real TLS into a
// real library: the upload's least rate over each window (a trickle is
// closed as idle however steadily it drips), its chunks counted against the
// process-wide buffer budget, and its signed connection never made to go
// for the unsigned ones that crowd the port.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <list>
#include <thread>

#include "net/qn_client_admission.h"
#include "net/qn_tcp_connection.h"
#include "write_side_fixture.h"

namespace qn_proto_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qn_test::TlsTestClient;
using qn_test::WaitFor;

class UploadLimitsTest : public WatchedLibraryTest {
 protected:
  // The server again, with the limits of the test and otherwise long
  // time-outs; reachable from every loopback address.
  void Restart(const std::function<void(QNTransportSettings&)>& limits) {
    QNTransportSettings settings = Settings();
    settings.bind_address.clear();
    settings.first_request_timeout = 20s;
    settings.frame_timeout = 20s;
    settings.upload_idle_timeout = 20s;
    limits(settings);
    server_ = std::make_unique<QNTCPServer>(settings, ConnectionSettingsFrom(*preferences_).protocol);
    ASSERT_TRUE(server_->Listen(0));
  }

  std::unique_ptr<TlsTestClient> ConnectFrom(const std::string& source) {
    auto client = std::make_unique<TlsTestClient>();
    TlsTestClient::Options options;
    options.ca_file = certs_.ca.string();
    options.source_address = source;
    EXPECT_TRUE(client->Connect("127.0.0.1", server_->port(), options)) << source;
    return client;
  }

  // An accepted upload of `size` bytes into the library's root, on a
  // connection from the source.
  std::unique_ptr<TlsTestClient> Accepted(const std::string& source, const std::string& name, std::uint64_t size) {
    auto client = ConnectFrom(source);
    Upload upload;
    upload.folder = root_id_;
    upload.name = name;
    upload.size = size;
    EXPECT_TRUE(client->Send(SetFileRequest(upload)));
    const auto reply = ReadFrame(*client);
    EXPECT_TRUE(reply && reply->type == 0xC7) << name;
    EXPECT_TRUE(ReadSignature(*client));
    return client;
  }

  // Whether the server closes the connection within the time.
  static bool ClosedWithin(TlsTestClient& client, std::chrono::milliseconds limit) {
    pollfd entry{client.fd(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1 && client.ServerClosed();
  }

  static bool Finished(TlsTestClient& client) {
    if (!client.Send(Complete())) return false;
    const auto reply = ReadFrame(client);
    return reply && reply->type == 0xCA;
  }
};

struct RateCase {
  const char* name;
  std::size_t bytes_per_step;  // of chunk payload
  int steps;                   // 50 ms apart
  bool closed;
};

class UploadRate : public UploadLimitsTest, public ::testing::WithParamInterface<RateCase> {};

// A window of 300 ms at 4096 bytes a second wants 1228 bytes; the idle
// time-out (20 s) never comes into it.
TEST_P(UploadRate, AnUploadBelowTheLeastRateOverAWindowIsClosedAsIdle) {
  const RateCase& c = GetParam();
  Restart([](QNTransportSettings& settings) {
    settings.upload_min_rate = 4096;
    settings.upload_rate_window = 300ms;
  });
  const std::uint64_t size = c.bytes_per_step * static_cast<std::uint64_t>(c.steps);
  auto client = Accepted("127.0.0.2", std::string(c.name) + ".bin", size);
  const Bytes data = Pattern(size, 3);
  const auto start = Clock::now();
  bool closed = false;
  for (int step = 0; step < c.steps && !closed; ++step) {
    if (!client->Send(Chunk(data, step * c.bytes_per_step, c.bytes_per_step))) break;
    closed = ClosedWithin(*client, 50ms);
  }
  if (c.closed) {
    EXPECT_TRUE(closed || ClosedWithin(*client, 2s));
    EXPECT_LT(Clock::now() - start, 300ms + 2s);
    EXPECT_TRUE(WaitFor([&] { return log_->Contains("an upload that brought"); })) << log_->Text();
    EXPECT_TRUE(log_->Contains("(at least 1228 wanted)"));
  } else {
    EXPECT_FALSE(closed);
    EXPECT_TRUE(Finished(*client));
    EXPECT_FALSE(log_->Contains("an upload that brought"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, UploadRate,
                         ::testing::Values(
                             // 20 bytes a second, steadily, each well inside the idle time-out.
                             RateCase{"Trickle", 1, 60, true},
                             // 40 KiB a second, over several windows.
                             RateCase{"Steady", 2048, 24, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each upload's chunk fits the frame cap, but the two together would take
// the receive buffers past the budget: the second is closed at its header,
// the first goes on, and everything is given back at the end.
TEST_F(UploadLimitsTest, UploadChunksInFlightCountAgainstTheBufferBudget) {
  Restart([](QNTransportSettings& settings) { settings.request_buffer_budget = 256 * 1024; });
  constexpr std::size_t kChunkSize = 200 * 1024;
  const Bytes data = Pattern(kChunkSize, 5);
  const Bytes frame = Chunk(data, 0, kChunkSize);
  const Bytes half(frame.begin(), frame.begin() + kChunkSize / 2);
  const Bytes rest(frame.begin() + kChunkSize / 2, frame.end());

  auto first = Accepted("127.0.0.2", "first.bin", kChunkSize);
  ASSERT_TRUE(first->Send(half));
  ASSERT_TRUE(WaitFor([] { return QNTCPConnection::BufferedRequestBytes() > kChunkSize - 4096; }))
      << "the first chunk is charged";
  auto second = Accepted("127.0.0.3", "second.bin", kChunkSize);
  // The server closes at the header, so this send may already fail part way.
  static_cast<void>(second->Send(half));
  EXPECT_TRUE(ClosedWithin(*second, 5s));
  EXPECT_TRUE(WaitFor([&] { return log_->Contains("would take the request buffers past 262144 bytes"); }));

  ASSERT_TRUE(first->Send(rest));
  EXPECT_TRUE(Finished(*first));
  EXPECT_TRUE(WaitFor([] { return QNTCPConnection::BufferedRequestBytes() == 0; })) << "given back at the end";
}

// Once its request's signature verified, an upload's connection no longer
// counts as unsigned: fresh peers make room among the unsigned ones, never
// by closing it, even when its address holds the most of those.
TEST_F(UploadLimitsTest, ASignedUploadIsNeverClosedToMakeRoom) {
  Restart([](QNTransportSettings& settings) {
    settings.max_unsigned_connections = 2;
    settings.unsigned_drop_start = 2;
  });
  const Bytes data = Pattern(8192, 7);
  auto upload = Accepted("127.0.0.2", "kept.bin", data.size());
  ASSERT_TRUE(upload->Send(Chunk(data, 0, 4096)));
  std::list<TlsTestClient> idle;
  for (int i = 0; i < 2; ++i) {
    TlsTestClient::Options options;
    options.ca_file = certs_.ca.string();
    options.source_address = "127.0.0.2";
    ASSERT_TRUE(idle.emplace_back().Connect("127.0.0.1", server_->port(), options));
  }
  ASSERT_TRUE(WaitFor([] { return QNClientAdmission::Process().open_unsigned() == 2; }));
  // Fresh peers from three more addresses, one after another.
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    auto fresh = ConnectFrom(source);
    Signer unsalted;
    unsalted.salt.clear();
    ASSERT_TRUE(fresh->Send(SignedRequest(0xC0, {}, {}, unsalted)));
    const auto reply = ReadFrame(*fresh);
    EXPECT_TRUE(reply && reply->Text() == R"({"stat":"ok"})") << source;
  }
  EXPECT_TRUE(log_->Contains("Closing the oldest unsigned connection of 127.0.0.2"));
  EXPECT_TRUE(idle.front().ServerClosed()) << "an unsigned one made room";
  ASSERT_TRUE(upload->Send(Chunk(data, 4096, 4096)));
  EXPECT_TRUE(Finished(*upload));
}

}  // namespace
}  // namespace qn_proto_test
