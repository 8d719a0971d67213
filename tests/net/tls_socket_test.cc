// The TLS transport on loopback: version window, key loading, handshake
// bounds, the read thread's callback contract, concurrent writers and
// closing from other threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/qn_logger.h"
#include "net/tcp_ssl_socket.h"
#include "protocol/qn_test_client.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using qn_test::Bytes;
using qn_test::RecordingServer;
using qn_test::TlsTestClient;
using qn_test::WaitFor;

// Counts the captured lines that contain the text, so a line holding it twice still counts once.
// It works on its own copy of the lines, and anything logged after that copy is taken is not
// counted.
int CountLines(const qn_test::LogCapture& log, const std::string& text) {
  const auto lines = log.Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Takes the characters without a terminating zero: "ping" becomes exactly four bytes, which is why
// the tests can compare it with ReadExactly(4).
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class TlsSocketTest : public qn_test::TlsFixture {};

// One client version window and whether the server should agree to it. Each case below sets both
// ends to the same version, so the handshake either settles on that version or fails; it cannot
// fall back to another one.
struct VersionCase {
  const char* name;
  int min_version;
  int max_version;
  bool connects;
};

class TlsVersionTest : public qn_test::TlsFixture, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersionTest, ServerAcceptsOnlyTls12AndLater) {
  RecordingServer server(Settings());
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient client;
  TlsTestClient::Options options;
  options.min_version = GetParam().min_version;
  options.max_version = GetParam().max_version;
  options.allow_legacy = true;  // so an old version is really offered
  // A refused handshake is the expected result for the old versions, so the return value is
  // compared with the case instead of being required to be true.
  EXPECT_EQ(client.Connect("127.0.0.1", server.port(), options), GetParam().connects);
  if (GetParam().connects) {
    // Comparing with the upper end is enough because the window is a single version. A case with a
    // wider window would need the expected version spelled out.
    EXPECT_EQ(client.version(), GetParam().max_version);
  }
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionCase{"tls10", TLS1_VERSION, TLS1_VERSION, false},
                                           VersionCase{"tls11", TLS1_1_VERSION, TLS1_1_VERSION, false},
                                           VersionCase{"tls12", TLS1_2_VERSION, TLS1_2_VERSION, true},
                                           VersionCase{"tls13", TLS1_3_VERSION, TLS1_3_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One way to break otherwise valid settings, and the log text that must result. The change is a
// plain function pointer, so the lambdas passed for it cannot capture anything.
struct KeyCase {
  const char* name;
  void (*spoil)(QNTransportSettings&);
  const char* line;
};

class TlsKeyTest : public qn_test::TlsFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TlsKeyTest, BadCertificateSettingsStopTheServerFromStarting) {
  QNTransportSettings settings = Settings();
  // Copied before the settings are spoiled, because some cases overwrite or clear the pass phrase
  // and the log must still be searched for the real one.
  const std::string realPassPhrase = settings.certificate_password;
  GetParam().spoil(settings);
  RecordingServer server(settings);
  EXPECT_FALSE(server.Listen(0));
  EXPECT_FALSE(server.IsActive());
  // Exactly one line: a failed start must neither pass silently nor report the same cause twice.
  EXPECT_EQ(CountLines(log_, GetParam().line), 1) << log_.Text();
  // Neither the configured pass phrase nor the wrong one may reach the log, even when loading the
  // key fails.
  EXPECT_EQ(log_.Text().find(realPassPhrase), std::string::npos);
  EXPECT_EQ(log_.Text().find("wrong-phrase"), std::string::npos);
}

// The three pass phrase cases leave the file intact, so the certificate loads and the key is what
// fails. The last case changes only the path, so loading already fails at the certificate and a
// different line is expected.
INSTANTIATE_TEST_SUITE_P(
    Keys, TlsKeyTest,
    ::testing::Values(KeyCase{"wrong_pass_phrase",
                              [](QNTransportSettings& s) { s.certificate_password = "wrong-phrase"; },
                              "Can't read key file."},
                      KeyCase{"empty_pass_phrase", [](QNTransportSettings& s) { s.certificate_password.clear(); },
                              "Can't read key file."},
                      KeyCase{"pass_phrase_longer_than_the_buffer",
                              [](QNTransportSettings& s) { s.certificate_password = std::string(5000, 'x'); },
                              "Can't read key file."},
                      KeyCase{"missing_file", [](QNTransportSettings& s) { s.certificate_path += ".missing"; },
                              "Can't read certificate file."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsSocketTest, ListenRefusesASecondListenAndABusyPort) {
  RecordingServer first(Settings());
  // Port 0 lets the system choose a free port, which port() then reports. This keeps tests that
  // run side by side from colliding.
  ASSERT_TRUE(first.Listen(0));
  EXPECT_FALSE(first.Listen(0));
  EXPECT_TRUE(log_.Contains("Socket already opened."));

  RecordingServer second(Settings());
  // The first server still holds this port, so the failure comes from the bind and not from the
  // check for a server that is already open.
  EXPECT_FALSE(second.Listen(first.port()));
  EXPECT_FALSE(second.IsActive());
  EXPECT_TRUE(log_.Contains("Couldn't bind socket on port " + std::to_string(first.port())));

  first.Stop();
  EXPECT_FALSE(first.IsActive());
  EXPECT_TRUE(first.Listen(0)) << "a stopped server listens again";
}

TEST_F(TlsSocketTest, SilentClientTimesOutWhileOthersAreServed) {
  QNTransportSettings settings = Settings();
  // Short enough to expire within the test, yet it applies to the second client as well, whose
  // handshake has to finish inside the same 300 ms.
  settings.handshake_timeout = 300ms;
  RecordingServer server(settings, {.echo = true});
  ASSERT_TRUE(server.Listen(0));

  TlsTestClient silent;
  ASSERT_TRUE(silent.ConnectTcp("127.0.0.1", server.port()));
  // Waiting here fixes the order of the records: the silent connection is certain to be index 0
  // before the second client connects, and the checks on Record(0) below depend on that.
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() == 1; }));

  // The silent one's handshake waits on its own read thread, not the accept thread.
  TlsTestClient other;
  ASSERT_TRUE(other.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(other.Send(ToBytes("ping")));
  EXPECT_EQ(other.ReadExactly(4), ToBytes("ping"));

  EXPECT_TRUE(silent.ServerClosed());
  ASSERT_TRUE(WaitFor([&] { return server.Record(0)->Ends() == 1; }));
  EXPECT_TRUE(log_.Contains("SSL accept error: "));
  EXPECT_TRUE(log_.Contains("SSL server handshake failed."));
}

TEST_F(TlsSocketTest, GarbageInsteadOfAHandshakeEndsOnlyThatConnection) {
  RecordingServer server(Settings(), {.echo = true});
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient garbage;
  ASSERT_TRUE(garbage.ConnectTcp("127.0.0.1", server.port()));
  // TLS record types in a handshake lie in the low twenties, while 0x42 is 66, so these bytes
  // cannot be taken for the start of a ClientHello.
  ASSERT_TRUE(garbage.SendRaw(Bytes(300, 0x42)));
  EXPECT_TRUE(garbage.ServerClosed());
  // Nothing has waited for the accept yet, so Record(0) can still be null when the first polls
  // run; it is tested before Ends() is called on it.
  ASSERT_TRUE(WaitFor([&] { return server.Record(0) && server.Record(0)->Ends() == 1; }));

  TlsTestClient good;
  ASSERT_TRUE(good.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(good.Send(ToBytes("ok")));
  EXPECT_EQ(good.ReadExactly(2), ToBytes("ok"));
}

TEST_F(TlsSocketTest, CleanCloseByThePeerIsReportedOnce) {
  RecordingServer server(Settings(), {.echo = true});
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.Send(ToBytes("hello")));
  ASSERT_EQ(client.ReadExactly(5), ToBytes("hello"));
  client.CloseTls();

  // Waits for at least one report, not exactly one, so that a duplicate does not stall the wait.
  // The exact count is checked after the read thread has been joined.
  ASSERT_TRUE(WaitFor([&] { return server.Record(0)->Ends() >= 1; }));
  // 6 is OpenSSL's SSL_ERROR_ZERO_RETURN, the result of a read after the peer has sent its
  // close_notify. A connection cut off without one gives a different code.
  EXPECT_TRUE(log_.Contains("SSL read error = 6"));
  EXPECT_TRUE(log_.Contains("SSL connection closed?"));
  server.Sockets()[0]->Close();  // joins the read thread: no report can follow
  EXPECT_EQ(server.Record(0)->Ends(), 1);
  EXPECT_EQ(server.Record(0)->Data(), "hello");
}

TEST_F(TlsSocketTest, CallbackThatDoesNotRearmEndsTheThreadWithoutAReport) {
  // Without re-arming, the callback stores "x" and returns, leaving the read thread no buffer for
  // its next read. That ends the thread by a different route from a closed stream, so the callback
  // gets no null data.
  RecordingServer server(Settings(), {.rearm = false});
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.Send(ToBytes("x")));
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Socket not properly initialized."); }));
  EXPECT_TRUE(log_.Contains("No callback configured or no read buffer provided."));
  // Closing first makes sure the read thread is over, so the zero below cannot be overtaken by a
  // late report.
  server.Sockets()[0]->Close();
  EXPECT_EQ(server.Record(0)->Ends(), 0);
}

TEST_F(TlsSocketTest, WritesOfZeroBytesAndWritesAfterCloseAreDistinguished) {
  RecordingServer server(Settings());
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  // The client's Connect can return before the server has finished its side of the handshake, as
  // TLS 1.3 allows. Both conditions are needed: the socket must be stored and its handshake
  // complete before the test writes to it.
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() == 1 && server.Sockets()[0]->IsActive(); }));
  auto socket = server.Sockets()[0];
  // Zero means that nothing had to be sent, while -1 below means the socket is closed. Callers
  // that compare the result with the length rely on this difference.
  EXPECT_EQ(socket->WriteData("", 0), 0);
  socket->Close();
  EXPECT_EQ(socket->WriteData("x", 1), -1);
  EXPECT_TRUE(log_.Contains("Socket not active."));
  EXPECT_TRUE(client.ServerClosed());
}

// Several threads write whole messages while the read thread waits for data:
// every message arrives whole and none is interleaved with another.
TEST_F(TlsSocketTest, ConcurrentWritersWhileTheReaderWaits) {
  RecordingServer server(Settings());
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() == 1 && server.Sockets()[0]->IsActive(); }));
  auto socket = server.Sockets()[0];

  // Four writers with 40 messages of 20000 bytes send 160 messages, 3.2 million bytes in all. A
  // TLS record carries at most 16384 bytes of plaintext, so each message needs at least two, and
  // another writer could slip in between them if writes were not serialised.
  constexpr int kWriters = 4;
  constexpr int kMessages = 40;
  constexpr std::size_t kMessageSize = 20000;  // more than one TLS record
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop variable changes, and then goes
    // away, while the thread runs. Writer 2 fills its messages with 'C'.
    writers.emplace_back([&, w] {
      const std::string message(kMessageSize, static_cast<char>('A' + w));
      for (int i = 0; i < kMessages; ++i) {
        if (socket->WriteData(message.data(), static_cast<unsigned>(message.size())) !=
            static_cast<int>(message.size())) {
          ++failures;
        }
      }
    });
  }
  std::array<int, kWriters> counts{};
  for (int i = 0; i < kWriters * kMessages; ++i) {
    // The stream has no message boundaries, so the test cuts it into blocks of the message size.
    // If two messages were mixed, some block would hold more than one letter.
    auto message = client.ReadExactly(kMessageSize);
    ASSERT_TRUE(message) << "message " << i;
    const std::uint8_t letter = (*message)[0];
    ASSERT_TRUE(std::all_of(message->begin(), message->end(), [&](std::uint8_t b) { return b == letter; }))
        << "message " << i << " is interleaved";
    ++counts[letter - 'A'];
  }
  // Joined only after everything has been read: the data may not fit in the socket buffers, and
  // writers waiting for space would never finish if nobody drained them.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  for (int count : counts) EXPECT_EQ(count, kMessages);

  // The reader was never blocked by the writers.
  ASSERT_TRUE(client.Send(ToBytes("done")));
  EXPECT_TRUE(WaitFor([&] { return server.Record(0)->Data() == "done"; }));
}

// Writers keep writing while another thread closes the socket: no write that
// begins after Close has returned goes out, and every writer ends.
TEST_F(TlsSocketTest, CloseWhileWritersRunEndsEveryLaterWrite) {
  RecordingServer server(Settings());
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() == 1 && server.Sockets()[0]->IsActive(); }));
  auto socket = server.Sockets()[0];

  std::atomic<int> written{0};
  std::atomic<bool> closed{false};
  std::atomic<int> writtenAfterClose{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      const std::string message(1000, 'w');
      for (;;) {
        // Sampled before the write. The flag is set only after Close has returned, so a true value
        // proves that this write began later; a write already under way during Close is not
        // counted as late.
        const bool late = closed;
        if (socket->WriteData(message.data(), static_cast<unsigned>(message.size())) !=
            static_cast<int>(message.size())) {
          return;
        }
        ++written;
        if (late) ++writtenAfterClose;
      }
    });
  }
  // The result is kept and checked after the joins. Leaving the test here with an assertion would
  // destroy running threads, which terminates the process. The client never reads, so writers may
  // also be waiting for buffer space when Close comes.
  const bool wrote = WaitFor([&] { return written >= 30; });
  socket->Close();
  closed = true;
  // Each writer leaves its loop only when a write fails, so these joins would hang if writes kept
  // succeeding after the close.
  for (auto& writer : writers) writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(writtenAfterClose, 0);
  EXPECT_EQ(socket->descriptor(), -1);
}

TEST_F(TlsSocketTest, CloseFromAnotherThreadWakesAReaderWaitingOnASilentPeer) {
  RecordingServer server(Settings());
  ASSERT_TRUE(server.Listen(0));
  TlsTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() == 1 && server.Sockets()[0]->IsActive(); }));
  auto socket = server.Sockets()[0];
  socket->Close();  // returns only after the read thread has ended
  EXPECT_FALSE(socket->IsActive());
  EXPECT_EQ(socket->descriptor(), -1);
  // The woken reader reports the end once, and the server's callback then calls Close itself on
  // the read thread while this thread is still inside its own Close. The two calls must not wait
  // for each other.
  EXPECT_EQ(server.Record(0)->Ends(), 1);
  EXPECT_TRUE(client.ServerClosed());
}

// ----------------------------------------------------------- QNSSLClient

class TlsClientTest : public qn_test::TlsFixture {
 protected:
  // Shared by the client's read thread and the test thread; the mutex guards the text and the
  // count. The buffer is written by the socket while a read is armed, so it must outlive the
  // client.
  struct Received {
    std::mutex mutex;
    std::string data;
    int ends = 0;
    std::array<char, 1024> buffer{};
  };

  // Installs the callback and the first buffer before the caller connects, so the read thread
  // finds both when it starts. Unlike the recording server, the callback does not close the socket
  // at the end of the stream. It re-arms while holding the mutex, so AsyncReadTo must not run the
  // callback directly.
  std::unique_ptr<QNSSLClient> MakeClient(const QNTransportSettings& settings) {
    auto client = std::make_unique<QNSSLClient>(settings);
    client->OnDataRead([this](QNSSLSocket* s, void* data, unsigned len) {
      std::lock_guard lock(received_.mutex);
      if (data == nullptr) {
        ++received_.ends;
        return;
      }
      received_.data.append(static_cast<char*>(data), len);
      s->AsyncReadTo(received_.buffer.data(), received_.buffer.size());
    });
    client->AsyncReadTo(received_.buffer.data(), received_.buffer.size());
    return client;
  }
  std::string Data() {
    std::lock_guard lock(received_.mutex);
    return received_.data;
  }
  int Ends() {
    std::lock_guard lock(received_.mutex);
    return received_.ends;
  }

  Received received_;
};

TEST_F(TlsClientTest, VerifiesThePeerAgainstTheConfiguredCa) {
  RecordingServer server(Settings(), {.echo = true});
  ASSERT_TRUE(server.Listen(0));
  QNTransportSettings settings = Settings();
  settings.ca_file = certs_.ca.string();
  auto client = MakeClient(settings);
  ASSERT_TRUE(client->Connect("127.0.0.1", server.port()));
  ASSERT_EQ(client->WriteData("echo", 4), 4);
  EXPECT_TRUE(WaitFor([&] { return Data() == "echo"; }));
  client->Disconnect();
  // Read without waiting: this relies on Disconnect returning only after the last callback has
  // run.
  EXPECT_EQ(Ends(), 1);
}

TEST_F(TlsClientTest, RefusesAPeerOfAnotherCa) {
  RecordingServer server(Settings());
  ASSERT_TRUE(server.Listen(0));
  qn_test::TempDir otherDir;
  // The second CA has the same subject name as the first but a new key, so the server's chain can
  // only be refused because its signature does not match, not because the issuer's name is
  // unknown.
  const auto other = qn_test::MakeTestCertificates(otherDir.path());
  QNTransportSettings settings = Settings();
  settings.ca_file = other.ca.string();
  auto client = MakeClient(settings);
  EXPECT_FALSE(client->Connect("127.0.0.1", server.port()));
  EXPECT_TRUE(log_.Contains("Couldn't init ssl."));
  EXPECT_FALSE(client->IsActive());
  EXPECT_EQ(client->descriptor(), -1);
}

TEST_F(TlsClientTest, WarnsOnceWhenPeersGoUnverified) {
  // The warning is once a process, and an earlier test in this process may
  // have given it: the count starts in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program afresh for this statement, so the warning has not
  // been given yet. Two connections are made without a CA file, and the child exits with 0 only if
  // both succeeded and one line was logged. _Exit skips the destructors, so the child ends at once
  // with that code.
  EXPECT_EXIT(
      {
        RecordingServer server(Settings());
        bool connected = server.Listen(0);
        for (int i = 0; i < 2 && connected; ++i)
          connected = MakeClient(Settings())->Connect("127.0.0.1", server.port());
        std::_Exit(connected && CountLines(log_, "not verified") == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TlsClientTest, SilentPeerEndsTheReadThreadButNotTheSocket) {
  RecordingServer server(Settings());
  ASSERT_TRUE(server.Listen(0));
  QNTransportSettings settings = Settings();
  // Only the client gets the short limit; the server keeps its 10 seconds, so its side is still
  // reading when the late message arrives.
  settings.io_timeout = 200ms;
  auto client = MakeClient(settings);
  ASSERT_TRUE(client->Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(WaitFor([&] { return Ends() == 1; }));
  // The end report here means that reading has stopped, not that the connection is gone. The
  // callback leaves the socket open, so it can still send.
  EXPECT_TRUE(client->IsActive());
  EXPECT_EQ(client->WriteData("late", 4), 4);
  EXPECT_TRUE(WaitFor([&] { return server.Record(0)->Data() == "late"; }));
}

TEST_F(TlsClientTest, ConnectFailuresLeaveNothingOpen) {
  // Listening once and letting the server go yields a port that was free a moment ago, so the
  // connection attempt is refused instead of reaching another service.
  int freePort = 0;
  {
    RecordingServer probe(Settings());
    ASSERT_TRUE(probe.Listen(0));
    freePort = probe.port();
  }
  auto client = MakeClient(Settings());
  EXPECT_FALSE(client->Connect("127.0.0.1", freePort));
  EXPECT_TRUE(log_.Contains("Couldn't connect socket"));
  // An empty label: the resolver refuses the name itself and asks no server.
  auto unresolved = MakeClient(Settings());
  EXPECT_FALSE(unresolved->Connect("no-such-host..invalid", 1));
  EXPECT_TRUE(log_.Contains("Couldn't resolve host"));
  client.reset();
  // No connection was made, so there is no stream whose end could be reported, not even when the
  // client is destroyed.
  EXPECT_EQ(Ends(), 0);
}

}  // namespace
