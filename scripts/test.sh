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

# The fuzz targets, a fixed number of runs over their seeds each, so they keep
# building and keep passing their seeds (long runs: scripts/fuzz.sh SECONDS).
if command -v clang++-14 >/dev/null || command -v clang++ >/dev/null; then
  scripts/fuzz.sh --runs 2000
else
  echo "test: clang++ not found, fuzz targets skipped" >&2
fi

# Static analysis over the release build's compile commands.
scripts/analyze.sh build
