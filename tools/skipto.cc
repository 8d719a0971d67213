// skipto: copies standard input from the first occurrence of a pattern to
// the end onto standard output, and writes the occurrence's byte offset to
// standard error. Exit status 0 when found and copied, 1 when the input
// ended without it, 2 when reading or writing failed: a cut copy must not
// pass for a whole one.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBlockBytes = 4096;
constexpr int kFound = 0;
constexpr int kNotFound = 1;
constexpr int kIoError = 2;

// Reads one block; retries interrupted reads. -1 on error, 0 at the end.
ssize_t read_block(char* block) {
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, block, kBlockBytes);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// For each prefix length, the length of its longest proper border: where a
// partial match continues after a mismatch, so an occurrence that begins
// inside a broken partial match is still found ("aab" in "aaab").
std::vector<size_t> failure_table(const char* pattern, size_t length) {
  std::vector<size_t> table(length + 1, 0);
  size_t border = 0;
  for (size_t i = 1; i < length; ++i) {
    while (border > 0 && pattern[i] != pattern[border]) border = table[border];
    if (pattern[i] == pattern[border]) ++border;
    table[i + 1] = border;
  }
  return table;
}

// After the occurrence: the rest of the input unchanged.
int copy_rest() {
  char block[kBlockBytes];
  for (;;) {
    const ssize_t n = read_block(block);
    if (n < 0) return kIoError;
    if (n == 0) return kFound;
    if (!write_all(block, static_cast<size_t>(n))) return kIoError;
  }
}

int skip_to(const char* pattern, size_t length) {
  if (length == 0) {
    // An empty pattern matches nothing; the input is still read to its end.
    char block[kBlockBytes];
    ssize_t n;
    while ((n = read_block(block)) > 0) {
    }
    return n < 0 ? kIoError : kNotFound;
  }
  const std::vector<size_t> table = failure_table(pattern, length);
  char block[kBlockBytes];
  unsigned long long total = 0;  // bytes of the blocks scanned before this one
  size_t matched = 0;            // carries over from block to block
  for (;;) {
    const ssize_t n = read_block(block);
    if (n < 0) return kIoError;
    if (n == 0) return kNotFound;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      while (matched > 0 && block[i] != pattern[matched]) matched = table[matched];
      if (block[i] == pattern[matched]) ++matched;
      if (matched < length) continue;
      // Bytes of the occurrence from earlier blocks are the pattern itself.
      const size_t after = i + 1;
      if (!write_all(pattern, length) || !write_all(block + after, static_cast<size_t>(n) - after)) return kIoError;
      std::fprintf(stderr, "%llu", total + after - length);
      std::fflush(stderr);
      return copy_rest();
    }
    total += static_cast<unsigned long long>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Use %s <pattern>\n", argc > 0 ? argv[0] : "skipto");
    return 0;
  }
  return skip_to(argv[1], std::strlen(argv[1]));
}
