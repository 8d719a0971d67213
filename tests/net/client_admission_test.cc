// The ledger that decides which client connection may come in: a table of
// situations (who holds which places, signed or not, and who knocks), with
// the newcomer's fate, the connection that must make room for it and the
// line that says so; then the ledger's own bookkeeping (places given back,
// an eviction chosen before its connection existed) and the early drop.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/qn_client_admission.h"
#include "support/log_capture.h"

namespace {

using Caps = QNClientAdmission::Caps;
using Ticket = std::shared_ptr<QNClientAdmission::Ticket>;

constexpr const char* kRelay = "relay";

// A source: an address for an accepted peer, kRelay for a client of the
// relay server at 127.0.0.9.
Ticket AdmitFrom(QNClientAdmission& ledger, const std::string& source, const Caps& caps) {
  if (source == kRelay) {
    return ledger.AdmitRelayed("127.0.0.9", caps);
  }
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, source.c_str(), &address), 1);
  return ledger.AdmitAccepted(address, caps);
}

struct Held {
  std::string source;
  bool is_signed = false;
};

struct AdmissionCase {
  const char* name;
  Caps caps;  // total, per address, unsigned, drop start
  std::vector<Held> held;
  std::string newcomer;
  bool admitted;
  std::optional<std::size_t> evicted;  // index into held
  const char* line;                    // the WARN line's text, when one is due
};

class AdmissionTable : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionTable, DecidesTheNewcomerAndWhoMakesRoom) {
  const AdmissionCase& c = GetParam();
  qn_test::LogCapture log;
  QNClientAdmission ledger(7);
  std::vector<Ticket> held;
  std::vector<std::size_t> evicted;
  // Generous caps while the places are taken: the case's own apply to the
  // newcomer only.
  const Caps open{1000, 1000, 1000, 1000};
  for (std::size_t i = 0; i < c.held.size(); ++i) {
    held.push_back(AdmitFrom(ledger, c.held[i].source, open));
    ASSERT_TRUE(held.back());
    held.back()->SetEviction([&evicted, i] { evicted.push_back(i); });
    if (c.held[i].is_signed) held.back()->MarkSigned();
  }
  const Ticket newcomer = AdmitFrom(ledger, c.newcomer, c.caps);
  EXPECT_EQ(newcomer != nullptr, c.admitted);
  if (c.evicted) {
    EXPECT_EQ(evicted, std::vector<std::size_t>{*c.evicted});
  } else {
    EXPECT_TRUE(evicted.empty());
  }
  if (c.line) {
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  } else {
    EXPECT_EQ(log.Text(), "");
  }
  // An evicted connection no longer counts, the newcomer does.
  const std::size_t open_now = held.size() + (newcomer ? 1 : 0) - evicted.size();
  EXPECT_EQ(ledger.open(), open_now);
}

const std::vector<Held> kTwoSourcesAtFour = {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.2"}, {"127.0.0.2"}};

INSTANTIATE_TEST_SUITE_P(
    Situations, AdmissionTable,
    ::testing::Values(
        AdmissionCase{"BelowTheDropStartAnyoneComesIn",
                      {10, 5, 6, 6},
                      {{"127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.2"}},
                      "127.0.0.2",
                      true,
                      std::nullopt,
                      nullptr},
        AdmissionCase{"AnAddressAtItsCapIsTurnedAway",
                      {10, 3, 6, 6},
                      {{"127.0.0.2"}, {"127.0.0.2", true}, {"127.0.0.2"}},
                      "127.0.0.2",
                      false,
                      std::nullopt,
                      "Refusing a connection from 127.0.0.2: 3 connections from that address are open (limit 3)."},
        AdmissionCase{"AFullTotalIsNeverMadeRoomIn",
                      {4, 4, 3, 3},
                      {{"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.3"}, {"127.0.0.3"}},
                      "127.0.0.4",
                      false,
                      std::nullopt,
                      "Refusing a connection from 127.0.0.4: 4 client connections are open (limit 4)."},
        AdmissionCase{"AtTheUnsignedCapAFreshPeerReplacesTheHeaviestSourcesOldest",
                      {10, 5, 4, 4},
                      kTwoSourcesAtFour,
                      "127.0.0.4",
                      true,
                      0,
                      "Closing the oldest unsigned connection of 127.0.0.2 (it holds 3 of the 4 unsigned, limit 4) to "
                      "admit a connection from 127.0.0.4."},
        AdmissionCase{"AtTheUnsignedCapTheHeaviestSourceItselfIsTurnedAway",
                      {10, 5, 4, 4},
                      kTwoSourcesAtFour,
                      "127.0.0.2",
                      false,
                      std::nullopt,
                      "Refusing a connection from 127.0.0.2: 4 unsigned connections are open (limit 4) and no other "
                      "source holds more of them."},
        // One more would make it as heavy as the heaviest: nothing gained
        // by the exchange.
        AdmissionCase{"ASourceOneBelowTheHeaviestIsTurnedAway",
                      {10, 5, 3, 3},
                      {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.2"}},
                      "127.0.0.3",
                      false,
                      std::nullopt,
                      "3 unsigned connections are open (limit 3) and no other source holds more of them."},
        AdmissionCase{"AmongEquallyHeavySourcesTheOldestConnectionGoes",
                      {10, 5, 4, 4},
                      {{"127.0.0.3"}, {"127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.3"}},
                      "127.0.0.4",
                      true,
                      0,
                      "Closing the oldest unsigned connection of 127.0.0.3"},
        AdmissionCase{"SourcesOfOneEachLeaveNoRoom",
                      {10, 5, 4, 4},
                      {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.4"}, {"127.0.0.5"}},
                      "127.0.0.6",
                      false,
                      std::nullopt,
                      "no other source holds more of them."},
        AdmissionCase{"SignedConnectionsDoNotCountAgainstTheUnsignedCap",
                      {10, 10, 3, 3},
                      {{"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.3"}, {"127.0.0.3"}},
                      "127.0.0.2",
                      true,
                      std::nullopt,
                      nullptr},
        AdmissionCase{"SignedConnectionsAreNeverMadeToGo",
                      {10, 10, 2, 2},
                      {{"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.3"}, {"127.0.0.3"}},
                      "127.0.0.4",
                      true,
                      3,
                      "Closing the oldest unsigned connection of 127.0.0.3"},
        // The peers of a relay are one source, not held to the per-address
        // cap (they are many) but to their share of the unsigned places.
        AdmissionCase{"ARelayIsNotHeldToThePerAddressCap",
                      {10, 2, 5, 5},
                      {{kRelay}, {kRelay}, {kRelay}},
                      kRelay,
                      true,
                      std::nullopt,
                      nullptr},
        AdmissionCase{"ARelayHoldingTheMostIsTurnedAway",
                      {10, 2, 3, 3},
                      {{kRelay}, {"127.0.0.2"}, {kRelay}},
                      kRelay,
                      false,
                      std::nullopt,
                      "Refusing a relayed client of 127.0.0.9: 3 unsigned connections are open (limit 3) and no other "
                      "source holds more of them."},
        AdmissionCase{"APeerAtTheRelaysAddressIsASourceOfItsOwn",
                      {10, 2, 4, 4},
                      {{kRelay}, {kRelay}, {kRelay}, {kRelay}},
                      "127.0.0.9",
                      true,
                      0,
                      "to admit a connection from 127.0.0.9."},
        // The unsigned cap is meant to stay below the total; set above it,
        // the total bounds the unsigned too.
        AdmissionCase{"AnUnsignedCapAboveTheTotalIsBoundedByIt",
                      {3, 5, 10, 10},
                      {{"127.0.0.2"}, {"127.0.0.3"}},
                      "127.0.0.4",
                      true,
                      std::nullopt,
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Admission, AConnectionThatGoesGivesItsPlaceBack) {
  QNClientAdmission ledger(1);
  const Caps caps{2, 2, 2, 2};
  Ticket first = AdmitFrom(ledger, "127.0.0.2", caps);
  Ticket second = AdmitFrom(ledger, "127.0.0.2", caps);
  ASSERT_TRUE(first && second);
  first->MarkSigned();
  EXPECT_EQ(ledger.open(), 2u);
  EXPECT_EQ(ledger.open_unsigned(), 1u);
  EXPECT_FALSE(AdmitFrom(ledger, "127.0.0.3", caps));
  first.reset();
  second.reset();
  EXPECT_EQ(ledger.open(), 0u);
  EXPECT_EQ(ledger.open_unsigned(), 0u);
  EXPECT_TRUE(AdmitFrom(ledger, "127.0.0.2", caps));
}

// The accept thread admits before the connection exists; a relay's newcomer
// may choose that place in between.
TEST(Admission, AConnectionChosenBeforeItExistedIsClosedAsSoonAsItDoes) {
  QNClientAdmission ledger(1);
  const Caps caps{10, 10, 2, 2};
  Ticket early = AdmitFrom(ledger, "127.0.0.2", caps);
  Ticket other = AdmitFrom(ledger, "127.0.0.2", caps);
  ASSERT_TRUE(early && other);
  const Ticket newcomer = AdmitFrom(ledger, "127.0.0.3", caps);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(ledger.open(), 2u);
  bool closed = false;
  early->SetEviction([&closed] { closed = true; });
  EXPECT_TRUE(closed);
  // Given back once already: going changes nothing more.
  early.reset();
  EXPECT_EQ(ledger.open(), 2u);
}

// Between the drop start and the cap: a source that holds an unsigned
// connection is turned away now and then, more often nearer the cap; a
// source that holds none never is.
TEST(Admission, EarlyDropSparesSourcesThatHoldNothingYet) {
  qn_test::LogCapture log;
  QNClientAdmission ledger(11);
  const Caps caps{100, 100, 20, 10};
  std::vector<Ticket> held;
  for (int i = 0; i < 15; ++i) held.push_back(AdmitFrom(ledger, "127.0.0.2", {100, 100, 100, 100}));
  ASSERT_EQ(ledger.open_unsigned(), 15u);
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(AdmitFrom(ledger, "127.0.0.3", caps));
    if (!AdmitFrom(ledger, "127.0.0.2", caps)) ++refused;
  }
  // 6 chances in 11 at 15 of 20, from 10 on.
  EXPECT_GT(refused, 60);
  EXPECT_LT(refused, 160);
  EXPECT_TRUE(log.Contains("15 unsigned connections are open (early drop from 10, limit 20)."));
}

}  // namespace
