// The port mapper without a router: the mapping's status and log text, the
// default route and local address from route-file fixtures, the URL and host
// helpers, and the desired set across stop and start. No test here asks the
// router (UPnP is skipped), so nothing leaves the machine.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/qn_port_mapper.h"
#include "net/qn_port_mapping.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Drives QNPortMapping objects directly first, then puts a QNPortMapper over route files written
// into a temporary directory, then calls the static URL and host helpers, and last follows the
// mapper's sets of mappings through stop and a second start. The path of the route file goes in
// through the settings before the mapper is built, and start() comes before the addresses are
// read. A mapping is shared between the test and the mapper, so its status can be read from
// outside after it was added.
TEST(PortMapping, NewTcpMappingReadsAsUnmapped) {
  const QNPortMapping mapping(19500, 26534, kQNPortMappingTCP);
  EXPECT_EQ(mapping.toString(),
            "[PortMapping - internal port: 19500 desired external port: 26534 external port: 0 mapping status: "
            "unmapped transport protocol: TCP]");
}

TEST(PortMapping, WordsForEveryStatusAndProtocol) {
  // The three numbers differ (1, 2 and later 7) so that two fields swapped in the text would show.
  QNPortMapping udp(1, 2, kQNPortMappingUDP);
  udp.setExternalPort(7);
  udp.setMappingStatus(kQNPortMappingTrying);
  EXPECT_EQ(udp.toString(),
            "[PortMapping - internal port: 1 desired external port: 2 external port: 7 mapping status: trying "
            "transport protocol: UDP]");
  QNPortMapping both(1, 2, kQNPortMappingBoth);
  both.setMappingStatus(kQNPortMappingMapped);
  EXPECT_NE(both.toString().find("mapping status: mapped transport protocol: Both]"), std::string::npos);
}

TEST(PortMapping, UnmappingClearsTheExternalPortOnlyOnAChange) {
  QNPortMapping mapping(19500, 26534, kQNPortMappingTCP);
  mapping.setExternalPort(26535);
  mapping.setMappingStatus(kQNPortMappingMapped);
  // The repeated status is no change and must leave the port alone; a setter that reset it on each
  // call would lose 26535 here.
  mapping.setMappingStatus(kQNPortMappingMapped);
  EXPECT_EQ(mapping.externalPort(), 26535);
  // Going from mapped to unmapped is a change, so 26535 becomes 0.
  mapping.setMappingStatus(kQNPortMappingUnmapped);
  EXPECT_EQ(mapping.mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_EQ(mapping.externalPort(), 0);
  // Already unmapped: the port set meanwhile stays.
  mapping.setExternalPort(5);
  mapping.setMappingStatus(kQNPortMappingUnmapped);
  EXPECT_EQ(mapping.externalPort(), 5);
}

// The kernel's header line, as every fixture below starts.
const std::string kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct RouteCase {
  const char* name;
  std::string content;  // after the header
  std::string local;
  std::string router;
};

class PortMapperRouteFile : public ::testing::TestWithParam<RouteCase> {};

TEST_P(PortMapperRouteFile, GivesTheDefaultRoutesAddresses) {
  const qn_test::TempDir dir;
  qn_test::WriteFile(dir / "route", kHeader + GetParam().content);
  QNPortMapperSettings settings;
  settings.route_file = (dir / "route").string();
  QNPortMapper mapper("3F2504E0-4F89-41D3-9A0C-0305E82C3301", settings);
  mapper.start();
  EXPECT_EQ(mapper.localIPAddress(), GetParam().local);
  EXPECT_EQ(mapper.routerIPAddress(), GetParam().router);
}

// "lo" is the one interface every machine and namespace has, with 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, PortMapperRouteFile,
    ::testing::Values(
        // The gateway column holds the address's bytes in the machine's order:
        // 0101A8C0 on a little-endian machine is 192.168.1.1.
        RouteCase{"DefaultRouteFirst", "lo\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "127.0.0.1",
                  "192.168.1.1"},
        RouteCase{"DefaultRouteNotFirst",
                  "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
                  "lo\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                  "lo\t00000000\t0201A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
                  "127.0.0.1", "192.168.1.1"},
        RouteCase{"NoDefaultRoute", "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", "", ""},
        RouteCase{"GatewayNotHex", "lo\t00000000\tnot-hex!\t0003\n", "127.0.0.1", "0.0.0.0"},
        RouteCase{"GatewayTooLong", "lo\t00000000\t1FFFFFFFF\t0003\n", "127.0.0.1", "0.0.0.0"},
        RouteCase{"ShortLines", "\nlo\n \t \nlo 00000000\n", "127.0.0.1", "0.0.0.0"},
        RouteCase{"InterfaceWithoutAddress", "nosuchif9\t00000000\t0101A8C0\t0003\n", "", "192.168.1.1"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST(PortMapperRouteFileMissing, LeavesBothAddressesEmptyAndLogsNothing) {
  const qn_test::TempDir dir;
  QNPortMapperSettings settings;
  // The directory exists but the file was never written, so opening it is what fails.
  settings.route_file = (dir / "absent").string();
  QNPortMapper mapper("uuid", settings);
  // The capture begins after the mapper is built, so the silence is asked of start() and the two
  // address calls.
  const qn_test::LogCapture log;
  mapper.start();
  EXPECT_EQ(mapper.localIPAddress(), "");
  EXPECT_EQ(mapper.routerIPAddress(), "");
  EXPECT_EQ(log.Text(), "");
}

TEST(PortMapperHelpers, HostOfAUrl) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1"},
      {"HTTP://Router.LAN:80/desc", "router.lan"},
      {"http://gateway", "gateway"},
      {"http://gateway:1900", "gateway"},
      {"http:///path", ""},
      {"192.168.1.1:5000/rootDesc.xml", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QNPortMapper::parseHostFromURL(c.url), c.host) << c.url;
}

TEST(PortMapperHelpers, HostToAddress) {
  // Only names that resolve without a name server: nothing may leave the machine.
  EXPECT_EQ(QNPortMapper::resolveHostToIP("127.0.0.1"), "127.0.0.1");
  // The answer must be the IPv4 address, also on a machine where the name stands for ::1 as well.
  EXPECT_EQ(QNPortMapper::resolveHostToIP("localhost"), "127.0.0.1");
  EXPECT_EQ(QNPortMapper::resolveHostToIP(""), "");
}

class PortMapperLifecycle : public ::testing::Test {
 protected:
  PortMapperLifecycle() {
    qn_test::WriteFile(dir_ / "route", kHeader + "lo\t00000000\t0100007F\t0003\n");
    settings_.route_file = (dir_ / "route").string();
  }

  // Held by the fixture so that the route file is still there when a test starts its mapper a
  // second time.
  qn_test::TempDir dir_;
  QNPortMapperSettings settings_;
};

TEST_F(PortMapperLifecycle, ManualPortForwardingAsksNoRouter) {
  QNPortMapper mapper("uuid", settings_);
  const qn_test::LogCapture log;
  mapper.start();
  auto mapping = std::make_shared<QNPortMapping>(19500, 26534, kQNPortMappingTCP);
  // True tells that the mapping was taken into the desired set, not that a port was opened: the
  // status below is still unmapped.
  EXPECT_TRUE(mapper.addPortMapping(mapping, true, true));
  EXPECT_TRUE(mapper.started());
  EXPECT_EQ(mapper.localIPAddress(), "127.0.0.1");
  EXPECT_EQ(mapper.routerIPAddress(), "127.0.0.1");
  EXPECT_EQ(mapper.externalIPAddress(), "");
  EXPECT_EQ(mapping->mappingStatus(), kQNPortMappingUnmapped);
  EXPECT_EQ(mapper.portMappings(), QNPortMapper::MappingSet{mapping});
  EXPECT_EQ(log.Text(), "");
}

TEST_F(PortMapperLifecycle, StopEmptiesBothSetsAndStartBeginsAgain) {
  QNPortMapper mapper("uuid", settings_);
  mapper.start();
  auto kept = std::make_shared<QNPortMapping>(19500, 26534, kQNPortMappingTCP);
  // Wants the same external port as the first mapping but over UDP and from another internal port;
  // both are accepted side by side.
  auto removed = std::make_shared<QNPortMapping>(19501, 26534, kQNPortMappingUDP);
  EXPECT_TRUE(mapper.addPortMapping(kept, false, false));
  EXPECT_TRUE(mapper.addPortMapping(removed, false, false));
  // Adding a mapping that is already in the set succeeds and changes nothing, so the set below
  // holds it once.
  EXPECT_TRUE(mapper.addPortMapping(kept, false, false));
  EXPECT_TRUE(mapper.removePortMapping(removed, false));
  EXPECT_EQ(mapper.portMappings(), QNPortMapper::MappingSet{kept});
  // A removed mapping leaves the desired set at once and waits in this queue, which the stop below
  // empties too.
  EXPECT_EQ(mapper.removeMappingQueue(), QNPortMapper::MappingSet{removed});

  mapper.stop();
  EXPECT_FALSE(mapper.started());
  EXPECT_TRUE(mapper.portMappings().empty());
  EXPECT_TRUE(mapper.removeMappingQueue().empty());

  // The same mapper object is started again, so nothing that stop() did may be final.
  mapper.start();
  // A new object with the ports of the one dropped by the stop; the set must hold this one alone.
  auto next = std::make_shared<QNPortMapping>(19500, 26534, kQNPortMappingTCP);
  EXPECT_TRUE(mapper.addPortMapping(next, true, true));
  EXPECT_TRUE(mapper.started());
  EXPECT_EQ(mapper.portMappings(), QNPortMapper::MappingSet{next});
}

}  // namespace
