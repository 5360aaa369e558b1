#!/usr/bin/env bash
# Builds and runs every test: the release build, the sanitizer builds, the
# fuzz targets over their seeds and the static analysis.
#
# The end-to-end cases spend most of their time waiting on the line, so the
# next stage's build runs beside each test run, at the lowest priority: the
# tests keep the processor whenever they want it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
logs=$(mktemp -d)
# A failing stage ends the run: stop what still runs beside it.
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$logs"' EXIT

# Runs "$@" in the background at low priority, its output kept in a log.
background() {
  local name=$1
  shift
  # A subshell, so that the stages can be this script's own functions.
  (renice -n 19 "$BASHPID" >/dev/null && "$@") >"$logs/$name.log" 2>&1 &
  eval "pid_$name=$!"
}
# Waits for a background stage; shows its output, and stops here if it failed.
finish() {
  local name=$1 pid
  eval "pid=\$pid_$name"
  if ! wait "$pid"; then
    cat "$logs/$name.log" >&2
    echo "test: $name failed" >&2
    exit 1
  fi
  grep -E 'warning|error|analyze:|fuzz:' "$logs/$name.log" || true
}

build_asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVCOM_SANITIZE=address,undefined
  cmake --build build-asan -j "$jobs"
}
# ThreadSanitizer: the tests that run the virtual PC's interrupt thread
# against the main line (the serial driver, the UART model, the host lines,
# the link layer), and the end-to-end cases, where both binaries run with it.
build_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVCOM_SANITIZE=thread
  cmake --build build-tsan -j "$jobs" --target tavcom_unit_tests tavcom_e2e_tests
}
# Static analysis over the release build's compile commands, then the fuzz
# targets: a fixed number of runs over their seeds each, so they keep building
# and keep passing their seeds (long runs: scripts/fuzz.sh SECONDS).
analyze_and_fuzz() {
  scripts/analyze.sh build
  if command -v clang++-14 >/dev/null || command -v clang++ >/dev/null; then
    scripts/fuzz.sh --runs 2000
  else
    echo "test: clang++ not found, fuzz targets skipped"
  fi
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"

background asan build_asan
ctest --test-dir build --output-on-failure -j 4 --timeout 300
finish asan

background tsan build_tsan
ctest --test-dir build-asan --output-on-failure -j 4 --timeout 300
finish tsan

background checks analyze_and_fuzz
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
timeout 600 build-tsan/tests/tavcom_unit_tests \
  --gtest_filter='*Serial*:*Uart*:*Tty*:Link*:Receive*:Jobs*:*Line*:ComPort*:Tracing*:HeldByte*'
ctest --test-dir build-tsan --output-on-failure -j 4 --timeout 300 \
  -R '^(E2e|UploadE2e|LinkE2e|Faults/|Floods/|Signals/|Unplugged\.|ModemOutputs\.|Keys\.|Ser2net\.|PyserialPortManager\.)'
unset TSAN_OPTIONS
finish checks
echo "test: all passed"
