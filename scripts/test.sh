#!/usr/bin/env bash
# Builds and runs every test: the layering check, the release build, its
# Debian package, the release tavcom in a Linux guest through the kernel's
# serial drivers, the sanitizer builds, the Windows build under Wine, the
# fuzz targets over their seeds and the static analysis.
#
# The end-to-end cases spend most of their time waiting out the register's
# time-outs, so the tests do not run one stage after another: each stage's
# tests start as soon as its build is done and run beside the later stages,
# many more tests at once than there are cores. The builds, the analysis and
# the fuzz runs come one after another at the lowest priority: the tests
# keep the processor whenever they want it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The layering check reads only the sources (their include lines and their
# length): it runs before any build, so that an include against the layer
# order or a file grown too long fails at once.
scripts/check_layers.py
jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
# Tests per CTest run: the waiting cases need about 32 side by side to end
# with the longest of them (36 s); the CPU they use is a small part of it.
test_jobs=$(( 2 * jobs > 32 ? 2 * jobs : 32 ))
logs=$(mktemp -d)
started=()
# Each background stage in a process group of its own, so that a failure
# stops it with all it started.
set -m
# A failing stage ends the run: stop what still runs beside it.
trap 'for pid in $(jobs -p); do kill -- "-$pid" 2>/dev/null || true; done; rm -rf "$logs"' EXIT

# Runs "$@" in the background, its output kept in a log, its exit status
# and its time beside it. Its input is /dev/null: a stage in the background
# of a terminal would stop at a read from it.
background() {
  local name=$1
  shift
  # A subshell, so that the stages can be this script's own functions.
  (
    set +e
    # shellcheck disable=SC2030  # for after, which runs inside this subshell
    current=$name
    echo "$SECONDS" >"$logs/$name.start"
    (set -e; "$@")
    echo $? >"$logs/$name.rc"
    echo "from $(<"$logs/$name.start") s to $SECONDS s" >"$logs/$name.time"
  ) </dev/null >"$logs/$name.log" 2>&1 &
  eval "pid_$name=$!"
  started+=("$name")
}
# Stops here, showing its output, if a stage that has ended failed.
check() {
  local name
  for name in "${started[@]}"; do
    [[ -f $logs/$name.rc && $(<"$logs/$name.rc") != 0 ]] || continue
    cat "$logs/$name.log" >&2
    echo "test: $name failed" >&2
    exit 1
  done
}
# Waits for a background stage; shows what it found, and stops here if it failed.
finish() {
  local name=$1 pid
  eval "pid=\$pid_$name"
  wait "$pid" || true
  [[ -f $logs/$name.rc ]] || echo 1 >"$logs/$name.rc"
  check
  grep -E 'warning:|error:|tests passed|Total Test time|package:|wine e2e:|vm e2e: (kernel|booting|figure|all passed)|analyze:|fuzz:|fault injection: [0-9]|skipped|without root:' "$logs/$name.log" || true
  echo "test: $name passed, $(<"$logs/$name.time")"
}
# Notes in the output where the run is, in seconds from its start.
step() {
  echo "test: $* at $SECONDS s"
}
# The builds and the other work that only wants the processor.
low() {
  nice -n 19 "$@"
}
# Runs "$@" once the stage named first has passed.
after() {
  local stage=$1
  shift
  while [[ ! -f $logs/$stage.rc ]]; do sleep 1; done
  [[ $(<"$logs/$stage.rc") == 0 ]] || { echo "test: $stage failed"; return 1; }
  # The waiting stage's own time begins here ($current: set by background).
  # shellcheck disable=SC2031
  echo "$SECONDS" >"$logs/$current.start"
  "$@"
}
# One CTest run over a build tree; "$@" adds to its arguments.
tests_in() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 300 "$@"
}

# The sanitizer and Windows builds compile the program and the simulator in
# batches too (unity builds), as the tests always are: the same code for a
# fraction of the processor time. The release build keeps one file at a time,
# the form the static analysis reads and a plain build has. The sanitizer
# builds keep only the line tables of the debug information (-g1): a report's
# frames, inlined ones too, with their lines, are all that is read of it.
build_asan() {
  low cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DTAVCOM_SANITIZE=address,undefined -DCMAKE_UNITY_BUILD=ON
  low cmake --build build-asan -j "$jobs"
}
# ThreadSanitizer: the unit tests that run threads against their main line
# (label "threads": the virtual PC's interrupt thread under the driver, the
# link and the jobs, the UART model, the host lines), and the end-to-end cases
# (label "end_to_end"), where both binaries run with it.
build_tsan() {
  low cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DTAVCOM_SANITIZE=thread -DCMAKE_UNITY_BUILD=ON
  low cmake --build build-tsan -j "$jobs" --target tavcom_threaded_unit_tests tavcom_e2e_tests
}
tsan_tests() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" tests_in build-tsan -L '^(threads|end_to_end)$'
}
# Static analysis over the release build's compile commands, then the fuzz
# targets: a fixed number of runs over their seeds each, so they keep building
# and keep passing their seeds (long runs: scripts/fuzz.sh SECONDS).
analyze_and_fuzz() {
  low scripts/analyze.sh build
  if command -v clang++-14 >/dev/null || command -v clang++ >/dev/null; then
    low scripts/fuzz.sh --runs 2000
  else
    echo "test: clang++ not found, fuzz targets skipped"
  fi
}

# Host fault injection (tests/faultinj/): the release tavcom with the N-th
# libc call of a kind failing, over a fixed sample of the cases, 100 a core
# (most take a tenth of a second, the doctor's a second and a half); the
# cases run are listed in build/fault_sample.txt. scripts/fault_injection.sh
# runs every case.
fault_sample() {
  python3 tests/faultinj/fault_stage.py --build build --sample $(( 100 * jobs )) --list build/fault_sample.txt
}

# The Debian package from the release build: made by cpack, unpacked into a
# scratch root (the machine's own /usr is not touched), and run from there:
# its tavcom's version, and one status job against its own simulator on a
# pty. Its manual pages must format, and lintian (when installed) must find
# no error and no warning (the overrides it honours say why each is there).
package_check() {
  local version arch deb root sim_pid='' line status=0
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
  arch=$(dpkg --print-architecture)
  deb=build/tavcom_${version}_${arch}.deb
  rm -f "$deb"
  (cd build && cpack -G DEB >/dev/null)
  [[ -f $deb ]] || { echo "package: $deb was not made" >&2; return 1; }
  dpkg-deb --field "$deb" Depends
  root=$(mktemp -d)
  # shellcheck disable=SC2064  # the root is fixed now, the simulator comes later
  trap "[[ -z \$sim_pid ]] || kill \$sim_pid 2>/dev/null || true; rm -rf '$root'; trap - RETURN" RETURN
  dpkg -x "$deb" "$root"
  local bin=$root/usr/bin
  [[ $("$bin/tavcom" --version) == "tavcom $version" ]] || { echo "package: tavcom --version is wrong" >&2; return 1; }
  [[ $("$bin/tavcom-sim" --version) == "tavcom-sim $version" ]] || { echo "package: tavcom-sim --version is wrong" >&2; return 1; }
  [[ -f $root/usr/share/bash-completion/completions/tavcom ]] || { echo "package: no bash completion" >&2; return 1; }
  for page in tavcom tavcom-sim; do
    MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" >/dev/null || { echo "package: $page(1) does not format" >&2; return 1; }
  done

  # The pty's lock goes to the scratch root: a clean machine may have no
  # /var/lock, and this check is not about the machine's lock directory.
  mkdir "$root/run" "$root/locks"
  "$bin/tavcom-sim" --linger 300 --state "$root/register" >"$root/sim.out" 2>"$root/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do [[ -s $root/sim.out ]] && break; sleep 0.05; done
  line=$(head -n1 "$root/sim.out")
  [[ -n $line ]] || { echo "package: the simulator gave no pty" >&2; cat "$root/sim.err" >&2; return 1; }
  (cd "$root/run" && TAVCOM_COM1=$line TAVCOM_LOCK_DIR=$root/locks TAVCOM_EXIT_STATUS=1 "$bin/tavcom" 1 000000 99 0 00 1 status.txt err.txt) || status=$?
  if ((status != 0)) || [[ -e $root/run/err.txt ]] || ! grep -q '^STATUS = ' "$root/run/status.txt"; then
    echo "package: the installed tavcom's status job failed (exit $status)" >&2
    cat "$root/run/err.txt" "$root/run/status.txt" >&2 2>/dev/null || true
    return 1
  fi
  echo "package: $deb runs from a scratch root"

  if command -v lintian >/dev/null; then
    local found
    found=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
    grep -v '^running with root privileges' <<<"$found" || true
    ((status == 0)) || { echo "package: lintian found errors or warnings" >&2; return 1; }
    echo "package: lintian clean"
  else
    echo "package: lintian not installed, skipped"
  fi
}

# The end-to-end cases and the demo once more as a user without root: uid
# 65534 (nobody), its own group and no other. Root opens a device whatever its
# mode or its exclusive mark, and writes a lock folder whatever its mode, so
# the release tests alone would hide what a shop's normal user meets. A case
# that needs root says so in its name and skips itself here. CTest reads the
# release build's tests through a folder of the user's own, where it writes
# its logs; HOME and TMPDIR are a fresh folder of the user's too.
without_root() {
  if (($(id -u) != 0)); then
    echo "without root: the release tests ran without root already"
    return 0
  fi
  local uid=65534 scratch dir opened=''
  scratch=$(mktemp -d)
  # A clone inside a folder other users may not enter (mktemp -d makes them
  # 0700): the user is let through the folders above it, search only, and
  # their modes are put back when the stage ends.
  dir=$PWD
  while [[ $dir != / ]]; do
    if [[ -O $dir && $(stat -c %A "$dir") != *[xt] ]]; then
      chmod o+x "$dir" && opened+=" '$dir'"
    fi
    dir=$(dirname "$dir")
  done
  # shellcheck disable=SC2064  # the folders are fixed now
  trap "rm -rf '$scratch'; [[ -z \"$opened\" ]] || chmod o-x $opened; trap - RETURN" RETURN
  local as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups env HOME="$scratch" TMPDIR="$scratch")
  if ! "${as[@]}" test -x build/tavcom -a -r tests/fixtures/upload/table01.txt; then
    echo "without root: uid $uid cannot reach $PWD or its build: clone where other users may read" >&2
    return 1
  fi
  mkdir "$scratch/ctest"
  echo "subdirs(\"$PWD/build\")" >"$scratch/ctest/CTestTestfile.cmake"
  chown -R "$uid:$uid" "$scratch"
  "${as[@]}" ctest --test-dir "$scratch/ctest" --output-on-failure -j "$test_jobs" --timeout 300 -L end_to_end
  "${as[@]}" scripts/demo.sh
  echo "without root: demo passed"
}

# The Windows build, cross-compiled with mingw-w64 and run under Wine: the
# OS-free unit tests, then tavcom.exe against the Linux simulator over a pty
# made COM5, tcp: and rfc2217:, every file compared with the Linux build's.
build_win() {
  low cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DTAVCOM_TESTS=ON \
    -DCMAKE_UNITY_BUILD=ON
  low cmake --build build-win -j "$jobs"
}

# The Windows build needs nothing of the release build: it takes what the
# release build leaves of the processor. The other builds follow in two
# chains, each stage's tests as soon as its build is done.
background win_build build_win
step release build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
step release tests
background release tests_in build
background package package_check
# After the release tests, so as not to double their peak of waiting cases.
background without_root after release without_root
background vm scripts/vm_e2e.py build
background faults fault_sample
background tsan_build build_tsan
background wine after win_build scripts/wine_e2e.sh build build-win
background asan_build after win_build build_asan
background tsan after tsan_build tsan_tests
background asan after asan_build tests_in build-asan
background checks after tsan_build analyze_and_fuzz
# Until every stage has ended, or one has failed.
while [[ -n $(jobs -pr) ]]; do
  wait -n || true
  check
done
for stage in "${started[@]}"; do
  finish "$stage"
done
step all passed
