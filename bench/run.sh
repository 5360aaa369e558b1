#!/usr/bin/env bash
# Every benchmark of tavcom against tavcom-sim, in one run: prints one table,
# writes bench/out/results.json and bench/out/chart.svg.
# Usage: bench/run.sh [--build DIR] [--paced]   (default build; built when missing)
#   --paced: figures 1-3 alone, with nothing beside them (to compare two builds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
paced=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --build=*) build=${1#--build=}; shift ;;
    --paced) paced=(--paced); shift ;;
    -h|--help) sed -n '2,5p' "$0"; exit 0 ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ ! -x $build/tavcom || ! -x $build/tavcom-sim ]]; then
  echo "bench: building tavcom and tavcom-sim in $build" >&2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target tavcom tavcom-sim >/dev/null
fi
# The chart needs gnuplot; as root it can be installed from Debian's packages.
if ! command -v gnuplot >/dev/null && [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
  echo "bench: installing gnuplot-nox for the chart" >&2
  (apt-get install -y -qq gnuplot-nox >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq gnuplot-nox >/dev/null 2>&1; }) ||
    echo "bench: gnuplot-nox could not be installed; the chart is skipped" >&2
fi
exec python3 bench/bench.py --build "$build" --out bench/out "${paced[@]}"
