#include "common/qn_log2_file.h"

#include <cstdio>

QNLog2FILE::QNLog2FILE(std::string path, long maxSize) : path_(std::move(path)), max_size_(maxSize) {
  OpenForAppend();
  std::fputs("Log started!\n", stream_);
  std::fflush(stream_);
}

QNLog2FILE::~QNLog2FILE() {
  std::fputs("Log ended!\n", stream_);
  std::fflush(stream_);
  if (!OnStandardError()) {
    std::fclose(stream_);
  }
}

void QNLog2FILE::OpenForAppend() {
  // "e": the log file must not leak into the helper programs we start.
  FILE* stream = std::fopen(path_.c_str(), "ae");
  if (stream == nullptr) {
    stream_ = stderr;
    std::fprintf(stderr, "Cannot open log file %s Using stderr instead!\n", path_.c_str());
    return;
  }
  // The append position is only known after a seek; the size test needs it.
  std::fseek(stream, 0, SEEK_END);
  stream_ = stream;
}

void QNLog2FILE::DoLog(const std::string& piece) {
  if (!OnStandardError()) {
    const long size = std::ftell(stream_);
    if (size >= 0 && size + static_cast<long>(piece.size()) > max_size_) {
      rotate_log();
    }
  }
  std::fwrite(piece.data(), 1, piece.size(), stream_);
  std::fflush(stream_);
}

void QNLog2FILE::rotate_log() {
  const auto slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const auto numbered = [&](unsigned i) { return folder + "/" + std::to_string(i) + base; };

  for (unsigned i = 5; i-- > 0;) {
    const std::string from = numbered(i);
    const std::string to = numbered(i + 1);
    std::printf("Moving log %s to %s!\n", from.c_str(), to.c_str());
    std::rename(from.c_str(), to.c_str());
  }
  std::fflush(stream_);
  std::fclose(stream_);
  stream_ = stderr;
  std::rename(path_.c_str(), numbered(0).c_str());
  OpenForAppend();
}
