#!/usr/bin/env bash
# Static analysis of the program and the simulator: the layering check
# (scripts/check_layers.py), clang-tidy with the checks of .clang-tidy
# (bugprone, cert, performance) and cppcheck (warning, performance,
# portability). Fails on any finding. Each suppression below and
# in .clang-tidy says why it is there.
#
#   scripts/analyze.sh [BUILD_DIR]   (default build: needs compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)
sources=(shell console serial link upload decode sim)
# The host backend this machine does not build (the Windows one on Linux)
# has no compile commands here and cannot be parsed without its headers.
other_backend=platform/windows
status=0

if ! scripts/check_layers.py; then
  echo "analyze: includes against the layer order" >&2
  status=1
fi

if [[ ! -f $build/compile_commands.json ]]; then
  echo "analyze: $build/compile_commands.json missing (configure $build first)" >&2
  exit 1
fi

tidy=
for t in clang-tidy-14 clang-tidy; do
  if command -v "$t" >/dev/null; then tidy=$t; break; fi
done
if [[ -n $tidy ]]; then
  out=$(mktemp)
  find "${sources[@]}" -name '*.cpp' -not -path "$other_backend/*" -print0 |
    xargs -0 -P "$jobs" -n 4 "$tidy" -p "$build" --quiet >"$out" 2>/dev/null || true
  if grep -qE '(warning|error):' "$out"; then
    grep -E '(warning|error):' "$out" | sort -u >&2
    echo "analyze: clang-tidy findings" >&2
    status=1
  else
    echo "analyze: clang-tidy clean"
  fi
  rm -f "$out"
else
  echo "analyze: clang-tidy not found, skipped" >&2
fi

if command -v cppcheck >/dev/null; then
  # virtualCallInConstructor: TtyLine's and NetLine's destructors put the line
  #   back through their own restore(), the one they mean to call; no subclass
  #   overrides it (Rfc2217Line keeps NetLine's).
  # uselessCallsSubstr, passedByValue in sim/: option parsing and a trace
  #   callback, run once per option or per traced line.
  if ! cppcheck -q --error-exitcode=1 --enable=warning,performance,portability --std=c++20 --language=c++ \
      --inline-suppr -I . -j "$jobs" \
      --suppress=virtualCallInConstructor:platform/posix/tty_line.h \
      --suppress=virtualCallInConstructor:platform/net_line.h \
      -i "$other_backend" \
      --suppress=uselessCallsSubstr:sim/main.cpp \
      --suppress=passedByValue:sim/server.cpp \
      "${sources[@]}"; then
    echo "analyze: cppcheck findings" >&2
    status=1
  else
    echo "analyze: cppcheck clean"
  fi
else
  echo "analyze: cppcheck not found, skipped" >&2
fi
exit $status
