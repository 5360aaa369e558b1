#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, ASan+UBSan) in build-fuzz and runs
# them side by side.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   each target for SECONDS (default 60),
#                                           FUZZ_FORKS processes each (default 4)
#   scripts/fuzz.sh --runs N [TARGET...]    each target N runs over its corpus,
#                                           one process (what the test command does)
#   scripts/fuzz.sh --merge [TARGET...]     cuts each committed corpus down to the
#                                           inputs that add coverage (-merge=1), taking
#                                           in what tests/fuzz/make_seeds.py wrote
#                                           (build-fuzz/seeds/<target>) and what longer
#                                           runs found (build-fuzz/corpus/<target>)
#
# Targets: table_file receive arguments rfc2217 (default: all). Seeds come from
# tests/fuzz/<target>/corpus (committed; only --merge writes there); what a run finds goes
# into build-fuzz/corpus/<target>, crashes into build-fuzz/artifacts/, logs into
# build-fuzz/logs/<target>.log. The last cov/ft line of each log is printed.
# Paths are absolute: the arguments target works inside a scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=time
amount=60
if [[ ${1:-} == --runs ]]; then
  mode=runs
  amount=${2:?--runs needs a number}
  shift 2
elif [[ ${1:-} == --merge ]]; then
  mode=merge
  shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
  amount=$1
  shift
fi
targets=("$@")
((${#targets[@]})) || targets=(table_file receive arguments rfc2217)
forks=${FUZZ_FORKS:-4}

cxx=${FUZZ_CXX:-}
if [[ -z $cxx ]]; then
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
if [[ -z $cxx ]]; then
  echo "fuzz: clang++ not found" >&2
  exit 1
fi

build=$root/build-fuzz
# The layers in batches (a unity build): half the processor time of one
# file at a time, for the same code.
CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVCOM_FUZZ=ON -DTAVCOM_TESTS=OFF \
  -DTAVCOM_SANITIZE=address,undefined -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

mkdir -p "$build/logs" "$build/artifacts"
pids=()
for t in "${targets[@]}"; do
  bin=$build/tests/fuzz/fuzz_$t
  seeds=$root/tests/fuzz/$t/corpus
  work=$build/corpus/$t
  log=$build/logs/$t.log
  mkdir -p "$work"
  common=(-artifact_prefix="$build/artifacts/$t-" -print_final_stats=1)
  if [[ $mode == merge ]]; then
    # Into an empty folder: libFuzzer keeps, smallest first, each input that
    # reaches something the ones kept before it did not.
    merged=$build/corpus-merged/$t
    rm -rf "$merged"
    mkdir -p "$merged"
    inputs=("$seeds")
    [[ -d $build/seeds/$t ]] && inputs+=("$build/seeds/$t")
    inputs+=("$work")
    "$bin" "${common[@]}" -merge=1 "$merged" "${inputs[@]}" >"$log" 2>&1 &
  elif [[ $mode == runs ]]; then
    # From the seeds only, the same inputs every time. libFuzzer writes what
    # it finds into the first directory named: an empty scratch one, never
    # the committed seeds.
    scratch=$build/corpus-runs/$t
    rm -rf "$scratch"
    mkdir -p "$scratch"
    "$bin" "${common[@]}" -runs="$amount" -seed=1 "$scratch" "$seeds" >"$log" 2>&1 &
  else
    "$bin" "${common[@]}" -max_total_time="$amount" -fork="$forks" "$work" "$seeds" >"$log" 2>&1 &
  fi
  pids+=($!)
done

# A kept input that came with a name (a seed of make_seeds.py) keeps it; the
# others are named by their SHA-1, as libFuzzer writes them.
name_seeds() {
  local merged=$1 dir f name sum
  shift
  for dir in "$@"; do
    for f in "$dir"/*; do
      [[ -f $f ]] || continue
      name=$(basename "$f")
      [[ $name =~ ^[0-9a-f]{40}$ ]] && continue
      sum=$(sha1sum "$f" | cut -d' ' -f1)
      if [[ -e $merged/$sum ]]; then mv "$merged/$sum" "$merged/$name"; fi
    done
  done
}

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  ok=1
  if ! wait "${pids[$i]}"; then
    ok=0
    status=1
    echo "fuzz: $t FAILED, see $build/logs/$t.log and $build/artifacts/" >&2
    grep -E 'ERROR|property failed|SUMMARY' "$build/logs/$t.log" | head -5 >&2 || true
  fi
  if [[ $mode == merge ]]; then
    ((ok)) || continue
    seeds=$root/tests/fuzz/$t/corpus
    merged=$build/corpus-merged/$t
    name_seeds "$merged" "$seeds" "$build/seeds/$t"
    before=$(find "$seeds" -type f | wc -l)
    find "$seeds" -type f -delete
    cp "$merged"/* "$seeds"/
    echo "fuzz: $t: $before seeds before, $(find "$seeds" -type f | wc -l) kept"
    continue
  fi
  last=$(grep -E 'cov: [0-9]+' "$build/logs/$t.log" | tail -n1 || true)
  # A forked run prints no final stats of its own; its last line begins with the count.
  runs=$(grep -E 'stat::number_of_executed_units' "$build/logs/$t.log" | awk '{s+=$2} END {if (s) print s}' || true)
  echo "fuzz: $t: ${last:-no coverage line}${runs:+ (executed units: $runs)}"
done
exit $status
