// The UPnP pass against the router stand-in (tests/fakes/igd_fake.py): real
// miniupnpc over HTTP and SOAP on loopback, the gateway named by its
// description URL (never SSDP discovery), the default route from a fixture
// whose interface is "lo", so the mappings' internal client is 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "net/igd_fake_support.h"
#include "net/qn_port_mapper.h"
#include "net/qn_upnp_port_mapper.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using qn_upnp_test::IgdFake;
using qn_upnp_test::RouterEntry;

const std::string kUuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
// printf 'Quarnel-<uuid>' | openssl md5 -binary | base64, first six characters.
const std::string kDescription = "zNUMRI-Quarnel-" + kUuid;
const std::string kOtherUuidDescription = "AAAAAA-Quarnel-00000000-0000-0000-0000-000000000000";
constexpr int kListeningPort = 19500;
constexpr int kDesiredPort = 26534;

std::string Entry(const std::string& protocol, int externalPort, const std::string& client, int internalPort,
                  const std::string& description) {
  return protocol + "," + std::to_string(externalPort) + "," + client + "," + std::to_string(internalPort) + "," +
         description;
}

std::vector<int> PortsFrom(int first, int count) {
  std::vector<int> ports(count);
  std::iota(ports.begin(), ports.end(), first);
  return ports;
}

class UpnpPortMapperTest : public ::testing::Test {
 protected:
  // routeGateway: the Gateway column of the fixture's default route
  // (0100007F is 127.0.0.1 as a little-endian kernel writes it).
  void WriteRoute(const std::string& routeGateway = "0100007F") {
    qn_test::WriteFile(dir_ / "route", "Iface\tDestination\tGateway\nlo\t00000000\t" + routeGateway + "\t0003\n");
    settings_.route_file = (dir_ / "route").string();
  }

  IgdFake& StartRouter(std::vector<std::string> args = {}) {
    router_ = std::make_unique<IgdFake>(std::move(args));
    EXPECT_TRUE(router_->started()) << "the router stand-in did not start";
    settings_.gateway_description_urls = {router_->url()};
    return *router_;
  }

  std::unique_ptr<QNPortMapper> StartMapper() {
    auto mapper = std::make_unique<QNPortMapper>(kUuid, settings_);
    mapper->start();
    return mapper;
  }

  static std::shared_ptr<QNPortMapping> Mapping(QNPortMappingTransportProtocol protocol = kQNPortMappingTCP) {
    return std::make_shared<QNPortMapping>(kListeningPort, kDesiredPort, protocol);
  }

  void SetUp() override { WriteRoute(); }

  qn_test::TempDir dir_;
  QNPortMapperSettings settings_;
  std::unique_ptr<IgdFake> router_;
};

TEST_F(UpnpPortMapperTest, MapsFindsItsOwnEntryAgainAndRemovesItOnStop) {
  IgdFake& router = StartRouter();
  {
    const qn_test::LogCapture log;
    auto mapper = StartMapper();
    auto mapping = Mapping();
    EXPECT_TRUE(mapper->addPortMapping(mapping, true, false));
    EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
    EXPECT_EQ(mapping->externalPort(), kDesiredPort);
    EXPECT_EQ(mapper->externalIPAddress(), "127.0.0.2");
    EXPECT_TRUE(log.Contains("Found external IP address 127.0.0.2"));
    EXPECT_TRUE(log.Contains("QNUPNPPortMapper: mapped local TCP port 19500 to external port 26534"));
    // A refresh of the same mapper leaves a mapped mapping alone.
    EXPECT_TRUE(mapper->refresh(false));
  }
  ASSERT_EQ(router.Table().size(), 1u);
  const RouterEntry entry = router.Table()[0];
  EXPECT_EQ(entry.protocol, "TCP");
  EXPECT_EQ(entry.external_port, kDesiredPort);
  EXPECT_EQ(entry.client, "127.0.0.1");
  EXPECT_EQ(entry.internal_port, kListeningPort);
  EXPECT_EQ(entry.description, kDescription);
  EXPECT_EQ(entry.description.size(), 51u);
  const auto add = router.Actions("AddPortMapping").at(0);
  EXPECT_EQ(add.arguments.at("NewLeaseDuration"), "0");
  EXPECT_EQ(add.arguments.at("NewInternalPort"), "19500");

  // The daemon starts again (a restart, or the next start of the connection
  // manager): its entry is recognised and nothing is added.
  auto restarted = StartMapper();
  auto mapping = Mapping();
  EXPECT_TRUE(restarted->addPortMapping(mapping, true, false));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), kDesiredPort);
  EXPECT_EQ(router.AddedPorts(), std::vector<int>{kDesiredPort});

  restarted->stop();
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_TRUE(router.Table().empty());
  const auto deletions = router.Actions("DeletePortMapping");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].arguments.at("NewExternalPort"), "26534");
  EXPECT_EQ(deletions[0].arguments.at("NewProtocol"), "TCP");
  // Stopped, a refresh neither maps nor deletes.
  EXPECT_TRUE(restarted->refresh(false));
  EXPECT_TRUE(router.Table().empty());
}

// What the router's table holds before the first refresh, and what the
// refresh makes of it.
struct TableCase {
  const char* name;
  std::vector<std::string> router_args;
  int external_port;             // of the mapping afterwards
  std::vector<int> added_ports;  // external ports AddPortMapping was asked for
  std::size_t entries_after;     // entries left on the router
};

class UpnpRouterTable : public UpnpPortMapperTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(UpnpRouterTable, MapsAroundWhatTheTableHolds) {
  IgdFake& router = StartRouter(GetParam().router_args);
  auto mapper = StartMapper();
  auto mapping = Mapping();
  EXPECT_TRUE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), GetParam().external_port);
  EXPECT_EQ(router.AddedPorts(), GetParam().added_ports);
  EXPECT_EQ(router.Table().size(), GetParam().entries_after);
  EXPECT_TRUE(router.Actions("DeletePortMapping").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, UpnpRouterTable,
    ::testing::Values(
        // Another device's entry holds the desired port: the first attempt is
        // already one above it, without asking the router for the taken one.
        TableCase{"ForeignEntryOnTheDesiredPort",
                  {"--entry", Entry("TCP", 26534, "127.0.0.5", 80, "Some game console")},
                  26535,
                  {26535},
                  2},
        TableCase{"ForeignEntryWithOurDescriptionOfAnotherServer",
                  {"--entry", Entry("TCP", 26534, "127.0.0.1", 19500, kOtherUuidDescription)},
                  26535,
                  {26535},
                  2},
        // This server's entry from before a restart, on another port: kept.
        TableCase{
            "OwnEntryOnAnotherPort", {"--entry", Entry("TCP", 30000, "127.0.0.1", 19500, kDescription)}, 30000, {}, 1},
        // The NAS got a new address: the old entry is not this server's any more.
        TableCase{"OwnDescriptionForAnotherClient",
                  {"--entry", Entry("TCP", 26534, "127.0.0.9", 19500, kDescription)},
                  26535,
                  {26535},
                  2},
        // Routers that shorten descriptions: 6 characters or more still match.
        TableCase{"DescriptionCutTo32",
                  {"--entry", Entry("TCP", 30000, "127.0.0.1", 19500, kDescription.substr(0, 32))},
                  30000,
                  {},
                  1},
        TableCase{"DescriptionCutTo6",
                  {"--entry", Entry("TCP", 30000, "127.0.0.1", 19500, kDescription.substr(0, 6))},
                  30000,
                  {},
                  1},
        TableCase{"DescriptionCutTo5",
                  {"--entry", Entry("TCP", 26534, "127.0.0.1", 19500, kDescription.substr(0, 5))},
                  26535,
                  {26535},
                  2},
        TableCase{"DescriptionWithoutTheHash",
                  {"--entry", Entry("TCP", 30000, "127.0.0.1", 19500, "Quarnel-" + kUuid)},
                  30000,
                  {},
                  1},
        // Ports that are not numbers count as port 0; "tcp" is TCP.
        TableCase{"OddEntries",
                  {"--entry", "TCP,abc,127.0.0.5,xyz,odd", "--entry", Entry("tcp", 26534, "127.0.0.5", 1, "")},
                  26535,
                  {26535},
                  3}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST_F(UpnpPortMapperTest, AStaleOwnEntryIsDeletedAndTheNextEntryStillRead) {
  // Index 0: this server's entry for a port it no longer listens on; index 1:
  // another device's entry on the desired port, which moves into index 0.
  IgdFake& router = StartRouter({"--entry", Entry("TCP", 26600, "127.0.0.1", 19999, kDescription), "--entry",
                                 Entry("TCP", 26534, "127.0.0.5", 80, "Some game console")});
  auto mapper = StartMapper();
  auto mapping = Mapping();
  EXPECT_TRUE(mapper->addPortMapping(mapping, true, false));
  const auto deletions = router.Actions("DeletePortMapping");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].arguments.at("NewExternalPort"), "26600");
  EXPECT_EQ(router.AddedPorts(), std::vector<int>{26535});
  EXPECT_EQ(mapping->externalPort(), 26535);
  std::vector<std::string> indexes;
  for (const auto& read : router.Actions("GetGenericPortMappingEntry")) {
    indexes.push_back(read.arguments.at("NewPortMappingIndex"));
  }
  EXPECT_EQ(indexes, (std::vector<std::string>{"0", "0", "1"}));
}

TEST_F(UpnpPortMapperTest, RemovingAMappingDeletesItsEntryAtTheNextRefresh) {
  IgdFake& router = StartRouter();
  auto mapper = StartMapper();
  auto mapping = Mapping();
  ASSERT_TRUE(mapper->addPortMapping(mapping, true, false));
  ASSERT_EQ(router.Table().size(), 1u);
  EXPECT_TRUE(mapper->removePortMapping(mapping, true));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_TRUE(router.Table().empty());
  EXPECT_TRUE(mapper->removeMappingQueue().empty());
  EXPECT_TRUE(mapper->portMappings().empty());
}

TEST_F(UpnpPortMapperTest, EveryPortConflictingEndsUnmappedAfter1001Attempts) {
  IgdFake& router = StartRouter({"--conflict-all"});
  auto mapper = StartMapper();
  auto mapping = Mapping();
  EXPECT_FALSE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_EQ(mapping->externalPort(), 0);
  EXPECT_EQ(router.AddedPorts(), PortsFrom(kDesiredPort, 1001));
}

TEST_F(UpnpPortMapperTest, TakenPortsAreSkippedButTheWalkStopsAThousandAbove) {
  // Other devices hold every port from the desired one to 999 above it: the
  // one attempt left is 1000 above, and its conflict ends the walk.
  std::vector<std::string> args = {"--conflict-all"};
  for (int port = kDesiredPort; port < kDesiredPort + 1000; ++port) {
    args.insert(args.end(), {"--entry", Entry("TCP", port, "127.0.0.5", port, "x")});
  }
  IgdFake& router = StartRouter(args);
  auto mapper = StartMapper();
  auto mapping = Mapping();
  EXPECT_FALSE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(router.AddedPorts(), std::vector<int>{kDesiredPort + 1000});
}

// A router that answers a conflict for the first port: the walk moves on to
// the next one. 729 (a socket on the router holds the port) is a conflict
// like 718.
class UpnpConflict : public UpnpPortMapperTest, public ::testing::WithParamInterface<int> {};

TEST_P(UpnpConflict, MovesToTheNextPort) {
  IgdFake& router = StartRouter({"--add-error", std::to_string(GetParam()) + ":1"});
  auto mapper = StartMapper();
  auto mapping = Mapping();
  EXPECT_TRUE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), kDesiredPort + 1);
  EXPECT_EQ(router.AddedPorts(), (std::vector<int>{kDesiredPort, kDesiredPort + 1}));
}

INSTANTIATE_TEST_SUITE_P(Codes, UpnpConflict, ::testing::Values(718, 729),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// The router loses this server's entry (a router restart, a lease that ran
// out, someone deleting it): the next refresh adds it again, unless the
// table was not read to its end.
struct LostEntryCase {
  const char* name;
  int foreign_entries;  // other devices' entries before this server's
  int max_table_reads;
  bool added_again;
};

class UpnpLostEntry : public UpnpPortMapperTest, public ::testing::WithParamInterface<LostEntryCase> {};

TEST_P(UpnpLostEntry, IsAddedAgainAtTheNextRefresh) {
  std::vector<std::string> args;
  for (int n = 0; n < GetParam().foreign_entries; ++n) {
    args.insert(args.end(), {"--entry", Entry("TCP", 20000 + n, "127.0.0.5", 80, "x")});
  }
  settings_.max_table_reads = GetParam().max_table_reads;
  IgdFake& router = StartRouter(args);
  auto mapper = StartMapper();
  auto mapping = Mapping();
  (void)mapper->addPortMapping(mapping, true, false);
  ASSERT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  ASSERT_EQ(router.Table().size(), std::size_t(GetParam().foreign_entries) + 1);

  const auto deleted = qn_test::RunProgram({"/usr/bin/upnpc", "-u", router.url(), "-d", "26534", "TCP"}, dir_.path());
  ASSERT_EQ(deleted.status, 0) << deleted.output;
  ASSERT_EQ(router.Table().size(), std::size_t(GetParam().foreign_entries));

  const qn_test::LogCapture log;
  (void)mapper->refresh(false);
  const bool lost = log.Contains("QNUPNPPortMapper: the router no longer has port mapping");
  if (GetParam().added_again) {
    EXPECT_TRUE(lost) << log.Text();
    EXPECT_EQ(router.AddedPorts(), (std::vector<int>{kDesiredPort, kDesiredPort}));
    ASSERT_EQ(router.Table().size(), std::size_t(GetParam().foreign_entries) + 1);
    EXPECT_EQ(router.Table().back().description, kDescription);
  } else {
    EXPECT_FALSE(lost) << log.Text();
    EXPECT_EQ(router.AddedPorts(), std::vector<int>{kDesiredPort});
  }
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), kDesiredPort);

  // Present again (or never looked for), it is left alone.
  EXPECT_TRUE(mapper->refresh(false));
  EXPECT_EQ(router.AddedPorts().size(), GetParam().added_again ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Tables, UpnpLostEntry,
                         ::testing::Values(LostEntryCase{"OnlyEntry", 0, 1024, true},
                                           LostEntryCase{"AfterOthers", 3, 1024, true},
                                           // The read stops before the end: its absence proves nothing.
                                           LostEntryCase{"BeyondTheReadBound", 12, 10, false}),
                         [](const ::testing::TestParamInfo<LostEntryCase>& info) {
                           return std::string(info.param.name);
                         });

struct AddErrorCase {
  const char* name;
  int code;
  const char* line;
};

class UpnpAddError : public UpnpPortMapperTest, public ::testing::WithParamInterface<AddErrorCase> {};

TEST_P(UpnpAddError, EndsTheAttemptsWithOneErrorLine) {
  IgdFake& router = StartRouter({"--add-error", std::to_string(GetParam().code) + ":1"});
  auto mapper = StartMapper();
  auto mapping = Mapping();
  const qn_test::LogCapture log;
  EXPECT_FALSE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_EQ(router.AddedPorts(), std::vector<int>{kDesiredPort});
  std::vector<std::string> errors;
  for (const auto& line : log.Lines()) {
    if (line.starts_with("ERROR:")) errors.push_back(line.substr(line.rfind("] ") + 2));
  }
  EXPECT_EQ(errors, std::vector<std::string>{GetParam().line});

  // Nothing is retried until the next refresh, which maps.
  EXPECT_TRUE(mapper->refresh(false));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), kDesiredPort);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, UpnpAddError,
    ::testing::Values(AddErrorCase{"OnlyPermanentLeases", 725, "Error 725: OnlyPermanentLeasesSupported"},
                      AddErrorCase{"SamePortValues", 724, "Error 724: SamePortValuesRequired"},
                      AddErrorCase{"WildcardOnly", 727, "Error 727: ExternalPortOnlySupportsWildcard"},
                      // What miniupnpd answers while its WAN address is private.
                      AddErrorCase{"ActionFailed", 501, "Error 501: "}),
    [](const ::testing::TestParamInfo<AddErrorCase>& info) { return std::string(info.param.name); });

TEST_F(UpnpPortMapperTest, BothProtocolsEndOnOnePortAndAreDeletedUnderTheirOwnNames) {
  // TCP conflicts on the desired port: the UDP entry made there goes, and
  // both are made one port above.
  IgdFake& router = StartRouter({"--conflict", "TCP:26534"});
  auto mapper = StartMapper();
  auto mapping = Mapping(kQNPortMappingBoth);
  EXPECT_TRUE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
  EXPECT_EQ(mapping->externalPort(), 26535);
  std::vector<std::string> adds;
  for (const auto& add : router.Actions("AddPortMapping")) {
    adds.push_back(add.arguments.at("NewProtocol") + " " + add.arguments.at("NewExternalPort"));
  }
  EXPECT_EQ(adds, (std::vector<std::string>{"UDP 26534", "TCP 26534", "UDP 26535", "TCP 26535"}));
  std::vector<std::string> table;
  for (const auto& entry : router.Table()) table.push_back(entry.protocol + " " + std::to_string(entry.external_port));
  EXPECT_EQ(table, (std::vector<std::string>{"UDP 26535", "TCP 26535"}));

  mapper->stop();
  EXPECT_TRUE(router.Table().empty());
  std::vector<std::string> deletions;
  for (const auto& deletion : router.Actions("DeletePortMapping")) {
    deletions.push_back(deletion.arguments.at("NewProtocol") + " " + deletion.arguments.at("NewExternalPort"));
  }
  EXPECT_EQ(deletions, (std::vector<std::string>{"UDP 26534", "UDP 26535", "TCP 26535"}));
}

TEST_F(UpnpPortMapperTest, ARouterThatKeepsDeletedEntriesEndsTheEnumeration) {
  IgdFake& router = StartRouter({"--delete-keeps", "--entry", Entry("TCP", 26600, "127.0.0.1", 19999, kDescription),
                                 "--entry", Entry("TCP", 26534, "127.0.0.5", 80, "x")});
  auto mapper = StartMapper();
  auto mapping = Mapping();
  const qn_test::LogCapture log;
  EXPECT_TRUE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(router.Actions("DeletePortMapping").size(), 1u);
  EXPECT_EQ(router.Actions("GetGenericPortMappingEntry").size(), 2u);
  EXPECT_TRUE(log.Contains("the router kept port mapping '" + kDescription + "' that it reported deleted"));
  // The desired mapping is still applied with the ports read so far.
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
}

TEST_F(UpnpPortMapperTest, ATableThatNeverEndsIsReadUpToTheBound) {
  settings_.max_table_reads = 40;
  IgdFake& router = StartRouter({"--endless-table"});
  auto mapper = StartMapper();
  auto mapping = Mapping();
  const qn_test::LogCapture log;
  EXPECT_TRUE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(router.Actions("GetGenericPortMappingEntry").size(), 40u);
  EXPECT_TRUE(log.Contains("stopped reading the port mapping table after 40 entries"));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingMapped);
}

TEST_F(UpnpPortMapperTest, AStopDuringARefreshWaitsAndLeavesNothingOnTheRouter) {
  // A long table keeps the monitor's refresh busy while the command thread
  // stops the mapper, and other threads read what the connection manager reads.
  std::vector<std::string> args;
  for (int port = 20000; port < 20150; ++port) {
    args.insert(args.end(), {"--entry", Entry("TCP", port, "127.0.0.5", port, "x")});
  }
  IgdFake& router = StartRouter(args);
  auto mapper = StartMapper();
  auto mapping = Mapping();
  ASSERT_TRUE(mapper->addPortMapping(mapping, false, false));

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_EQ(mapper->localIPAddress(), "127.0.0.1");
      (void)mapper->externalIPAddress();
      (void)mapping->externalPort();
      (void)mapper->portMappings();
    }
  });
  std::thread monitor([&] { (void)mapper->refresh(false); });
  ASSERT_TRUE(qn_test::WaitFor([&] { return !router.Actions("GetGenericPortMappingEntry").empty(); }));
  mapper->stop();
  monitor.join();
  done = true;
  reader.join();

  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_EQ(router.Table().size(), 150u);
  EXPECT_EQ(router.AddedPorts(), std::vector<int>{kDesiredPort});
}

// A router that stalls (a byte now and then) or floods (100 MiB): the
// refresh ends at its deadline or at the size cap, and fails as against a
// router that refused.
struct StallCase {
  const char* name;
  std::vector<std::string> router_args;
};

class UpnpStallingRouter : public UpnpPortMapperTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(UpnpStallingRouter, FailsTheRefreshAsARefusal) {
  settings_.exchange_deadline = std::chrono::milliseconds(600);
  StartRouter(GetParam().router_args);
  auto mapper = StartMapper();
  auto mapping = Mapping();
  const qn_test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mapper->addPortMapping(mapping, true, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_EQ(mapper->externalIPAddress(), "");
  EXPECT_TRUE(log.Contains("Router doesn't support UPnP or not enabled")) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Routers, UpnpStallingRouter,
                         ::testing::Values(StallCase{"DescriptionDrip",
                                                     {"--description-reply", "drip", "--drip-interval", "0.2"}},
                                           StallCase{"HugeDescription", {"--description-reply", "huge-body"}},
                                           StallCase{"HugeDescriptionHeader", {"--description-reply", "huge-headers"}},
                                           StallCase{"SoapDrip", {"--soap-reply", "drip", "--drip-interval", "0.2"}},
                                           StallCase{"HugeSoapReply", {"--soap-reply", "huge-body"}}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST_F(UpnpPortMapperTest, ACancelEndsTheRefreshUnderWayAndLaterOnesButNotTheRemovalAtStop) {
  const auto misbehave = dir_ / "misbehave";
  IgdFake& router = StartRouter({"--soap-reply", "drip", "--misbehave-file", misbehave.string()});
  auto mapper = StartMapper();
  auto mapping = Mapping();
  ASSERT_TRUE(mapper->addPortMapping(mapping, true, false));

  // From now on the router drips its answers: the next refresh waits on it.
  qn_test::WriteFile(misbehave, "");
  auto refreshed = std::async(std::launch::async, [&] { return mapper->refresh(false); });
  ASSERT_TRUE(qn_test::WaitFor([&] { return router.Actions("GetExternalIPAddress").size() == 2; }));
  const auto cancelled = std::chrono::steady_clock::now();
  mapper->cancelExchanges();
  ASSERT_EQ(refreshed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(refreshed.get());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
  // Later refreshes do not ask the router at all.
  const std::size_t asked = router.Actions().size();
  EXPECT_FALSE(mapper->refresh(false));
  EXPECT_EQ(router.Actions().size(), asked);

  // The stop that cancelled them still removes what was mapped.
  std::filesystem::remove(misbehave);
  mapper->stop();
  EXPECT_TRUE(router.Table().empty());
  // Allowed again, the next start maps.
  mapper->allowExchanges();
  mapper->start();
  auto again = Mapping();
  EXPECT_TRUE(mapper->addPortMapping(again, true, false));
  EXPECT_EQ(again->mappingStatus(), kQNPortMappingMapped);
}

struct NoAddressCase {
  const char* name;
  std::vector<std::string> router_args;
  std::vector<std::string> lines;  // in this order
};

class UpnpNoExternalAddress : public UpnpPortMapperTest, public ::testing::WithParamInterface<NoAddressCase> {};

TEST_P(UpnpNoExternalAddress, LeavesTheTableAndTheMappingAlone) {
  IgdFake& router = StartRouter(GetParam().router_args);
  auto mapper = StartMapper();
  auto mapping = Mapping();
  const qn_test::LogCapture log;
  EXPECT_FALSE(mapper->addPortMapping(mapping, true, false));
  EXPECT_EQ(mapper->externalIPAddress(), "");
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_TRUE(router.Actions("GetGenericPortMappingEntry").empty());
  EXPECT_TRUE(router.AddedPorts().empty());
  const std::string text = log.Text();
  std::size_t at = 0;
  for (const auto& line : GetParam().lines) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, UpnpNoExternalAddress,
                         ::testing::Values(NoAddressCase{"Empty",
                                                         {"--external-ip", ""},
                                                         {"INFO: ", "No external IP address!",
                                                          "ERROR:", "No IDG Device found on the network!",
                                                          "ERROR:", "Router doesn't support UPnP or not enabled"}},
                                           NoAddressCase{"Refused",
                                                         {"--external-ip-error", "501"},
                                                         {"ERROR:", "GetExternalIPAddress() failed [501]",
                                                          "ERROR:", "No IDG Device found on the network!",
                                                          "ERROR:", "Router doesn't support UPnP or not enabled"}}),
                         [](const ::testing::TestParamInfo<NoAddressCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UpnpPortMapperTest, NoGatewayAnswering) {
  // A loopback port that nothing listens on: the stand-in, ended.
  std::string url;
  {
    IgdFake gone;
    ASSERT_TRUE(gone.started());
    url = gone.url();
  }
  settings_.gateway_description_urls = {url};
  auto mapper = StartMapper();
  auto mapping = Mapping();
  const qn_test::LogCapture log;
  EXPECT_FALSE(mapper->addPortMapping(mapping, true, false));
  EXPECT_TRUE(log.Contains("QNUPNPPortMapper: UPNP_GetIGDFromUrl returned 0"));
  EXPECT_TRUE(log.Contains("No IDG Device found on the network!"));
  EXPECT_TRUE(log.Contains("Router doesn't support UPnP or not enabled"));
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
}

struct CandidateCase {
  const char* name;
  std::string route_gateway;  // Gateway column of the default route
  std::string external;       // the address of the router asked first
};

class UpnpCandidateOrder : public UpnpPortMapperTest, public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(UpnpCandidateOrder, TheDefaultGatewayIsAskedFirst) {
  // Two gateways on the network, listed in this order: one on 127.0.0.3
  // (external 127.0.0.4) and one on 127.0.0.1 (external 127.0.0.2).
  IgdFake other({"--external-ip", "127.0.0.4"}, "127.0.0.3");
  IgdFake router({"--external-ip", "127.0.0.2"});
  ASSERT_TRUE(other.started() && router.started());
  WriteRoute(GetParam().route_gateway);
  settings_.gateway_description_urls = {other.url(), router.url()};
  auto mapper = StartMapper();
  const qn_test::LogCapture log;
  EXPECT_TRUE(mapper->addPortMapping(Mapping(), true, false));
  EXPECT_EQ(mapper->externalIPAddress(), GetParam().external);
  EXPECT_TRUE(log.Contains("QNUPNPPortMapper: checking UPnP devices found on the network"));
  EXPECT_TRUE(log.Contains("QNUPNPPortMapper:adding " + other.url() + " [127.0.0.3] [127.0.0.3]"));
  EXPECT_TRUE(log.Contains("QNUPNPPortMapper:adding " + router.url() + " [127.0.0.1] [127.0.0.1]"));
  const std::string first = GetParam().external == "127.0.0.2" ? router.url() : other.url();
  const std::string text = log.Text();
  const auto checked = text.find("QNUPNPPortMapper: checking http");
  ASSERT_NE(checked, std::string::npos);
  EXPECT_EQ(text.compare(checked + 27, first.size(), first), 0) << text;
  // The gateway that gave an address is the one whose table is used.
  EXPECT_EQ(router.AddedPorts().size() + other.AddedPorts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Gateways, UpnpCandidateOrder,
                         ::testing::Values(CandidateCase{"GatewayListedLast", "0100007F", "127.0.0.2"},
                                           CandidateCase{"GatewayListedFirst", "0300007F", "127.0.0.4"},
                                           // No gateway known: the list's own order.
                                           CandidateCase{"NoGateway", "00000000", "127.0.0.4"}),
                         [](const ::testing::TestParamInfo<CandidateCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(UpnpDescription, IsTheHashThePrefixAndTheUuid) {
  QNPortMapper owner(kUuid);
  const QNUPNPPortMapper upnp(&owner, kUuid, {});
  EXPECT_EQ(upnp.description(), kDescription);
  EXPECT_FALSE(upnp.isQuarnelPortMapping(nullptr));
}

}  // namespace
