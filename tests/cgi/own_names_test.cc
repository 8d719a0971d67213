// The names the admin page's guard takes for this machine: the resolver's
// domains and the name's own domain count, any other domain does not.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cgi_origin.h"
#include "support/temp_dir.h"

namespace {

// Feeds the admin page's host check from both ends: first how a resolver file becomes a list of
// domains, then how a Host value is judged against such a list. The reading test writes its own
// resolv.conf, while the host tests build cgiOwnNames by hand, so their verdicts do not depend on
// the machine they run on.
TEST(OwnNamesTest, DomainsComeFromTheResolverAndMdns) {
  qn_test::TempDir dir;
  const std::filesystem::path conf = dir.path() / "resolv.conf";
  // The double space in the search line must not yield an empty domain or lose home.arpa, and
  // searchx shows that the keyword has to match as a whole word.
  std::ofstream(conf) << "# from DHCP\nnameserver 192.168.178.1\ndomain fritz.box\nsearch lan  home.arpa\n"
                         "searchx not.this\n";
  const cgiOwnNames own = cgiReadOwnNames(conf.c_str());
  EXPECT_FALSE(own.hostName.empty());
  for (const char* domain : {"fritz.box", "lan", "home.arpa", "local"}) {
    EXPECT_NE(std::find(own.domains.begin(), own.domains.end(), domain), own.domains.end()) << domain;
  }
  EXPECT_EQ(std::find(own.domains.begin(), own.domains.end(), "not.this"), own.domains.end());

  // An unreadable file is no error: the list still ends with local.
  const cgiOwnNames missing = cgiReadOwnNames((dir.path() / "absent").c_str());
  EXPECT_EQ(missing.domains.back(), "local");
}

struct HostCase {
  const char* host;
  int allowed;
};

class OwnHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(OwnHostTest, OnlyTheMachinesOwnDomainsCount) {
  const cgiOwnNames own{"nas.example.lan", {"example.lan", "fritz.box", "local"}};
  EXPECT_EQ(cgiHostIsOwn(GetParam().host, own), GetParam().allowed) << GetParam().host;
}

// The rest after the first label must equal a listed domain as a whole, so
// nas.fritz.box.evil.example fails although it contains fritz.box. Case, a port and one final dot
// are ignored; the empty label in nas..local is not.
INSTANTIATE_TEST_SUITE_P(Hosts, OwnHostTest,
                         ::testing::Values(HostCase{"nas", 1}, HostCase{"NAS.example.lan", 1},
                                           HostCase{"nas.fritz.box.:8080", 1}, HostCase{"nas.local", 1},
                                           HostCase{"nas.evil.example", 0}, HostCase{"nas.fritz.box.evil.example", 0},
                                           HostCase{"nas.", 1}, HostCase{"nas..local", 0}, HostCase{"nasa.local", 0},
                                           HostCase{"evil.nas.local", 0}, HostCase{"localhost", 1},
                                           HostCase{"10.0.0.7", 1}));

TEST(OwnHostTest, AMachineCalledLocalhostHasNoDomainForms) {
  const cgiOwnNames own{"localhost", {"local", "evil.example"}};
  EXPECT_EQ(cgiHostIsOwn("localhost.evil.example", own), 0);
  EXPECT_EQ(cgiHostIsOwn("localhost.local", own), 0);
}

}  // namespace
