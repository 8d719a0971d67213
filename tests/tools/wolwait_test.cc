// wolwait as a process, woken (or not) by real UDP datagrams sent to it on
// 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "piped_process.h"
#include "proc_state.h"

namespace {

using namespace std::string_literals;

// Runs wolwait as a child process and judges it by its output, its exit status and what /proc
// shows of it. The fixture starts the child on an unused port, polls until it sleeps in recvfrom
// with nothing queued, and then sends datagrams over loopback. Port and sending socket are kept in
// the fixture, so Listen has to come before Send. Three tables feed packets, address spellings and
// bad command lines through these helpers.
const std::string kWolwait = std::string(QN_BIN_DIR) + "/wolwait";
const std::string kMac = "\x01\x02\x03\x04\x05\x06"s;

// Six 0xff bytes, then the address sixteen times: with a 6-byte address that is 6 + 16 * 6 = 102
// bytes.
std::string Magic(const std::string& mac) {
  std::string packet(6, '\xff');
  for (int i = 0; i < 16; ++i) packet += mac;
  return packet;
}

// Binding with port 0 lets the kernel pick an unused port, which getsockname reads back. The
// socket is closed before returning so that the child can bind that number itself.
int FreeUdpPort() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);
  return ntohs(address.sin_port);
}

class WolwaitTest : public ::testing::Test {
 protected:
  ~WolwaitTest() override {
    if (sender_ >= 0) ::close(sender_);
  }

  // Returns void because gtest's ASSERT macros leave the function with a plain return; the other
  // helpers that assert do so for the same reason.
  void Start(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {kWolwait};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(wolwait_.Start({argv, {}, std::nullopt, std::nullopt}));
    wolwait_.CloseStdin();
  }

  // Started, bound to the port and asleep in its receive.
  void Listen(const std::vector<std::string>& options) {
    port_ = FreeUdpPort();
    std::vector<std::string> all = options;
    all.push_back("-p");
    all.push_back(std::to_string(port_));
    Start(all);
    ASSERT_TRUE(qn_test::WaitFor([&] { return WaitingForPackets(); }));
  }

  // Both halves are needed. A queue of 0 also proves that the socket is bound, since ReceiveQueue
  // gives -1 otherwise, but it is equally 0 while the child still examines a datagram it has just
  // read. Only the sleep in recvfrom shows that it has finished with it.
  bool WaitingForPackets() {
    return qn_test::ReceiveQueue("/proc/net/udp", port_) == 0 &&
           qn_test::BlockedSyscall(wolwait_.pid()) == SYS_recvfrom;
  }

  void Send(const std::string& datagram) {
    // Opened at the first send and reused until the destructor closes it; -1 means that no send
    // has happened yet.
    if (sender_ < 0) sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::sendto(sender_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }

  // The datagram is queued while the program is stopped, then read once it
  // runs again; back asleep in its receive with the queue empty, it has
  // looked at the datagram and kept waiting.
  void SendAndExpectNoWake(const std::string& datagram) {
    ASSERT_TRUE(wolwait_.Signal(SIGSTOP));
    // The stop takes effect asynchronously. Sending before state 'T' is seen could let the child
    // read the datagram at once, and the wait below for a filled queue would then miss it.
    ASSERT_TRUE(qn_test::WaitFor([&] { return qn_test::ProcessState(wolwait_.pid()) == 'T'; }));
    Send(datagram);
    if (!datagram.empty()) {
      ASSERT_TRUE(qn_test::WaitFor([&] { return qn_test::ReceiveQueue("/proc/net/udp", port_) > 0; }));
    }
    ASSERT_TRUE(wolwait_.Signal(SIGCONT));
    // HasEnded is part of the condition so that a wrong wake-up ends the wait at once and is
    // reported by the expectation below.
    ASSERT_TRUE(qn_test::WaitFor([&] { return WaitingForPackets() || wolwait_.HasEnded(); }));
    EXPECT_FALSE(wolwait_.HasEnded()) << "woken by a datagram that is no magic packet";
  }

  // Status 0 alone proves little, as the usage path exits with 0 too. It means a wake-up here
  // because Listen has already seen the child waiting.
  void ExpectWoken() {
    ASSERT_TRUE(wolwait_.WaitExit());
    EXPECT_EQ(wolwait_.exit_code(), 0);
  }

  qn_test::PipedProcess wolwait_;
  int port_ = 0;
  int sender_ = -1;
};

struct PacketCase {
  // Becomes the suffix of the test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string datagram;
  bool wakes;
};

class WolwaitPacketTest : public WolwaitTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(WolwaitPacketTest, WakesOnlyOnTheMagicPacket) {
  Listen({"-m", "01:02:03:04:05:06"});
  if (GetParam().wakes) {
    Send(GetParam().datagram);
  } else {
    SendAndExpectNoWake(GetParam().datagram);
    // Still listening: the real packet wakes it.
    Send(Magic(kMac));
  }
  ExpectWoken();
}

std::string OneCopyDiffers() {
  std::string packet = Magic(kMac);
  // Offset 6 + 54 + 2 = 62 is the third byte of the tenth copy, where 0x03 becomes 0x33. The nine
  // copies before it stay intact, so a check of just the first few would wrongly wake.
  packet[6 + 6 * 9 + 2] = '\x33';
  return packet;
}

// Bytes after the 102 are allowed, but the packet must start at the first byte. With seven leading
// 0xff, byte 6 is 0xff where the address should begin with 0x01. The cut case has 101 bytes, one
// too few.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, WolwaitPacketTest,
    ::testing::Values(PacketCase{"magic", Magic(kMac), true},
                      PacketCase{"magic_then_more", Magic(kMac) + std::string(98, 'j'), true},
                      PacketCase{"longer_than_the_buffer", Magic(kMac) + std::string(600, 'j'), true},
                      PacketCase{"one_copy_differs", OneCopyDiffers(), false},
                      PacketCase{"other_mac", Magic("\x01\x02\x03\x04\x05\x07"s), false},
                      PacketCase{"after_a_header", "\x00\x01\x02\x03"s + Magic(kMac), false},
                      PacketCase{"seven_leading_ff", "\xff"s + Magic(kMac), false},
                      PacketCase{"cut_short", Magic(kMac).substr(0, 101), false}, PacketCase{"empty", "", false}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

TEST_F(WolwaitTest, WithoutMacTheAddressIsZero) {
  Listen({});
  wolwait_.Drain();
  EXPECT_EQ(wolwait_.out(), "Waiting for magic packet for 00:00:00:00:00:00 on port " + std::to_string(port_) + "\n");
  Send(Magic(std::string(6, '\0')));
  ExpectWoken();
}

struct MacCase {
  std::string word;
  std::string printed;
};

// Only the announced address is compared; no packet is sent, so the child is still waiting when
// the test body ends.
class WolwaitMacTest : public WolwaitTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(WolwaitMacTest, ParsesTheAddress) {
  Listen({"-m", GetParam().word});
  wolwait_.Drain();
  EXPECT_EQ(wolwait_.out(),
            "Waiting for magic packet for " + GetParam().printed + " on port " + std::to_string(port_) + "\n");
}

// Colon, dash and dot all separate fields, and hex digits may be in either case. An empty field
// counts as zero, also at the end, and a field with too many digits keeps its low byte: 123 gives
// 23.
INSTANTIATE_TEST_SUITE_P(Words, WolwaitMacTest,
                         ::testing::Values(MacCase{"01:02:03:04:05:06", "01:02:03:04:05:06"},
                                           MacCase{"AA-bb-Cc-dD-0e-F0", "aa:bb:cc:dd:0e:f0"},
                                           MacCase{"1.2.3.4.5.6", "01:02:03:04:05:06"},
                                           MacCase{":::::7", "00:00:00:00:00:07"},
                                           MacCase{"1:2:3:4:5:", "01:02:03:04:05:00"},
                                           MacCase{"123:4:5:6:7:8", "23:04:05:06:07:08"}));

struct UsageCase {
  std::vector<std::string> args;
  // Text expected ahead of the usage line; empty when the usage comes alone.
  std::string before_usage;
};

class WolwaitUsageTest : public WolwaitTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(WolwaitUsageTest, PrintsTheUsage) {
  Start(GetParam().args);
  ASSERT_TRUE(wolwait_.WaitExit());
  EXPECT_EQ(wolwait_.exit_code(), 0);
  EXPECT_EQ(wolwait_.out(), GetParam().before_usage + "Use: " + kWolwait + " -m macaddress -p port\n");
}

// A missing value, a port that is zero or no number, and an unknown option give the usage alone.
// An address without exactly six fields is first echoed as wrong, whether it has seven, four or
// one.
INSTANTIATE_TEST_SUITE_P(
    Words, WolwaitUsageTest,
    ::testing::Values(UsageCase{{"-m"}, ""}, UsageCase{{"-p"}, ""}, UsageCase{{"-p", "0"}, ""},
                      UsageCase{{"-p", "nine"}, ""}, UsageCase{{"-x"}, ""}, UsageCase{{"-p", "9", "-m"}, ""},
                      UsageCase{{"-m", "01:02:03:04:05:06:07"}, "Wrong macaddress 01:02:03:04:05:06:07\n"},
                      UsageCase{{"-m", "123"}, "Wrong macaddress 123\n"},
                      UsageCase{{"-m", "1:2:3:4"}, "Wrong macaddress 1:2:3:4\n"}));

// Port 9 needs root; both runs bind it, one after the other.
TEST_F(WolwaitTest, DefaultPortAndPortsPastSixteenBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "port 9 needs root";
  // 65545 - 65536 = 9, so the second run binds port 9 as well, while its message still shows the
  // number as typed.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-p", "65545"}}) {
    qn_test::PipedProcess wolwait;
    std::vector<std::string> argv = {kWolwait};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(wolwait.Start({argv, {}, std::nullopt, std::nullopt}));
    ASSERT_TRUE(qn_test::WaitFor([&] {
      return qn_test::ReceiveQueue("/proc/net/udp", 9) == 0 && qn_test::BlockedSyscall(wolwait.pid()) == SYS_recvfrom;
    }));
    wolwait.Drain();
    EXPECT_EQ(wolwait.out(), "Waiting for magic packet for 00:00:00:00:00:00 on port " +
                                 (options.empty() ? std::string("9") : options[1]) + "\n");
    // The child must be gone before the next round, which binds the same port.
    ASSERT_TRUE(wolwait.Signal(SIGTERM));
    ASSERT_TRUE(wolwait.WaitExit());
  }
}

}  // namespace
