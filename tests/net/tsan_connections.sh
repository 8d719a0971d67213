#!/usr/bin/env bash
# Builds the transport and client-protocol tests under ThreadSanitizer and
# runs them: readers, writers, closes and teardowns on several threads per
# connection. Run before landing changes to the sockets, connections, the
# server or the dispatcher.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-connections
mkdir -p build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target net_tests protocol_tests
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
ctest --test-dir "$build" -L 'net|protocol' -j"$(nproc)" --output-on-failure
