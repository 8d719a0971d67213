#pragma once
// What /proc tells about a process under test: a number of its status file
// (its threads, its address space and peak memory in kB) and its open
// descriptors.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qn_test {

// The number after "<field>:" in /proc/<pid>/status ("Threads", "VmSize",
// "VmHWM" ...); -1 when there is none.
inline long StatusValue(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The descriptors the process holds open; -1 when it has gone.
inline long DescriptorCount(pid_t pid) {
  std::error_code error;
  const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? -1 : static_cast<long>(std::distance(entries, std::filesystem::directory_iterator()));
}

// How often `part` occurs in `text` (a log, say).
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace qn_test
