#pragma once
// Opening a source file named by a thumbnail request. The path comes from a
// peer and may name anything: a FIFO (a plain fopen would block the worker
// for good), a directory or a device. Only regular files are opened; the
// open itself never blocks.
//
// Free functions without state; callable from any thread.

#include <cstdio>
#include <memory>
#include <string>

#include "common/qn_unique_fd.h"

struct QNFileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using QNFilePtr = std::unique_ptr<FILE, QNFileCloser>;

// The file opened read-only (close-on-exec), or an invalid descriptor with
// errno set (EINVAL for something that is not a regular file).
QNUniqueFd QNOpenRegularDescriptor(const std::string& path);
// The same as a stream for reading ("rb").
QNFilePtr QNOpenRegularFile(const std::string& path);
