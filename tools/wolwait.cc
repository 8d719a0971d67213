// wolwait: blocks until a wake-on-LAN magic packet for one MAC address
// arrives on a UDP port, then exits with status 0. It never sends anything;
// its exit is its only result. No time limit: only a matching packet or a
// signal ends it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kDefaultPort = 9;
constexpr size_t kMacBytes = 6;
constexpr size_t kMacCopies = 16;
constexpr size_t kReceiveBytes = 512;

[[noreturn]] void usage_exit(const char* program) {
  std::printf("Use: %s -m macaddress -p port\n", program);
  std::exit(0);
}

[[noreturn]] void die_with_errno(const char* text) {
  std::perror(text);
  std::exit(1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Any non-hex character closes a group, so colons, dashes and dots all
// serve; a group keeps the value of its last two digits.
bool parse_mac(const char* text, unsigned char mac[kMacBytes]) {
  size_t group = 0;
  unsigned value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const int digit = hex_value(*p);
    if (digit >= 0) {
      value = value * 16 + static_cast<unsigned>(digit);
      continue;
    }
    mac[group] = static_cast<unsigned char>(value & 0xff);
    ++group;
    value = 0;
    if (group == kMacBytes) return false;
  }
  if (group != kMacBytes - 1) return false;
  mac[kMacBytes - 1] = static_cast<unsigned char>(value & 0xff);
  return true;
}

// The scan must start at byte 0: a run of 0xFF bytes from there, and from
// the sixth one on the 16 copies of the MAC right after it. The position
// steps past the 0xFF byte twice from the sixth on, which is what makes a
// seventh leading 0xFF byte a miss.
bool is_magic_packet(const unsigned char* data, size_t n, const unsigned char mac[kMacBytes]) {
  size_t pos = 0;
  int ff_count = 0;
  while (pos < n) {
    if (data[pos] != 0xFF) return false;
    ++ff_count;
    if (ff_count >= 6) {
      ++pos;
      if (n - pos >= kMacBytes * kMacCopies) {
        size_t equal = 0;
        while (equal < kMacCopies && std::memcmp(data + pos, mac, kMacBytes) == 0) {
          pos += kMacBytes;
          ++equal;
        }
        if (equal == kMacCopies) return true;
      }
    }
    ++pos;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "wolwait";
  unsigned char mac[kMacBytes] = {};
  int port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    switch (argv[i][1]) {
      case 'm':
        if (i + 1 >= argc) usage_exit(program);
        ++i;
        if (!parse_mac(argv[i], mac)) {
          std::printf("Wrong macaddress %s\n", argv[i]);
          usage_exit(program);
        }
        break;
      case 'p':
        if (i + 1 >= argc) usage_exit(program);
        ++i;
        port = std::atoi(argv[i]);
        if (port == 0) usage_exit(program);
        break;
      default:
        usage_exit(program);
    }
  }

  std::printf("Waiting for magic packet for %02x:%02x:%02x:%02x:%02x:%02x on port %d\n", mac[0], mac[1], mac[2], mac[3],
              mac[4], mac[5], port);
  std::fflush(stdout);

  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (sock < 0) die_with_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) die_with_errno("bind");

  unsigned char buffer[kReceiveBytes];
  for (;;) {
    const ssize_t received = recvfrom(sock, buffer, sizeof(buffer), 0, nullptr, nullptr);
    if (received < 0) {
      sleep(1);
      continue;
    }
    if (is_magic_packet(buffer, static_cast<size_t>(received), mac)) {
      close(sock);
      return 0;
    }
  }
}
