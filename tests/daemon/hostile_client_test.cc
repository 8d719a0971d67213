// The daemon's client port against peers that never sign anything, tried as
// an attacker would on loopback against the real program: hundreds of idle
// TLS connections under an address-space limit, large unsigned requests,
// silent and trickling peers, one address holding too many connections,
// nine addresses that hold idle TLS and bare TCP connections and reopen each
// as soon as it is closed, and signed uploads that each send a large chunk.
// Throughout, a fresh signed ping from another loopback address is answered
// at once. The time-outs are made short in the configuration.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <list>
#include <thread>
#include <vector>

#include "common/qn_preference_file_parser.h"
#include "common/qn_preference_keys.h"
#include "daemon_process_fixture.h"
#include "library_query.h"
#include "protocol/qn_test_client.h"
#include "support/process_status.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_daemon_test;
using Clock = std::chrono::steady_clock;
using qn_test::Bytes;
using qn_test::TlsTestClient;

// The daemon's build, not this file's: under AddressSanitizer the test code
// itself is built without instrumentation.
#if defined(QN_SANITIZED_UNDER_TEST) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// A sanitized daemon is several times slower.
constexpr std::chrono::milliseconds kPingBound = kSanitized ? 5000ms : 1000ms;

constexpr std::uint8_t kGetResources = 0xC1;
constexpr std::uint8_t kSetFile = 0xC6;
constexpr std::uint8_t kChunk = 0xC8;
// The account's default signature salt: its e-mail and the Base64 of the
// MD5 of its password ("demo-password").
const std::string kDefaultSalt = "demo@example.org:S02VKRSNjZRA1+IMeCh/aQ==";

// Peers that hold connections to the client port from one loopback address
// each, and reopen every one as soon as the daemon closes it (or turns it
// away): idle TLS connections and bare TCP ones that never send a hello, in
// turn. One thread per connection until destroyed.
class Squatters {
 public:
  Squatters(int port, const std::string& caFile, const std::vector<std::string>& sources, int perSource)
      : port_(port), ca_file_(caFile) {
    for (const auto& source : sources) {
      for (int i = 0; i < perSource; ++i) {
        threads_.emplace_back([this, source, tls = i % 2 == 0] { Hold(source, tls); });
      }
    }
  }
  ~Squatters() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  int connections() const { return connections_; }

 private:
  void Hold(const std::string& source, bool tls) {
    while (!stop_) {
      TlsTestClient client;
      TlsTestClient::Options options;
      options.ca_file = ca_file_;
      options.source_address = source;
      options.timeout = 500ms;
      const bool open = tls ? client.Connect("127.0.0.1", port_, options)
                            : client.ConnectTcp("127.0.0.1", port_, options.timeout, source);
      if (!open) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      ++connections_;
      // Until the daemon closes it (a TLS connection also reads the
      // session tickets that make it readable first).
      for (;;) {
        pollfd entry{client.fd(), POLLIN, 0};
        while (!stop_ && ::poll(&entry, 1, 50) == 0) {
        }
        if (stop_ || client.ServerClosed()) break;
      }
    }
  }

  const int port_;
  const std::string ca_file_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

class HostileClients : public DaemonProcess {
 protected:
  void SetUp() override {
    DaemonProcess::SetUp();
    ASSERT_EQ(
        qn_test::RunProgram({QN_SOURCE_DIR "/scripts/make-demo-cert", (dir / "certs").string()}, dir.path()).status, 0);
    pass_phrase = qn_test::ReadFile(dir / "certs" / "pass-phrase");
    pass_phrase.erase(pass_phrase.find_last_not_of('\n') + 1);
  }

  // The daemon with the client-port settings given, under an address-space
  // limit when one is given; back once it is online.
  void Start(const std::string& settings, long addressSpaceBytes = 0) {
    WriteConfiguration("SSLCertificatePassword=" + pass_phrase + "\n" + settings);
    std::vector<std::string> argv{
        kQuarnel, "-c", "-l", "3", "-f", (dir / "quarnel.conf").string(), "-x", (dir / "share.log").string()};
    if (addressSpaceBytes > 0) {
      argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(addressSpaceBytes), "--"});
    }
    daemon = std::make_unique<qn_test::ChildProcess>(
        argv, qn_test::ChildProcess::Options{dir.path(),
                                             {"QUARNEL_HELPER_PROCESSES_PATH=" + (dir / "helpers").string(),
                                              "FAKE_HELPER_RECORD_DIR=" + (dir / "helper-records").string()},
                                             dir / "quarnel.out"});
    ASSERT_TRUE(WaitForStatus("Online")) << Log();
    QNPreferenceFileParser data;
    (void)data.ParsePreferencesFile((dir / "data" / "quarnel.dat").string(), false);
    uuid = data.value(QNPreferenceKeys::kTolvaneUuid);
    ASSERT_TRUE(PingAnswered()) << Log();
  }

  void Stop() {
    daemon.reset();
    ASSERT_TRUE(qn_test::WaitFor([&] { return Command(control_port, "get_status").empty(); }));
  }

  TlsTestClient::Options Options(const std::string& source = "") const {
    TlsTestClient::Options options;
    options.ca_file = (dir / "certs" / "ca.pem").string();
    options.source_address = source;
    return options;
  }

  // A fresh signed ping, answered "ok" within the bound.
  bool PingAnswered(const std::string& source = "127.0.0.2") {
    const auto start = Clock::now();
    TlsTestClient client;
    TlsTestClient::Options options = Options(source);
    options.timeout = kPingBound;
    qn_test::PingRequest ping;
    ping.db_version = "1.0";
    ping.client_type = 1;
    ping.token = kToken;
    ping.uuid = uuid;
    if (!client.Connect("127.0.0.1", client_port, options) || !client.Send(qn_test::MakeSignedPing(ping))) {
      return false;
    }
    const auto reply = client.ReadReply();
    return reply && reply->Text() == "{\"stat\":\"ok\"}" && Clock::now() - start <= kPingBound;
  }

  bool Running() { return daemon && daemon->Running(); }

  // A signed upload request of the owner's server client for `size` bytes
  // into the folder.
  Bytes UploadRequest(std::uint64_t folder, const std::string& name, std::uint64_t size) const {
    const std::string text(36, 'T');
    Bytes payload(text.begin(), text.end());
    for (std::uint64_t value : {size, folder}) {
      qn_test::AppendBE32(payload, static_cast<std::uint32_t>(value >> 32));
      qn_test::AppendBE32(payload, static_cast<std::uint32_t>(value));
    }
    payload.insert(payload.end(), name.begin(), name.end());
    const auto length = static_cast<std::uint32_t>(payload.size());
    Bytes request = qn_test::PrefixedHeader("1.0", kSetFile, length);
    request.insert(request.end(), payload.begin(), payload.end());
    const std::string base = qn_test::SignatureBase(1, uuid, "1.0", kSetFile, length,
                                                    {text, std::to_string(size), std::to_string(folder), name});
    const Bytes signature = qn_test::SignatureMessage(1, qn_test::HmacSha1(base, kToken + kDefaultSalt));
    request.insert(request.end(), signature.begin(), signature.end());
    return request;
  }

  std::size_t LogCount(const std::string& text) const { return qn_test::Occurrences(Log(), text); }

  std::string pass_phrase;
  std::string uuid;
  std::unique_ptr<qn_test::ChildProcess> daemon;
};

// The limit is what the daemon takes once online plus room for fewer than
// 500 connection threads (and less than one more malloc arena).
TEST_F(HostileClients, FiveHundredIdleConnectionsUnderAnAddressSpaceLimitDoNotEndIt) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer reserves more address space than any limit leaves";
  Start("");
  const long onlineKb = qn_test::StatusValue(daemon->pid(), "VmSize");
  ASSERT_GT(onlineKb, 0);
  Stop();
  Start("", (onlineKb + 96 * 1024) * 1024);

  std::list<TlsTestClient> idle;
  int held = 0;
  for (int i = 0; i < 500; ++i) {
    TlsTestClient& client = idle.emplace_back();
    if (client.Connect("127.0.0.1", client_port, Options())) ++held;
    if (i % 50 == 49) {
      EXPECT_TRUE(PingAnswered()) << "after " << i + 1 << " idle connections";
      ASSERT_TRUE(Running()) << Log();
    }
  }
  // The 32 the address may hold; the rest are turned away at once.
  EXPECT_LE(held, 32 + 1);
  EXPECT_GE(LogCount("Refusing a connection from 127.0.0.1"), 400u);
  EXPECT_TRUE(PingAnswered());
  EXPECT_FALSE(PingAnswered("127.0.0.1")) << "over its address's cap";
  EXPECT_TRUE(Running());
}

// Each connection thread allocates (its handshake, its buffer). Left to
// itself glibc would give each of the first few dozen threads a malloc arena
// of its own, 64 MiB of address space apiece: the daemon's address space
// must grow with its connections' stacks and buffers, not by an arena each.
TEST_F(HostileClients, IdleConnectionsDoNotEachReserveAMallocArena) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator has no glibc arenas";
  Start("MaxClientConnectionsPerAddress=128\nMaxUnsignedClientConnections=128\nUnsignedClientDropStart=128\n");
  const long before = qn_test::StatusValue(daemon->pid(), "VmSize");
  std::list<TlsTestClient> idle;
  for (int i = 0; i < 96; ++i) {
    ASSERT_TRUE(idle.emplace_back().Connect("127.0.0.1", client_port, Options("127.0.0.2"))) << i;
  }
  ASSERT_TRUE(PingAnswered());
  // Their stacks (256 KiB each), a few arenas and room to spare.
  EXPECT_LT(qn_test::StatusValue(daemon->pid(), "VmSize") - before, 512 * 1024) << "kB of address space";
}

TEST_F(HostileClients, LargeUnsignedRequestsDoNotGrowTheDaemon) {
  Start("");
  const long before = qn_test::StatusValue(daemon->pid(), "VmHWM");
  ASSERT_GT(before, 0);

  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      TlsTestClient client;
      if (client.Connect("127.0.0.1", client_port, Options()) &&
          client.Send(qn_test::PrefixedHeader("1.0", kGetResources, (64u << 20) - 15))) {
        const Bytes chunk(1 << 20, 0);
        for (int mib = 0; mib < 63 && client.Send(chunk); ++mib) {
        }
      }
      ++done;
    });
  }
  while (done < 8) {
    EXPECT_TRUE(PingAnswered());
  }
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(PingAnswered());
  const long grown = qn_test::StatusValue(daemon->pid(), "VmHWM") - before;
  EXPECT_LT(grown, 64 * 1024) << "kB of peak memory";
  EXPECT_EQ(LogCount("exceeds the limit of 65536 bytes"), 8u);
}

// All from one address and unsigned: the caps are raised out of the way.
TEST_F(HostileClients, SilentConnectionsAreClosedAfterTheFirstRequestTimeOut) {
  Start(
      "ClientFirstRequestTimeoutMs=1500\nMaxClientConnectionsPerAddress=250\nMaxUnsignedClientConnections=250\n"
      "UnsignedClientDropStart=250\n");
  std::list<TlsTestClient> silent;
  for (int i = 0; i < 200; ++i) {
    TlsTestClient::Options options = Options();
    options.timeout = 10s;
    ASSERT_TRUE(silent.emplace_back().Connect("127.0.0.1", client_port, options)) << i;
  }
  const auto lastConnected = Clock::now();
  for (auto& client : silent) EXPECT_TRUE(client.ServerClosed());
  EXPECT_LT(Clock::now() - lastConnected, 1500ms + 3s) << "closed by the daemon's time-out";
  EXPECT_TRUE(qn_test::WaitFor([&] { return LogCount("no complete request within 1500 ms") >= 200; })) << Log();
  EXPECT_TRUE(PingAnswered());
}

// One byte a second never completes a frame within its time-out, however
// long it goes on.
TEST_F(HostileClients, AByteASecondSenderIsClosedWithinItsFrameTimeOut) {
  Start("ClientFrameTimeoutMs=2500\n");
  TlsTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", client_port, Options()));
  ASSERT_TRUE(client.Send(qn_test::PrefixedHeader("1.0", kGetResources, 32 * 1024)));
  const auto start = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - start < 20s) {
    pollfd entry{client.fd(), POLLIN, 0};
    closed = (::poll(&entry, 1, 1000) == 1 && client.ServerClosed()) || !client.Send(Bytes{'['});
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 2500ms + 2s);
  EXPECT_TRUE(qn_test::WaitFor([&] { return LogCount("a request frame not complete within 2500 ms") == 1; })) << Log();
  EXPECT_TRUE(PingAnswered());
}

struct SpreadCase {
  const char* name;
  const char* settings;
  int per_source;         // connections each address tries to hold: its cap
  long unsigned_cap;      // the most connection threads the squatters may cost
  long address_space_kb;  // 0: no limit
};

class SquattingAddresses : public HostileClients, public ::testing::WithParamInterface<SpreadCase> {};

// Nine addresses hold idle TLS and bare TCP connections, as many as each may,
// and reopen each one the moment it is closed, more than the process takes
// in all. The owner's fresh signed ping from 127.0.0.1 is answered within
// the bound throughout, and the daemon holds no more threads than its caps
// allow.
TEST_P(SquattingAddresses, TheOwnersPingIsAnsweredThroughout) {
  const SpreadCase& c = GetParam();
  if (c.address_space_kb > 0 && kSanitized) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  // Squatters are closed after this and reopen; a sanitized daemon under
  // their load needs longer for the owner's handshake too.
  const std::string timeout = kSanitized ? "3000" : "1000";
  Start(
      std::string(c.settings) + "ClientFirstRequestTimeoutMs=" + timeout + "\nTlsHandshakeTimeoutMs=" + timeout + "\n",
      c.address_space_kb * 1024);
  const long threadsOnline = qn_test::StatusValue(daemon->pid(), "Threads");
  std::vector<std::string> sources;
  for (int i = 2; i <= 10; ++i) sources.push_back("127.0.0." + std::to_string(i));
  Squatters squatters(client_port, Options().ca_file, sources, c.per_source);
  ASSERT_TRUE(qn_test::WaitFor([&] { return squatters.connections() >= 9 * c.per_source; })) << Log();

  long mostThreads = 0;
  int pings = 0;
  for (const auto until = Clock::now() + 3s; Clock::now() < until; ++pings) {
    EXPECT_TRUE(PingAnswered("127.0.0.1")) << "ping " << pings;
    mostThreads = std::max(mostThreads, qn_test::StatusValue(daemon->pid(), "Threads"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(Running()) << Log();
  EXPECT_GT(squatters.connections(), 9 * c.per_source) << "connections were closed and reopened";
  // The ping's own, and a few evicted ones on their way out.
  EXPECT_LE(mostThreads, threadsOnline + c.unsigned_cap + 16);
  EXPECT_GT(LogCount("Refusing a connection from 127.0.0."), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Spreads, SquattingAddresses,
    ::testing::Values(
        // Small caps, so the squatters reach them at once.
        SpreadCase{"SmallCaps",
                   "MaxClientConnections=48\nMaxClientConnectionsPerAddress=16\nMaxUnsignedClientConnections=24\n"
                   "UnsignedClientDropStart=12\n",
                   16, 24, 0},
        // The default caps, under an address-space limit of about 2 GB.
        SpreadCase{"DefaultCapsUnderAnAddressSpaceLimit", "", 32, 128, 2000000}),
    [](const auto& info) { return std::string(info.param.name); });

// 24 signed uploads each send one chunk of 8 MiB: only the budget's worth
// (32 MiB) is ever held, the others are closed at their chunk's header.
TEST_F(HostileClients, UploadChunksStayWithinTheBufferBudget) {
  Start("ClientRequestBufferBudget=33554432\n");
  const std::string root =
      Query(Library(), "SELECT id FROM t_resources WHERE path = " + Quoted((dir / "library").string()));
  ASSERT_FALSE(root.empty());
  const long before = qn_test::StatusValue(daemon->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  constexpr std::uint32_t kChunkSize = 8u << 20;
  std::vector<std::thread> uploads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 24; ++i) {
    uploads.emplace_back([&, i] {
      TlsTestClient client;
      if (!client.Connect("127.0.0.1", client_port, Options("127.0.0.2")) ||
          !client.Send(UploadRequest(std::stoull(root), "upload-" + std::to_string(i) + ".bin", kChunkSize))) {
        return;
      }
      const auto head = client.ReadExactly(5);
      if (!head || (*head)[0] != 0xC7 || !client.ReadExactly(16 + 27)) return;
      ++accepted;
      Bytes header{kChunk};
      qn_test::AppendBE32(header, kChunkSize);
      if (!client.Send(header)) return;
      const Bytes mib(1 << 20, 'u');
      for (std::uint32_t sent = 0; sent < kChunkSize && client.Send(mib); sent += mib.size()) {
      }
    });
  }
  for (auto& upload : uploads) upload.join();
  EXPECT_EQ(accepted, 24);
  EXPECT_TRUE(PingAnswered());
  const long grown = qn_test::StatusValue(daemon->pid(), "VmHWM") - before;
  EXPECT_LT(grown, (32 + 32) * 1024) << "kB of peak memory";
  EXPECT_GE(LogCount("would take the request buffers past 33554432 bytes"), 18u) << Log();
}

}  // namespace
