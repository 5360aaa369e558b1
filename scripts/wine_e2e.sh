#!/usr/bin/env bash
# The Windows build under Wine: its OS-free unit tests, then tavcom.exe
# against the Linux tavcom-sim, case by case beside the
# Linux tavcom: the message and error files must be byte for byte the same,
# and the time-outs as long.
#   scripts/wine_e2e.sh NATIVE_BUILD WINDOWS_BUILD
# The simulator's pty becomes COM5 of a fresh Wine prefix in a temporary
# folder; the network cases use the simulator's --listen.
set -euo pipefail
native=$(realpath "$1")
windows=$(realpath "$2")
sim=$native/tavcom-sim
linux=$native/tavcom
exe=$windows/tavcom.exe
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns the Unix side's names and arguments into Windows' wide ones
# through the locale's character set: without a UTF-8 locale (an empty
# environment has none) the Turkish letters below would not cross.
export LC_ALL=C.UTF-8
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "wine e2e: $*" >&2; exit 1; }

"$wine" wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
# One server for every run (each start costs seconds). It keeps the pty it
# opened for COM5 as its terminal and dumps its state when that hangs up:
# its output goes nowhere.
wineserver -p >/dev/null 2>&1 || true  # wineboot may have left one running

# The OS-free unit tests, cross-built.
units=$windows/tests/windows/tavcom_unit_tests.exe
if [ -e "$units" ]; then
  "$wine" "$units" --gtest_brief=1 >"$work/units.log" 2>&1 || { cat "$work/units.log" >&2; fail "unit tests failed"; }
  echo "wine e2e: $(grep -a 'PASSED' "$work/units.log" | tr -d '\r')"
fi

# The ZIP: every link of its README (and of the documents beside it)
# resolves inside it.
(cd "$windows" && cpack >/dev/null) || fail "cpack failed"
python3 "$(dirname "$0")/../tests/scripts/package_links_test.py" "$windows"/tavcom-*-windows-x86_64.zip || fail "the ZIP's links"

# The help names what a Windows user has: COM ports and the README beside
# the program, not the Linux devices, lock files and manual page.
help=$("$wine" "$exe" --help 2>/dev/null | tr -d '\r') || fail "tavcom.exe --help failed"
for wanted in "COM1, COM2" "README.md beside tavcom.exe"; do
  [[ $help == *"$wanted"* ]] || fail "tavcom.exe --help does not say: $wanted"
done
for unwanted in /dev/ttyS0 /var/lock "man tavcom"; do
  [[ $help != *"$unwanted"* ]] || fail "tavcom.exe --help names $unwanted"
done
echo "wine e2e: tavcom.exe --help names the COM ports and the README"

# --ports --json: the keys of the Linux build, in its order (compared where
# both list a port: Wine's COM1, a machine's ttyS0).
keys='import json, sys; ports = json.load(sys.stdin); print(" ".join(ports[0]) if ports else "")'
win_keys=$("$wine" "$exe" --ports --json 2>/dev/null | tr -d '\r' | python3 -c "$keys") || fail "tavcom.exe --ports --json"
linux_keys=$("$linux" --ports --json | python3 -c "$keys") || fail "tavcom --ports --json"
if [ -n "$win_keys" ] && [ -n "$linux_keys" ]; then
  [ "$win_keys" = "$linux_keys" ] || fail "--ports --json: tavcom.exe gives $win_keys, tavcom $linux_keys"
  echo "wine e2e: --ports --json has the same keys on both systems"
else
  echo "wine e2e: --ports --json: no port listed on one side, keys not compared"
fi

# Starts the simulator with "$@"; its first line (a pty or an address) in $line.
start_sim() {
  exec {out}< <(exec "$sim" --state "$work/state" "$@" 2>>"$work/sim.log")
  sim_pid=$!
  read -r -t 10 line <&$out || fail "the simulator did not start"
  if [[ $line == /dev/* ]]; then
    ln -sfn "$line" "$WINEPREFIX/dosdevices/com5"
    win_line=COM5
  else
    win_line=$line
  fi
}
stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# run_both NAME ARGS...: the same job by tavcom.exe and by tavcom, each
# against a fresh simulator started with $SIM_ARGS; the message file is the
# argument "MSG", the error file "ERR". Sets win_ms and linux_ms, the wall
# time of each side, and win_run_ms and linux_run_ms, the time each run
# itself tells in its events' end (Wine's own start-up is not in it).
run_both() {
  local name=$1
  shift
  local side t0 t1
  for side in win linux; do
    local dir=$work/$name.$side
    mkdir -p "$dir"
    # shellcheck disable=SC2086
    start_sim $SIM_ARGS
    local args=()
    for a in "$@"; do
      case $a in
        MSG) args+=("$MSG_NAME") ;;
        ERR) args+=(err.txt) ;;
        *) args+=("$a") ;;
      esac
    done
    [ -n "${INPUT:-}" ] && cp "$INPUT" "$dir/$MSG_NAME"
    t0=$(date +%s%N)
    if [ $side = win ]; then
      (cd "$dir" && TAVCOM_COM1=$win_line TAVCOM_EVENTS=events.jsonl timeout 120 "$wine" "$exe" "${args[@]}" </dev/null >out.txt 2>&1) ||
        fail "$name: tavcom.exe exited with $?"
    else
      local lin=$line
      # Its lock files in the stage's own folder, never the machine's.
      (cd "$dir" && TAVCOM_COM1=$lin TAVCOM_LOCK_DIR=$work TAVCOM_EVENTS=events.jsonl timeout 120 "$linux" "${args[@]}" </dev/null >out.txt 2>&1) ||
        fail "$name: tavcom exited with $?"
    fi
    t1=$(date +%s%N)
    eval "${side}_ms=$(((t1 - t0) / 1000000))"
    local run_ms
    run_ms=$(tr -d '\r' <"$dir/events.jsonl" | sed -n 's/^{"event":"end",.*"elapsed_ms":\([0-9]*\)}$/\1/p')
    [ -n "$run_ms" ] || fail "$name: no end in the $side run's events"
    eval "${side}_run_ms=$run_ms"
    stop_sim
  done
  for f in "$MSG_NAME" err.txt; do
    if [ -e "$work/$name.linux/$f" ] || [ -e "$work/$name.win/$f" ]; then
      cmp -s "$work/$name.linux/$f" "$work/$name.win/$f" || fail "$name: $f differs from the Linux build's"
    fi
  done
  echo "wine e2e: $name: same files as Linux (tavcom.exe ${win_ms} ms, tavcom ${linux_ms} ms)"
}

# The time a failing job takes is its time-outs: as long as on Linux. The
# run's own count, not the wall clock: starting a Wine process on a loaded
# machine alone can take a second or two more.
same_time() {
  local d=$((win_run_ms - linux_run_ms))
  ((d < 0)) && d=$((-d))
  ((d < 1000)) || fail "$1: $win_run_ms ms under Wine, $linux_run_ms ms on Linux (by their events)"
  echo "wine e2e: $1: the time-outs took $win_run_ms ms under Wine, $linux_run_ms ms on Linux"
}

for kind in pty tcp rfc2217; do
  case $kind in
    pty) SIM_ARGS= ;;
    *) SIM_ARGS="--listen $kind:0" ;;
  esac
  INPUT= MSG_NAME=status.txt run_both "$kind-status" 1 000000 99 0 00 1 MSG ERR
  [ -s "$work/$kind-status.win/status.txt" ] || fail "$kind-status: no status lines"
  INPUT= MSG_NAME=table11.txt run_both "$kind-download" 1 000000 20 0 11 1 MSG ERR
  [ -s "$work/$kind-download.win/table11.txt" ] || fail "$kind-download: no table"
  # The upload round trip: what tavcom.exe read goes back, and comes out the same.
  INPUT=$work/$kind-download.win/table11.txt MSG_NAME=table11.txt run_both "$kind-upload" 1 000000 10 0 11 1 MSG ERR
  [ ! -e "$work/$kind-upload.win/err.txt" ] || fail "$kind-upload: $(cat "$work/$kind-upload.win/err.txt")"
done
INPUT= MSG_NAME=table11.txt run_both "pty-download-again" 1 000000 20 0 11 1 MSG ERR
cmp -s "$work/pty-download.win/table11.txt" "$work/pty-download-again.win/table11.txt" ||
  fail "the table read back after the upload differs"

# Failures: a NAK storm (code 11, shown 12) and a silent register (code 9,
# shown 10, after three 3000 ms windows), the error file as on Linux.
SIM_ARGS="--nak 3" INPUT= MSG_NAME=status.txt run_both "pty-nak-storm" 1 000000 99 0 00 1 MSG ERR
grep -q '^Hata:12 ' "$work/pty-nak-storm.win/err.txt" || fail "nak storm: $(cat "$work/pty-nak-storm.win/err.txt")"
same_time nak-storm
SIM_ARGS="--silent 3" INPUT= MSG_NAME=status.txt run_both "pty-silent" 1 000000 99 0 00 1 MSG ERR
grep -q '^Hata:10 ' "$work/pty-silent.win/err.txt" || fail "silent: $(cat "$work/pty-silent.win/err.txt")"
((win_run_ms >= 9000)) || fail "silent register: gave up after $win_run_ms ms"
same_time silent
SIM_ARGS="--listen tcp:0 --silent 3" INPUT= MSG_NAME=status.txt run_both "tcp-silent" 1 000000 99 0 00 1 MSG ERR
same_time tcp-silent

# tavcom.exe --doctor against one line fault each, on the line kinds where
# the fault shows: its verdict and exit status. A raw tcp: line carries no
# rate, so the wrong rate is for the COM port and RFC 2217 only. Each run
# waits protocol time, and the scan stops at the first rate that answers.
#   kind | simulator | doctor's arguments after --doctor | exit | phrase
doctor_cases='
pty     |                                 | 1                             | 0 | ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 9600
tcp     |                                 | 1                             | 0 | ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 9600
rfc2217 | --code 004711 --number 3        | 1 --code 4711 --number 3      | 0 | ready: tavcom 3 004711 99 0 00 1 status.txt err.txt 9600
pty     | --code 004711 --number 3        | 1 --code 4711 --number 3      | 0 | ready: tavcom 3 004711 99 0 00 1 status.txt err.txt 9600
pty     | --code 123456                   | 1                             | 1 | 4. register FAIL the register answers at 9600 but refuses code 000000
tcp     | --code 123456                   | 1                             | 1 | 4. register FAIL the register answers at 9600 but refuses code 000000
pty     | --echo                          | 1                             | 1 | 3. cable    FAIL the line echoes what the PC sends
tcp     | --echo                          | 1                             | 1 | 3. cable    FAIL the line echoes what the PC sends
rfc2217 | --echo                          | 1                             | 1 | 3. cable    FAIL the line echoes what the PC sends
pty     | --rate 19200 --trace            | 1                             | 0 | ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 19200
rfc2217 | --rate 19200                    | 1                             | 0 | ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 19200
rfc2217 | --modem-lines off               | 1                             | 1 | 2. lines    FAIL DSR off, CTS off
'
trim() { local t=$1; t=${t#"${t%%[![:space:]]*}"}; printf '%s' "${t%"${t##*[![:space:]]}"}"; }
while IFS="|" read -r -u 3 kind sim_args doctor_args want phrase; do
  kind=$(trim "$kind")
  [ -n "$kind" ] || continue
  sim_args=$(trim "$sim_args") doctor_args=$(trim "$doctor_args") want=$(trim "$want") phrase=$(trim "$phrase")
  name="doctor $kind ${sim_args:-ready}"
  : >"$work/sim.log"
  listen=
  [ "$kind" = pty ] || listen="--listen $kind:0"
  # shellcheck disable=SC2086
  start_sim $listen $sim_args
  t0=$(date +%s%N)
  rc=0
  # shellcheck disable=SC2086
  TAVCOM_COM1=$win_line timeout 120 "$wine" "$exe" --doctor $doctor_args </dev/null >"$work/doctor.txt" 2>&1 || rc=$?
  t1=$(date +%s%N)
  stop_sim
  out=$(tr -d '\r\0' <"$work/doctor.txt")
  [ "$rc" = "$want" ] || fail "$name: exit $rc, not $want:"$'\n'"$out"
  [[ $out == *"$phrase"* ]] || fail "$name: no \"$phrase\":"$'\n'"$out"
  # The rate Wine's serial layer gives the pty is what its far side reads:
  # the register at 19200 hears the PC's 9600 garbled, then the scan's 19200 clean.
  if [ "$kind" = pty ] && [[ $sim_args == *"--rate 19200"* ]]; then
    grep -q "sent at 9600 baud, the register at 19200 hears" "$work/sim.log" ||
      fail "$name: the pty's far side never read 9600 from Wine"
  fi
  echo "wine e2e: $name: exit $rc, $phrase ($(((t1 - t0) / 1000000)) ms)"
done 3<<<"$doctor_cases"

# A file name with Turkish letters, from the wide command line to the file.
SIM_ARGS="--listen tcp:0" INPUT= MSG_NAME="durum_şğüıöçİ.txt" run_both "turkish-name" 1 000000 99 0 00 1 MSG ERR
[ -s "$work/turkish-name.win/durum_şğüıöçİ.txt" ] || fail "the Turkish file name was not written"
tr -d '\r' <"$work/turkish-name.win/events.jsonl" | grep -q '^{"event":"end",.*"message_file_size":[1-9]' ||
  fail "turkish-name: the events' end gives no size of the message file"
echo "wine e2e: turkish-name: the events' end gives the message file's size"

# A user whose name has Turkish letters has them in TEMP: the doctor's
# scratch files go there, and --tables writes into a folder of such a name.
# Wine takes TEMP and TMP from its registry, so cmd.exe sets them for the
# doctor it starts.
turkish_temp=$WINEPREFIX/drive_c/Kullanıcı/Öğe
mkdir -p "$turkish_temp"
start_sim
rc=0
TAVCOM_COM1=$win_line timeout 200 "$wine" cmd /c \
  "set TEMP=C:\\Kullanıcı\\Öğe&& set TMP=C:\\Kullanıcı\\Öğe&& $(winepath -w "$exe") --doctor 1 --tables C:\\Kullanıcı\\Öğe\\Ürünler" \
  </dev/null >"$work/doctor.txt" 2>&1 || rc=$?
stop_sim
out=$(tr -d '\r\0' <"$work/doctor.txt")
[ "$rc" = 0 ] || fail "doctor with a Turkish TEMP: exit $rc:"$'\n'"$out"
[[ $out == *"ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 9600"* ]] || fail "doctor with a Turkish TEMP: not ready:"$'\n'"$out"
grep -aq '^  11 table-11.txt: [1-9][0-9]* records' <<<"$out" || fail "doctor --tables into a Turkish folder:"$'\n'"$out"
[ -s "$turkish_temp/Ürünler/table-11.txt" ] || fail "doctor --tables: no $turkish_temp/Ürünler/table-11.txt"
[ -z "$(ls "$turkish_temp")" ] || [ "$(ls "$turkish_temp")" = Ürünler ] || fail "doctor left in TEMP: $(ls "$turkish_temp")"
echo "wine e2e: the doctor with a Turkish TEMP is ready, and --tables fills a folder with Turkish letters"

# The doctor given the line as PORT: its ready line sets TAVCOM_COM1 in the
# form of the shell it was started from, and runs as pasted there. Started
# from cmd.exe, the line is cmd.exe's, and cmd.exe runs it (tavcom.exe by its
# Windows path, in a fresh folder).
start_sim
rc=0
TAVCOM_COM1= timeout 120 "$wine" cmd /c "$(winepath -w "$exe") --doctor $win_line" </dev/null >"$work/doctor.txt" 2>&1 || rc=$?
stop_sim
out=$(tr -d '\r\0' <"$work/doctor.txt")
ready="ready: set \"TAVCOM_COM1=$win_line\" && tavcom 0 000000 99 0 00 1 status.txt err.txt 9600"
[ "$rc" = 0 ] && [[ $out == *"$ready"* ]] || fail "doctor from cmd.exe: exit $rc, no \"$ready\":"$'\n'"$out"
pasted=${out#*ready: }
pasted=${pasted%%$'\n'*}
# Into a batch file, as typed: Wine's own quoting of cmd's arguments would
# escape the quotes of the line.
mkdir -p "$work/pasted"
printf '%s\r\n' "${pasted%%&& tavcom *}&& $(winepath -w "$exe") ${pasted#*&& tavcom }" >"$work/pasted/pasted.bat"
start_sim
(cd "$work/pasted" && TAVCOM_COM1= timeout 60 "$wine" cmd /c pasted.bat </dev/null >out.txt 2>&1) ||
  fail "the ready line pasted into cmd.exe exited with $?"
stop_sim
[ ! -e "$work/pasted/err.txt" ] && grep -q '^STATUS = ' "$work/pasted/status.txt" ||
  fail "the ready line pasted into cmd.exe: $(cat "$work/pasted/out.txt" "$work/pasted/err.txt" 2>&1)"
echo "wine e2e: the doctor started from cmd.exe gives a ready line that cmd.exe runs as pasted"

# The trace and the events under names with Turkish letters: read from the
# wide environment (the narrow one gives the ANSI code page's nearest
# letters: Olaylar_sgi.jsonl).
start_sim
mkdir -p "$work/turkish-streams"
(cd "$work/turkish-streams" && TAVCOM_COM1=$win_line TAVCOM_TRACE=İz_ş.log TAVCOM_EVENTS=Olaylar_şğı.jsonl \
  timeout 60 "$wine" "$exe" 1 000000 99 0 00 1 status.txt err.txt </dev/null >out.txt 2>&1) ||
  fail "Turkish streams: tavcom.exe exited with $?"
stop_sim
[ -s "$work/turkish-streams/İz_ş.log" ] && [ -s "$work/turkish-streams/Olaylar_şğı.jsonl" ] ||
  fail "Turkish streams: the folder holds $(ls "$work/turkish-streams")"
echo "wine e2e: a trace and events file with Turkish letters in their names are written under those names"

# The trace and the events named like a device: refused by name, before
# Windows opens COM6 or NUL; the job goes on.
start_sim
mkdir -p "$work/device-streams"
(cd "$work/device-streams" && TAVCOM_COM1=$win_line TAVCOM_TRACE=com6.log TAVCOM_EVENTS=nul.jsonl timeout 60 "$wine" "$exe" \
  1 000000 99 0 00 1 status.txt err.txt </dev/null >out.txt 2>&1) || fail "device streams: tavcom.exe exited with $?"
stop_sim
for stream in "TAVCOM_TRACE: com6.log" "TAVCOM_EVENTS: nul.jsonl"; do
  grep -q "$stream: a device name, not a file" "$work/device-streams/out.txt" ||
    fail "device streams: no refusal of $stream: $(cat "$work/device-streams/out.txt")"
done
[ ! -e "$work/device-streams/err.txt" ] && [ -s "$work/device-streams/status.txt" ] || fail "device streams: the job failed"
echo "wine e2e: a trace or events file named like a device is refused by name, and the job goes on"
# Two runs on one COM port: Wine opens a port as often as asked, so the
# second would garble the first's exchanges. It is refused before it opens
# the port, as a held lock file refuses it on Linux (Hata:10, the holder
# named), while the first goes on to a whole table. The register answers
# slowly (1.2 s, inside its 3 s windows), so that the first run is still on
# the line when Wine has started the second on a loaded machine.
: >"$work/sim.log"
start_sim --turnaround 1200 --pace 1200 --trace
mkdir -p "$work/claim.first" "$work/claim.second"
(cd "$work/claim.first" && TAVCOM_COM1=$win_line timeout 120 "$wine" "$exe" 1 000000 20 0 11 1 table11.txt err.txt \
  </dev/null >out.txt 2>&1) &
first=$!
# The first is on the line once the register has heard it (the log's first
# line, the simulator's own, comes before any run).
for _ in $(seq 400); do grep -q '^[0-9:.]* PC ' "$work/sim.log" && break; sleep 0.05; done
(cd "$work/claim.second" && TAVCOM_COM1=$win_line timeout 120 "$wine" "$exe" 1 000000 99 0 00 1 status.txt err.txt \
  </dev/null >out.txt 2>&1) || fail "claim: the second tavcom.exe exited with $?"
kill -0 "$first" 2>/dev/null || fail "claim: the second run ended only after the first"
wait "$first" || fail "claim: the first tavcom.exe exited with $?"
stop_sim
grep -q '^Hata:10 ' "$work/claim.second/err.txt" || fail "claim: the second run: $(cat "$work/claim.second/err.txt" 2>&1)"
grep -q "COM5 is in use by process [0-9]* (tavcom.exe)" "$work/claim.second/out.txt" ||
  fail "claim: the second run does not name the first: $(cat "$work/claim.second/out.txt")"
[ ! -e "$work/claim.first/err.txt" ] || fail "claim: the first run failed: $(cat "$work/claim.first/err.txt")"
cmp -s "$work/claim.first/table11.txt" "$work/pty-download-again.win/table11.txt" || fail "claim: the first run's table differs"
echo "wine e2e: a second run on the same COM port is refused at once, naming the first; the first reads its whole table"
echo "wine e2e: all passed"
