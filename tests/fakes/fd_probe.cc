// fd_probe: stands in for any program the daemon starts (a helper program,
// cpulimit, kvlogger) to show which descriptors it was handed. It appends one
// line to the file named by FD_PROBE_RECORD: its pid and the number of every
// descriptor it holds (but the one it reads the list with), then ends with
// status 0. Its arguments are ignored.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
  const char* record = std::getenv("FD_PROBE_RECORD");
  if (record == nullptr) return 2;
  std::string line = std::to_string(getpid());
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return 3;
  const int own = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    line += " " + name;
  }
  closedir(listing);
  line += "\n";
  const int fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 4;
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return written ? 0 : 5;
}
