#!/usr/bin/env bash
# Builds and runs every test: the release build, then the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j 4 --timeout 300

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVCOM_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j 4 --timeout 300

# ThreadSanitizer over the tests that run the virtual PC's interrupt thread
# against the main line (the serial driver, the UART model, the link layer),
# and over the end-to-end cases, where both binaries run with it.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVCOM_SANITIZE=thread
cmake --build build-tsan -j "$jobs" --target tavcom_unit_tests tavcom_e2e_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
timeout 600 build-tsan/tests/tavcom_unit_tests --gtest_filter='*Serial*:*Uart*:*Tty*:Link*:Receive*:Jobs*:*Line*:ComPort*:Tracing*:HeldByte*'
ctest --test-dir build-tsan --output-on-failure -j 4 --timeout 300 -R '^(E2e|UploadE2e|LinkE2e|Faults/|Signals/|Unplugged\.|Keys\.|Ser2net\.|PyserialPortManager\.)'
unset TSAN_OPTIONS

# The fuzz targets, a fixed number of runs over their seeds each, so they keep
# building and keep passing their seeds (long runs: scripts/fuzz.sh SECONDS).
if command -v clang++-14 >/dev/null || command -v clang++ >/dev/null; then
  scripts/fuzz.sh --runs 2000
else
  echo "test: clang++ not found, fuzz targets skipped" >&2
fi

# Static analysis over the release build's compile commands.
scripts/analyze.sh build
