#!/usr/bin/env bash
# Builds and runs every test: the layering check, the release build, its
# Debian package, the sanitizer builds, the fuzz targets over their seeds and
# the static analysis.
#
# The end-to-end cases spend most of their time waiting on the line, so the
# next stage's build runs beside each test run, at the lowest priority: the
# tests keep the processor whenever they want it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The layering check reads only the include lines: it runs before any build,
# so that an include against the layer order fails at once.
scripts/check_layers.py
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
# ThreadSanitizer: the unit tests that run threads against their main line
# (label "threads": the virtual PC's interrupt thread under the driver, the
# link and the jobs, the UART model, the host lines), and the end-to-end cases
# (label "end_to_end"), where both binaries run with it.
build_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVCOM_SANITIZE=thread
  cmake --build build-tsan -j "$jobs" --target tavcom_threaded_unit_tests tavcom_e2e_tests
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

# The Windows build, cross-compiled with mingw-w64 and run under Wine: the
# OS-free unit tests, then tavcom.exe against the Linux simulator over a pty
# made COM5, tcp: and rfc2217:, every file compared with the Linux build's.
wine_stage() {
  cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DTAVCOM_TESTS=ON
  cmake --build build-win -j "$jobs"
  scripts/wine_e2e.sh build build-win
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"

background asan build_asan
ctest --test-dir build --output-on-failure -j 4 --timeout 300
package_check
finish asan

background tsan build_tsan
ctest --test-dir build-asan --output-on-failure -j 4 --timeout 300
finish tsan

background checks analyze_and_fuzz
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir build-tsan --output-on-failure -j 4 --timeout 300 -L '^(threads|end_to_end)$'
unset TSAN_OPTIONS
finish checks
wine_stage
echo "test: all passed"
