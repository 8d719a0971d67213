#!/usr/bin/env bash
# Builds the library tests under ThreadSanitizer and runs those with several
# threads on the one connection: shared statements, lookups, a writer, a stop
# under readers, and the change-event thread. Run before landing changes to
# the locking of the library database. The test of a listener that stops the
# service from its own delivery breaks the lock order on purpose (only to show
# that the thread is not joined by itself), so it is left out here.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-library
mkdir -p build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQN_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target library_tests
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
  "$build/tests/library_tests" --gtest_filter='Concurrency*:ChangeEvents*:Lookups*:DatabaseService*:-*StopOnTheNotificationThread*'
