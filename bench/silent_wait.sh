#!/usr/bin/env bash
# Processor use of a 9 s wait for a register that never answers.
# Usage: bench/silent_wait.sh [build-dir] [wait-ms]   (default build, 9000)
# Builds bench/silent_wait.cpp against the driver and the virtual PC, runs it on
# a pty whose far side stays silent, and prints (user+sys) / wall.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
wait_ms=${2:-9000}
if [ ! -f "$build/libtavcom_serial.a" ] || [ ! -f "$build/libtavcom_machine.a" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target tavcom_serial tavcom_machine tavcom_host >/dev/null
fi
mkdir -p bench/out
g++ -std=c++20 -O2 -I. bench/silent_wait.cpp "$build/libtavcom_serial.a" "$build/libtavcom_machine.a" "$build/libtavcom_host.a" \
  -lutil -pthread -o bench/out/silent_wait
exec bench/out/silent_wait "$wait_ms"
