// The relay server connection over real TLS on loopback against the relay
// stand-in: the grant and its refreshes, every way the allocate request can
// be answered (refusals, a close, silence, a failed connect), exactly one
// answer each time, records holding several messages, announcements before
// and after the server accepts clients, and a relay that refuses the
// relayed client's connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "fakes/relay/relay_server_fake.h"
#include "fakes/relay/silent_hosts.h"
#include "net/qn_relay_server_connection_handler.h"
#include "support/wait_for.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using qn_fake::RelayServerFake;
using qn_test::WaitFor;
using Mode = RelayServerFake::Mode;

class RecordingObserver : public QNRelayServerConnectionObserver {
 public:
  void relay_port_received(int port) override {
    QNMutexLock lock(mutex_);
    ports_.push_back(port);
  }
  void relay_port_failed() override { ++port_failed; }
  void relay_server_connection_dropped() override { ++dropped; }
  void relay_server_connection_failed() override { ++connect_failed; }

  // Returns a copy, so the caller can go on using the list after the lock is released.
  std::vector<int> ports() const {
    QNMutexLock lock(mutex_);
    return ports_;
  }
  // Adds up every kind of report: a grant followed by a lost connection is 1 + 0 + 1 + 0 = 2.
  // ports() takes the lock itself, so this must not be called with the mutex held.
  int answers() const { return static_cast<int>(ports().size()) + port_failed + dropped + connect_failed; }

  std::atomic<int> port_failed{0};
  std::atomic<int> dropped{0};
  std::atomic<int> connect_failed{0};

 private:
  // Mutable because the const ports() has to lock it.
  mutable QNMutex mutex_;
  std::vector<int> ports_ GUARDED_BY(mutex_);
};

class RelayServerConnectionTest : public qn_test::TlsFixture {
 protected:
  // Short, so that several refreshes happen within a moment.
  static constexpr auto kRefreshInterval = 50ms;

  // The handler goes first, while its relay and observer still exist; the other way round, the
  // loss of the relay would be reported as a drop. Several tests have already stopped the handler
  // by then, so a second stop() must do no harm.
  void TearDown() override {
    if (handler_) handler_->stop();
    handler_.reset();
    relay_.reset();
  }

  void StartRelay(Mode mode) {
    RelayServerFake::Options options;
    options.tls = Settings();
    options.host = "127.0.0.2";
    options.mode = mode;
    relay_ = std::make_unique<RelayServerFake>(options);
    // A fatal failure here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(relay_->Start());
  }

  // Read once, when StartHandler builds the handler, so a test must change port_wait_ or
  // io_timeout_ before that call.
  QNRelayServerConnectionSettings HandlerSettings() const {
    QNRelayServerConnectionSettings settings;
    settings.connection.transport = Settings();
    settings.connection.transport.ca_file = certs_.ca.string();
    settings.refresh_interval = kRefreshInterval;
    settings.port_wait = port_wait_;
    if (io_timeout_.count() > 0) settings.connection.transport.io_timeout = io_timeout_;
    return settings;
  }

  void StartHandler(int port, bool acceptsClients = false) {
    handler_ = std::make_unique<QNRelayServerConnectionHandler>("127.0.0.2", port, HandlerSettings());
    // Observer and client switch are set before start(), since a report or an announcement may
    // arrive as soon as the handler runs.
    handler_->set_observer(&observer_);
    handler_->set_accepts_clients(acceptsClients);
    ASSERT_TRUE(handler_->start());
  }

  // Starts the relay and the connection and waits for the grant.
  void Granted(Mode mode, bool acceptsClients) {
    StartRelay(mode);
    StartHandler(relay_->port(), acceptsClients);
    // Any reported port ends the wait, even an invalid one, which the test of the -1 grant relies
    // on.
    ASSERT_TRUE(WaitFor([&] { return !observer_.ports().empty(); }));
  }

  static std::string Token(char fill) { return std::string(8, fill); }

  std::chrono::milliseconds port_wait_ = 10s;
  std::chrono::milliseconds io_timeout_{0};  // 0: the fixture's
  RecordingObserver observer_;
  std::unique_ptr<RelayServerFake> relay_;
  // Declared after the observer and so destroyed before it, as the handler holds a plain pointer
  // to it.
  std::unique_ptr<QNRelayServerConnectionHandler> handler_;
};

TEST_F(RelayServerConnectionTest, GrantedPortIsReportedOnceAndRefreshedAtTheInterval) {
  Granted(Mode::kGrant, false);
  EXPECT_EQ(observer_.ports(), std::vector<int>{relay_->relay_port()});
  EXPECT_EQ(handler_->relay_port(), relay_->relay_port());
  EXPECT_EQ(relay_->requested_time_to_live(), 30);
  // Four refreshes give at least three gaps to measure.
  ASSERT_TRUE(WaitFor([&] { return relay_->refreshes().size() >= 4; }));
  // A copy, so the loop runs over a fixed list while refreshes keep arriving.
  const auto refreshes = relay_->refreshes();
  for (std::size_t i = 1; i < refreshes.size(); ++i) {
    // Never faster than the interval (a little slack for the delivery).
    EXPECT_GE(refreshes[i] - refreshes[i - 1], kRefreshInterval / 2) << "refresh " << i;
  }
  handler_->stop();
  EXPECT_TRUE(WaitFor([&] { return !relay_->control_connection_open(); }));
  EXPECT_EQ(observer_.answers(), 1) << "a stop is not a dropped connection";
  EXPECT_TRUE(log_.Contains("RelayServerConnectionHandler - refresh loop terminating"));
}

// An answer that brings no port. Of the two counts one is 1 and the other 0: a refusal spoken by
// the relay counts as a failed port, while a close or a silence counts as a dropped connection.
struct AnswerCase {
  const char* name;
  Mode mode;
  int port_failed;
  int dropped;
  const char* log_text;
  bool stays_open;  // the relay keeps the connection until the stop
};

class RelayServerAnswerTest : public RelayServerConnectionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RelayServerAnswerTest, AllocateRequestGetsExactlyOneAnswerWithoutPort) {
  // Set before the handler is built; the silent relay is given up after this time instead of the
  // 10 s default.
  port_wait_ = 200ms;
  StartRelay(GetParam().mode);
  StartHandler(relay_->port());
  ASSERT_TRUE(WaitFor([&] { return observer_.answers() == 1; }));
  EXPECT_EQ(observer_.port_failed, GetParam().port_failed);
  EXPECT_EQ(observer_.dropped, GetParam().dropped);
  EXPECT_TRUE(observer_.ports().empty());
  EXPECT_EQ(handler_->relay_port(), kQNInvalidPort);
  EXPECT_TRUE(log_.Contains(GetParam().log_text));
  // Waited for, because the relay notices a close a little after the observer was told. After a
  // refusal the connection is still open, and only the stop ends it.
  EXPECT_TRUE(WaitFor([&] { return relay_->control_connection_open() == GetParam().stays_open; }));
  handler_->stop();
  EXPECT_EQ(observer_.answers(), 1);
  // Without a grant there is nothing to refresh, even where the connection stayed open.
  EXPECT_TRUE(relay_->refreshes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RelayServerAnswerTest,
    ::testing::Values(
        AnswerCase{"no_ports", Mode::kNoPortsAvailable, 1, 0, "No relay ports available", true},
        AnswerCase{"mismatch", Mode::kAllocationMismatch, 1, 0, "Relay port allocation mismatch", true},
        AnswerCase{"closed_before_grant", Mode::kCloseBeforeGrant, 0, 1, "(Relay Server): connection dropped", false},
        AnswerCase{"silent", Mode::kSilent, 0, 1, "no answer to the allocate request within 200 ms", false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(RelayServerConnectionTest, RelayThatCannotBeReachedIsAConnectionFailure) {
  StartRelay(Mode::kGrant);
  // Read while the relay still exists; the reset then leaves a port where nobody listens.
  const int port = relay_->port();
  relay_.reset();
  // start() itself succeeds, as StartHandler asserts: the failed connect is reported later through
  // the observer.
  StartHandler(port);
  ASSERT_TRUE(WaitFor([&] { return observer_.answers() == 1; }));
  EXPECT_EQ(observer_.connect_failed, 1);
  EXPECT_EQ(handler_->relay_port(), kQNInvalidPort);
}

TEST_F(RelayServerConnectionTest, StopEndsAConnectionHeldInTheHandshakeOfARelayThatNeverAnswers) {
  qn_fake::SilentHosts relay({"127.0.0.2"});
  ASSERT_NE(relay.port(), 0);
  // Longer than the test waits: only the stop can end the handshake in time.
  io_timeout_ = 30s;
  StartHandler(relay.port());
  ASSERT_TRUE(WaitFor([&] { return relay.HostsReached() == 1; }));
  // Run on a second thread so that a stop that hangs is seen after 5 s instead of holding the test
  // for the whole 30 s.
  auto stopping = std::async(std::launch::async, [&] { handler_->stop(); });
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready) << "the stop waited for the handshake";
  EXPECT_EQ(observer_.answers(), 0) << "a stop is no failure to report";
}

TEST_F(RelayServerConnectionTest, RelayThatGoesAwayAfterTheGrantIsReportedDroppedOnce) {
  Granted(Mode::kGrant, false);
  relay_->Stop();
  ASSERT_TRUE(WaitFor([&] { return observer_.dropped == 1; }));
  handler_->stop();
  EXPECT_EQ(observer_.dropped, 1);
  // One report for the granted port and one for the drop.
  EXPECT_EQ(observer_.answers(), 2);
}

TEST_F(RelayServerConnectionTest, GrantOfPortMinusOneIsPassedOnForTheOwnerToRefuse) {
  Granted(Mode::kGrantInvalid, false);
  // The handler does not judge the number: -1 arrives as a granted port and not as a failed one.
  EXPECT_EQ(observer_.ports(), std::vector<int>{kQNInvalidPort});
  EXPECT_EQ(observer_.answers(), 1);
}

TEST_F(RelayServerConnectionTest, LaterGrantIsIgnored) {
  Granted(Mode::kGrantTwice, false);
  // The log line shows that the second grant has been handled; comparing earlier could pass before
  // it arrived.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("ignoring a further grant of port"); }));
  EXPECT_EQ(observer_.ports(), std::vector<int>{relay_->relay_port()});
  EXPECT_EQ(handler_->relay_port(), relay_->relay_port());
}

TEST_F(RelayServerConnectionTest, GrantAndAnnouncementInOneRecordAreBothHandled) {
  // Clients are accepted from the start, because the announcement comes in the same record as the
  // grant and leaves no time to switch it on.
  Granted(Mode::kGrantWithAnnouncement, true);
  ASSERT_TRUE(WaitFor([&] { return relay_->identifications().size() == 1; }));
  EXPECT_EQ(relay_->identifications(), relay_->announcements());
}

TEST_F(RelayServerConnectionTest, TwoAnnouncementsInOneRecordOpenTwoIdentifiedConnections) {
  Granted(Mode::kGrant, true);
  ASSERT_TRUE(relay_->Announce({Token('a'), Token('b')}));
  ASSERT_TRUE(WaitFor([&] { return relay_->identifications().size() == 2; }));
  // The identifications are expected in the order of the announcements.
  EXPECT_EQ(relay_->identifications(), (std::vector<std::string>{Token('a'), Token('b')}));
  EXPECT_EQ(handler_->client_count(), 2u);
  handler_->stop();
  EXPECT_EQ(handler_->client_count(), 0u) << "the stop closes the relayed clients";
}

TEST_F(RelayServerConnectionTest, AnnouncementBeforeAcceptingClientsIsDropped) {
  Granted(Mode::kGrant, false);
  ASSERT_TRUE(relay_->Announce({Token('a')}));
  // Waits until the first announcement has been handled. If clients were accepted sooner, it might
  // still be taken up.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("QNRelayServerConnectionHandler - received connection attempt"); }));
  handler_->set_accepts_clients(true);
  ASSERT_TRUE(relay_->Announce({Token('b')}));
  // The second token also marks the end: once it has arrived alone, the first was dropped and not
  // merely late.
  ASSERT_TRUE(WaitFor([&] { return relay_->identifications().size() == 1; }));
  EXPECT_EQ(relay_->identifications(), std::vector<std::string>{Token('b')});
}

TEST_F(RelayServerConnectionTest, RefusedClientConnectionStaysListedUntilTheStop) {
  Granted(Mode::kRefuseIdentification, true);
  ASSERT_TRUE(relay_->Announce({Token('a')}));
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("started connection handler for new client"); }));
  EXPECT_TRUE(relay_->identifications().empty());
  // The relay's refusal does not take the client off the list, so the count stays 1 until the stop
  // clears it.
  EXPECT_EQ(handler_->client_count(), 1u);
  handler_->stop();
  EXPECT_EQ(handler_->client_count(), 0u);
  // The one answer is the grant; a relayed client that fails is not reported to the observer.
  EXPECT_EQ(observer_.answers(), 1);
}

}  // namespace
