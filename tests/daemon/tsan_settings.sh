#!/usr/bin/env bash
# Builds the daemon tests under ThreadSanitizer and runs the settings tests,
# whose concurrency case has readers and writers on many threads at once.
# Run before landing changes to the locking of the settings or the account.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-settings
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQN_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target daemon_tests
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
  "$build/tests/daemon_tests" --gtest_filter='Preferences*:*/Preferences*:*Tunables*:*DataFile*:*LocalIp*:*PlatformType*:*UnsafeEmail*:*ConfigPath*'
