#include "support/free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/qn_unique_fd.h"

namespace qn_test {
namespace {

constexpr int kLowest = 20000;

// The first port that bind(0) and connect() may hand out.
int AutomaticPortsStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > kLowest ? low : 32768;
}

bool Bindable(int port) {
  const QNUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Takes the port's lock file. The descriptor is left open on purpose: the
// lock is held until the process ends.
bool HoldLock(int port) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "qn-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  QNUniqueFd fd(open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  (void)fd.release();
  return true;
}

}  // namespace

int FreePort() {
  const int end = AutomaticPortsStart();
  std::random_device seed;
  std::mt19937 random(seed());
  const int count = end - kLowest;
  const int start = std::uniform_int_distribution<int>(0, count - 1)(random);
  for (int i = 0; i < count; ++i) {
    const int port = kLowest + (start + i) % count;
    if (HoldLock(port) && Bindable(port)) return port;
  }
  return 0;
}

}  // namespace qn_test
