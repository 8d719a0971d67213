#pragma once
// Owns one stdio stream and closes it when it goes, as QNUniqueFd does for a
// descriptor. Movable, not copyable; not thread-safe by itself.

#include <cstdio>
#include <memory>
#include <string>

struct QNStreamCloser {
  void operator()(FILE* stream) const { std::fclose(stream); }
};
using QNUniqueFile = std::unique_ptr<FILE, QNStreamCloser>;

// The file opened for reading, close-on-exec; empty (errno set) when it
// cannot be opened.
inline QNUniqueFile QNOpenFileForReading(const std::string& path) {
  return QNUniqueFile(std::fopen(path.c_str(), "re"));
}
