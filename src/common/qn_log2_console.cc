/*
 * Pieces are written by length, so embedded NULs do not cut them, and flushed at once.
 */
#include "common/qn_log2_console.h"

#include <cstdio>

QNLog2Console::QNLog2Console() { std::fputs("Log started!\n", stderr); }

QNLog2Console::~QNLog2Console() { std::fputs("Log ended!\n", stderr); }

void QNLog2Console::DoLog(const std::string& piece) {
  std::fwrite(piece.data(), 1, piece.size(), stderr);
  std::fflush(stderr);
}
