#!/usr/bin/env bash
# Host fault injection, every case: each job kind with every host call of
# each kind failing in turn, with every error that call can give (the test
# command, scripts/test.sh, runs a fixed sample of them). Needs the release
# build's tavcom, tavcom-sim and tests/fault_shim.so (configured with the
# tests): builds them in BUILD (default build/) when missing.
#
#   scripts/fault_injection.sh                       # every case
#   scripts/fault_injection.sh build --job upload    # options of tests/faultinj/fault_stage.py
#
# One JSON line per case goes to BUILD/fault_injection.jsonl; the summary
# names each kind of failure with an example case.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [[ $# -gt 0 && $1 != -* ]]; then
  build=$1
  shift
fi
if [[ ! -x $build/tavcom || ! -x $build/tavcom-sim || ! -f $build/tests/fault_shim.so ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j "$(nproc)" --target tavcom tavcom-sim tavcom_fault_shim
fi
exec python3 tests/faultinj/fault_stage.py --build "$build" --out "$build/fault_injection.jsonl" "$@"
