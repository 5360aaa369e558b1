#!/usr/bin/env bash
# Tries tavcom without a cash register: starts the register simulator on a
# pty, reads the items table from it, shows the table, sends it back and
# reads it again to compare. Expects the binaries of the README's first
# command in build/ (or in $TAVCOM_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TAVCOM_BUILD:-build}
tavcom=$(realpath "$build/tavcom" 2>/dev/null || true)
sim=$(realpath "$build/tavcom-sim" 2>/dev/null || true)
if [[ ! -x $tavcom || ! -x $sim ]]; then
  echo "demo: build first: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j" >&2
  exit 1
fi

work=$(mktemp -d /tmp/tavcom-demo-XXXXXX)
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The simulator prints its pty's path first; its trace of the line goes to a file.
"$sim" --trace --linger 300 --state "$work/register" >"$work/sim.out" 2>"$work/line.txt" &
sim_pid=$!
for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.05; done
TAVCOM_COM1=$(head -n1 "$work/sim.out")
export TAVCOM_COM1
# The simulator's pty is the demo's own: its lock file stays in the demo's
# folder, whatever the machine's /var/lock is like.
mkdir "$work/locks"
export TAVCOM_LOCK_DIR=$work/locks
echo "register simulator on $TAVCOM_COM1"
cd "$work"

show() {
  if command -v iconv >/dev/null && iconv -f CP857 -t UTF-8 "$1" >/dev/null 2>&1; then
    iconv -f CP857 -t UTF-8 "$1" | tr -d '\r'
  else
    tr -d '\r' <"$1"
  fi
}

outcome() {  # job name, error file
  if [[ -f $2 ]]; then
    echo "$1: failed: $(show "$2")"
    return 1
  fi
  echo "$1: done (no error file)"
}

echo
echo '$ tavcom 1 000000 20 0 01 1 items.txt err.txt'
rm -f err.txt
"$tavcom" 1 000000 20 0 01 1 items.txt err.txt
outcome "download of table 01" err.txt || { echo "line:"; cat line.txt; exit 1; }
echo
show items.txt
cp items.txt items-before.txt

echo
echo '$ tavcom 1 000000 10 0 01 1 items.txt err.txt'
rm -f err.txt
"$tavcom" 1 000000 10 0 01 1 items.txt err.txt
outcome "upload of table 01" err.txt || exit 1
# What the register made of it: the simulator notes every job it ends.
for _ in $(seq 40); do grep -q 'job ended: upload' line.txt && break; sleep 0.1; done
echo "register: $(grep 'job ended' line.txt | tail -n1 | sed 's/.*-- job ended: //')"

rm -f err.txt
"$tavcom" 1 000000 20 0 01 1 items-after.txt err.txt
outcome "second download of table 01" err.txt || exit 1
if cmp -s items-before.txt items-after.txt; then
  echo "round trip: the register gives back the same table"
else
  echo "round trip: the table came back different:"
  diff <(show items-before.txt) <(show items-after.txt) || true
  exit 1
fi
