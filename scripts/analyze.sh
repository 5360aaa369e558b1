#!/usr/bin/env bash
# Static analysis of the program and the simulator: the layering check
# (scripts/check_layers.py, which also holds every program file to 600
# lines), clang-tidy with the checks of .clang-tidy (bugprone, cert,
# performance, and no function over 80 lines) and cppcheck (warning, performance,
# portability). Fails on any finding. Each suppression below and
# in .clang-tidy says why it is there.
#
#   scripts/analyze.sh [BUILD_DIR]   (default build: needs compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)
# The folders analysed are the layer list of the layering check, bottom
# first, and the simulator: one list, so that a new layer is read here too.
listed=$(scripts/check_layers.py --list)
mapfile -t sources <<<"$listed"
# The backends this machine does not build (the Windows ones on Linux) have
# no compile commands here and cannot be parsed without their headers.
other_backends=(host/windows machine/windows)
status=0

if ! scripts/check_layers.py; then
  echo "analyze: includes against the layer order, or a program file over its length" >&2
  status=1
fi

if [[ ! -f $build/compile_commands.json ]]; then
  echo "analyze: $build/compile_commands.json missing (configure $build first)" >&2
  exit 1
fi

# The program's sources clang-tidy reads, the longest first, so that the
# last to start is a short one and the cores end together.
mapfile -t analysed < <(find "${sources[@]}" -name '*.cpp' -not -path "${other_backends[0]}/*" -not -path "${other_backends[1]}/*" \
  -printf '%s %p\n' | sort -rn | cut -d' ' -f2-)
# A file of the program the build compiles and no analysis reads (a folder
# not in the list, a source not named *.cpp) fails the stage.
unread=$(APART=$(scripts/check_layers.py --apart) python3 - "$build" "${analysed[@]}" <<'PY'
import json, os, sys
root = os.getcwd()
apart = os.environ["APART"].split()
build = os.path.realpath(sys.argv[1])
analysed = {os.path.realpath(f) for f in sys.argv[2:]}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if not path.startswith(root + "/") or path.startswith(build + "/"):
        continue
    rel = os.path.relpath(path, root)
    top = rel.split("/")[0]
    if top in apart or os.path.isfile(os.path.join(root, top, "CMakeCache.txt")):
        continue  # the tests, the benchmark, a build tree's own files
    if path not in analysed:
        print(rel)
PY
)
if [[ -n $unread ]]; then
  while read -r file; do echo "$file: compiled into the program and not analysed"; done <<<"$unread" >&2
  status=1
fi
echo "analyze: ${#analysed[@]} sources of ${sources[*]};" \
  "not read here: ${other_backends[*]} ($(find "${other_backends[@]}" -name '*.cpp' | wc -l) sources, the other system's backends)"

tidy=
for t in clang-tidy-14 clang-tidy; do
  if command -v "$t" >/dev/null; then tidy=$t; break; fi
done
if [[ -n $tidy ]]; then
  out=$(mktemp)
  err=$(mktemp)
  # Findings in the program's own headers too (a header is reported once
  # for each source that includes it; sort -u folds them), not in the
  # system's.
  filter="^$(printf '%s' "$PWD" | sed 's#[][\.*^$+?(){}|]#\\&#g')/($(IFS='|'; echo "${sources[*]}"))/"
  tidy_status=0
  printf '%s\0' "${analysed[@]}" |
    xargs -0 -P "$jobs" -n 1 "$tidy" -p "$build" --quiet --header-filter="$filter" >"$out" 2>"$err" ||
    tidy_status=$?
  if grep -qE '(warning|error):' "$out"; then
    grep -E '(warning|error):' "$out" | sort -u >&2
    echo "analyze: clang-tidy findings" >&2
    status=1
  elif ((tidy_status != 0)); then
    grep -v 'warnings\? generated\.$' "$err" >&2 || true
    echo "analyze: clang-tidy failed (status $tidy_status)" >&2
    status=1
  else
    echo "analyze: clang-tidy clean"
  fi
  rm -f "$out" "$err"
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
      --suppress=virtualCallInConstructor:host/posix/tty_line.h \
      --suppress=virtualCallInConstructor:host/net_line.h \
      -i "${other_backends[0]}" -i "${other_backends[1]}" \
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
