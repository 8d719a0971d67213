#pragma once
// What /proc tells about a process under test and its sockets. A process
// that sleeps in a given system call with its input drained is waiting for
// new input: the point to send the next piece at, instead of a sleep.

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qn_test {

// The system call the process sleeps in, or -1 while it runs or has gone.
inline long BlockedSyscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// The state letter of /proc/<pid>/stat ('S' sleeping, 'T' stopped, ...), or
// 0 when the process has gone.
inline char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Whether `signal` waits for delivery to the process (its own or shared
// pending set).
inline bool SignalPending(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool pending = false;
  while (std::getline(in, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      pending = pending || (mask & (1ULL << (signal - 1))) != 0;
    }
  }
  return pending;
}

// The receive queue of the IPv4 socket bound to `localPort` (and connected
// to `remotePort`, unless that is -1) in /proc/net/tcp or /proc/net/udp:
// 0 when everything that arrived has been read, -1 when there is no such
// socket.
inline long ReceiveQueue(const char* table, int localPort, int remotePort = -1) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto portOf = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (portOf(local) == localPort && (remotePort < 0 || portOf(remote) == remotePort)) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

}  // namespace qn_test
