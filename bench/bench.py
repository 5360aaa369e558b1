#!/usr/bin/env python3
"""Benchmarks of tavcom against the serial line's physical limit.

Runs the real tavcom against tavcom-sim and measures, side by side in one run:

 1. line-rate efficiency of an upload and a download of the items table (01)
    with 300 records at 9600 and 19200 baud: the least time the wire, the
    simulator's turnarounds and the 1000 ms selection wait allow, divided by
    the measured time; against a simulator that writes its bytes in batches
    and against one that writes each byte when it is due (--pace-per-byte);
    once beside the long unpaced uploads of figure 4 and once with nothing
    beside (the goals are judged on the quiet run);
 2. CPU (user + system) over wall time of those runs and of a run that waits
    out a silent register, and beside it the wakes per register answer: the
    voluntary context switches of each of tavcom's threads over the run,
    divided by the register's answers (a count the host's load does not
    blur, as it does the CPU time);
 3. latency from the simulator's last byte of an answer to tavcom's reply;
 4. unpaced throughput of the same upload and download at 300 and 3000
    records;
 5. peak RSS and time of the checking pass over table files of 10 to
    1 000 000 lines that are refused at their last line.

Prints one table and writes results.json and chart.svg (when gnuplot is
there) into the output directory. Usage: bench.py --build DIR --out DIR [--paced]
(--paced: figures 1-3 alone, quiet, to compare two builds quickly)
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BITS_PER_BYTE = 10          # start, 7 data bits, odd parity, stop
SELECTION_WAIT_S = 1.0      # KasaNo other than '0': select, then wait 1000 ms
TURNAROUND_MS = 2           # the simulated register's delay before every answer
PACED_RECORDS = 300
UNPACED_RECORDS = (300, 3000)
UNPACED_UPLOAD_BAUD = 19200  # the highest rate the program accepts
CHECK_LINES = (10, 100_000, 1_000_000)
SILENT_WAIT_S = 9           # three 3000 ms answer windows

GOAL_EFFICIENCY = 0.99
GOAL_CPU = 0.005
GOAL_P99_MS = 1.0


# ---------------------------------------------------------------- table files

def item_line(n):
    """One data line of table 01: barcode, department bit number, price, name."""
    name = f"URUN {n:06d}".ljust(20)
    return f"869{n:09d} {(n % 8) + 1:02d} {(n * 37) % 100000:08d} {name}"


def write_items(path, records, broken_last=False):
    """A table-01 file as a download writes it (CR LF, format line first)."""
    with open(path, "w", newline="") as f:
        # The count has five digits; the upload does not read it.
        f.write(f"(01-{min(records, 99999):05d}, 01:12, 02:02, 04:08, 05:20)\r\n")
        chunk = []
        for n in range(1, records + 1):
            line = item_line(n)
            if broken_last and n == records:
                line = "86900000000Z" + line[12:]  # not a hexadecimal digit
            chunk.append(line)
            if len(chunk) == 10000:
                f.write("\r\n".join(chunk) + "\r\n")
                chunk = []
        if chunk:
            f.write("\r\n".join(chunk) + "\r\n")


# ------------------------------------------------------------ the simulator

class Sim:
    def __init__(self, build, state, log=None, pace=None, turnaround=None, extra=()):
        cmd = [os.path.join(build, "tavcom-sim"), "--state", state, "--linger", "300"]
        if log:
            cmd += ["--log", log]
        if pace:
            cmd += ["--pace", str(pace)]
        if turnaround:
            cmd += ["--turnaround", str(turnaround)]
        cmd += list(extra)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.pty = self.proc.stdout.readline().strip()
        if not self.pty.startswith("/dev/"):
            raise RuntimeError(f"tavcom-sim did not start: {self.pty!r}")

    def stop(self, settle=0.0):
        # Let the register end the job (and store an upload) before stopping it.
        if settle:
            time.sleep(settle)
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()


WAKE_SAMPLE_S = 0.005       # how often the threads' switch counts are read


class ThreadWakes:
    """The voluntary context switches of each thread of a process, as last
    read from /proc/PID/task/TID/status: a sleep that ends is one wake. A
    thread's count is read every WAKE_SAMPLE_S until the thread or the
    process ends, so at most its last few milliseconds (the run's end, after
    the last answer) go uncounted."""

    def __init__(self, parent_pid):
        self.parent = parent_pid
        self.counts = {}  # tid -> voluntary switches, the main thread's tid is its pid
        self.pid = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _child(self):
        """tavcom's pid: the child of /usr/bin/time, once it has forked."""
        try:
            with open(f"/proc/{self.parent}/task/{self.parent}/children") as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def _read(self):
        try:
            tids = os.listdir(f"/proc/{self.pid}/task")
        except OSError:
            return False
        for tid in tids:
            try:
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            self.counts[int(tid)] = int(line.split()[1])
                            break
            except OSError:
                pass  # the thread has just ended: its last count stands
        return True

    def _watch(self):
        while not self._stop.is_set():
            if self.pid is None:
                self.pid = self._child()
            if self.pid is not None and not self._read():
                return
            self._stop.wait(WAKE_SAMPLE_S)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def per_thread(self):
        """Counts, the main thread first, then the others in the order they started."""
        if self.pid is None:
            return []
        return [self.counts.get(self.pid, 0)] + [self.counts[t] for t in sorted(self.counts) if t != self.pid]


def run_tavcom(build, args, pty, cwd):
    """Runs tavcom once: wall time, user and system CPU and peak RSS of that
    process, and its threads' voluntary context switches.

    It runs under /usr/bin/time, which reports the peak RSS of tavcom alone (a
    child forked from this Python process would count Python's pages too); CPU
    comes from wait4 on time, whose own share is negligible."""
    env = dict(os.environ, TAVCOM_COM1=pty)
    env.pop("TAVCOM_COM2", None)
    rss_file = os.path.join(cwd, ".rss")
    t0 = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file, os.path.join(build, "tavcom")] + args,
                            cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wakes = ThreadWakes(proc.pid)
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    wakes.stop()
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    os.remove(rss_file)
    return {"wall_s": wall, "user_s": ru.ru_utime, "sys_s": ru.ru_stime,
            "cpu_ratio": (ru.ru_utime + ru.ru_stime) / wall, "max_rss_kb": rss,
            "wakes_per_thread": wakes.per_thread()}


def job_args(job, records_file, baud, kasa="1"):
    args = [kasa, "000000", job, "0", "01", "1", records_file, "err.txt"]
    if baud:
        args.append(str(baud))
    return args


def expect_success(cwd, what):
    err = os.path.join(cwd, "err.txt")
    if os.path.exists(err):
        with open(err, "rb") as f:
            raise RuntimeError(f"{what}: tavcom failed: {f.read().decode('cp857', 'replace').strip()}")


def count_data_lines(path):
    with open(path, "rb") as f:
        return sum(1 for line in f if line[:1] not in (b"(", b"#", b"\r", b"\n"))


# ------------------------------------------------------------- the byte log

def read_log(path):
    events = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            t, who, _ = line.split()
            events.append((float(t), who))
    return events


def analyse_log(events, baud, turnaround_ms):
    """Bytes both ways, answers (runs of register bytes) and the PC's reply latencies."""
    answers = 0
    latencies = []
    prev_who = None
    last_reg_t = None
    for t, who in events:
        if who == "REG":
            if prev_who != "REG":
                answers += 1
            last_reg_t = t
        elif who == "PC" and prev_who == "REG":
            latencies.append((t - last_reg_t) * 1000.0)
        prev_who = who
    nbytes = len(events)
    wire_s = nbytes * BITS_PER_BYTE / baud
    turn_s = answers * turnaround_ms / 1000.0
    return {"bytes": nbytes, "answers": answers, "wire_s": wire_s, "turnarounds_s": turn_s,
            "minimum_s": wire_s + turn_s + SELECTION_WAIT_S, "latencies_ms": latencies}


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


# ------------------------------------------------------------------ figures

PACINGS = ("batched", "per-byte")  # how the simulator writes its paced bytes
CONDITIONS = ("quiet", "beside")   # with nothing beside, or beside figure 4's uploads


def paced_runs(build, work, pacing, condition):
    """Figures 1-3: upload then download of 300 items at 9600 and 19200 baud."""
    runs = []
    extra = ["--pace-per-byte"] if pacing == "per-byte" else []
    for baud in (9600, 19200):
        d = os.path.join(work, f"paced-{pacing}-{condition}-{baud}")
        os.makedirs(d)
        state = os.path.join(d, "register")
        write_items(os.path.join(d, "items.txt"), PACED_RECORDS)
        for job, name, f in (("10", "upload", "items.txt"), ("20", "download", "back.txt")):
            log = os.path.join(d, f"{name}.log")
            sim = Sim(build, state, log=log, pace=baud, turnaround=TURNAROUND_MS, extra=extra)
            try:
                r = run_tavcom(build, job_args(job, f, baud), sim.pty, d)
            finally:
                sim.stop(settle=0.6)
            expect_success(d, f"{name} at {baud}")
            if name == "download" and count_data_lines(os.path.join(d, f)) != PACED_RECORDS:
                raise RuntimeError(f"download at {baud}: expected {PACED_RECORDS} records back")
            a = analyse_log(read_log(log), baud, TURNAROUND_MS)
            r.update({"name": f"{name} {PACED_RECORDS} items @{baud}, {pacing} peer", "job": name, "baud": baud,
                      "records": PACED_RECORDS, "turnaround_ms": TURNAROUND_MS, "pacing": pacing,
                      "condition": condition})
            r.update({k: v for k, v in a.items() if k != "latencies_ms"})
            r["efficiency"] = a["minimum_s"] / r["wall_s"]
            r["wakes_per_answer"] = [w / a["answers"] for w in r["wakes_per_thread"]] if a["answers"] else None
            lat = a["latencies_ms"]
            r["latency_ms"] = {"count": len(lat), "median": statistics.median(lat) if lat else None,
                               "p99": percentile(lat, 99), "max": max(lat) if lat else None}
            r["_latencies"] = lat
            runs.append(r)
    return runs


def silent_run(build, work):
    """Figure 2: a register that never answers the call-up (three windows)."""
    d = os.path.join(work, "silent")
    os.makedirs(d)
    with Sim(build, os.path.join(d, "register"), extra=["--silent", "3", "--idle", "20000"]) as sim:
        r = run_tavcom(build, job_args("20", "out.txt", None, kasa="0"), sim.pty, d)
    if not os.path.exists(os.path.join(d, "err.txt")):
        raise RuntimeError("silent register: tavcom did not fail as expected")
    r["name"] = f"silent register, {SILENT_WAIT_S} s"
    return r


def unpaced_runs(build, work, sizes):
    """Figure 4: the same jobs over an unpaced pty without turnaround."""
    out = []
    for records in sizes:
        d = os.path.join(work, f"unpaced-{records}")
        os.makedirs(d)
        state = os.path.join(d, "register")
        os.makedirs(state)
        # The register's own table file, so the download needs no upload first.
        write_items(os.path.join(state, "01.txt"), records)
        write_items(os.path.join(d, "items.txt"), records)
        with Sim(build, state) as sim:
            r = run_tavcom(build, job_args("20", "back.txt", None, kasa="0"), sim.pty, d)
        expect_success(d, f"unpaced download of {records}")
        if count_data_lines(os.path.join(d, "back.txt")) != records:
            raise RuntimeError(f"unpaced download: expected {records} records back")
        r.update({"job": "download", "records": records, "baud": None})
        r["records_per_s"] = records / r["wall_s"]
        out.append(r)
        with Sim(build, os.path.join(d, "register-up")) as sim:
            r = run_tavcom(build, job_args("10", "items.txt", UNPACED_UPLOAD_BAUD, kasa="0"), sim.pty, d)
        expect_success(d, f"unpaced upload of {records}")
        r.update({"job": "upload", "records": records, "baud": UNPACED_UPLOAD_BAUD})
        r["records_per_s"] = records / r["wall_s"]
        out.append(r)
    return out


def check_runs(build, work, sizes):
    """Figure 5: the checking pass over big files refused at their last line."""
    out = []
    d = os.path.join(work, "check")
    os.makedirs(d)
    with Sim(build, os.path.join(d, "register"), log=os.path.join(d, "line.log")) as sim:
        for lines in sizes:
            name = f"check-{lines}.txt"
            write_items(os.path.join(d, name), lines - 1, broken_last=True)  # + the format line
            err = os.path.join(d, "err.txt")
            if os.path.exists(err):
                os.remove(err)
            # The better of two runs: one pass over a big file is easily
            # disturbed by the other benchmarks running beside it.
            r = None
            for _ in range(2):
                if os.path.exists(err):
                    os.remove(err)
                one = run_tavcom(build, job_args("10", name, None), sim.pty, d)
                r = one if r is None or one["wall_s"] < r["wall_s"] else r
            with open(err, "rb") as f:
                text = f.read().decode("cp857", "replace")
            if f"SATIR:{lines} " not in text:
                raise RuntimeError(f"check of {lines} lines: unexpected result {text!r}")
            r.update({"lines": lines, "file_bytes": os.path.getsize(os.path.join(d, name))})
            out.append(r)
            os.remove(os.path.join(d, name))
    register_bytes = len(read_log(os.path.join(d, "line.log")))
    base = out[0]["wall_s"]
    for r in out[1:]:
        r["us_per_line"] = (r["wall_s"] - base) / (r["lines"] - out[0]["lines"]) * 1e6
    return out, register_bytes


def floor_runs(out_dir):
    """Figure 2's floor: CPU of a bare receiver and sender moving one byte per
    character time over a pty (bench/wake_floor.cpp); None without a compiler."""
    cxx = shutil.which("g++") or shutil.which("c++")
    if not cxx:
        return None
    exe = os.path.join(out_dir, "wake_floor")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wake_floor.cpp")
    subprocess.run([cxx, "-std=c++20", "-O2", src, "-o", exe, "-lutil", "-pthread"], check=True)
    out = []
    for baud in (9600, 19200):
        r = subprocess.run([exe, str(baud), "3"], capture_output=True, text=True, check=True).stdout.split()
        out.append({"baud": baud, "receive_cpu_ratio": float(r[1]), "send_cpu_ratio": float(r[3])})
        r = subprocess.run([exe, "frame", str(baud), "3"], capture_output=True, text=True, check=True).stdout.split()
        out.append({"frame_baud": baud, "receive_cpu_ratio": float(r[1]), "send_cpu_ratio": float(r[3])})
    r = subprocess.run([exe, "ping", "1000"], capture_output=True, text=True, check=True).stdout.split()
    out.append({"ping_ms": {"median": float(r[1]), "p99": float(r[2]), "max": float(r[3])}})
    return out


# ------------------------------------------------------------------- output

def fmt(v, pattern):
    return "-" if v is None else format(v, pattern)


def report(res, out_dir):
    rows = []
    ok_all = True

    def row(figure, what, value, goal, ok):
        nonlocal ok_all
        if ok is False:
            ok_all = False
        rows.append((figure, what, value, goal, "" if ok is None else ("ok" if ok else "MISSED")))

    # The paced runs in pairs: the quiet run, on which the goal is judged, and
    # the same run beside figure 4's unpaced uploads.
    quiet = [r for r in res["paced"] if r["condition"] == "quiet"]
    beside = {r["name"]: r for r in res["paced"] if r["condition"] == "beside"}
    def also_beside(r, key):
        b = beside.get(r["name"])
        return f"; {b[key]:.4f} beside" if b else ""

    for r in quiet:
        row("1 efficiency", r["name"],
            f"{r['efficiency']:.4f} quiet ({r['minimum_s']:.3f} s / {r['wall_s']:.3f} s, {r['bytes']} B, "
            f"{r['answers']} answers){also_beside(r, 'efficiency')}", f">= {GOAL_EFFICIENCY} quiet",
            r["efficiency"] >= GOAL_EFFICIENCY)
    def wakes(r):
        w = r.get("wakes_per_answer")
        if not w:
            return ""
        threads = " + ".join(f"{x:.2f}" for x in w[1:])
        return f"; {sum(w):.2f} wakes/answer (main {w[0]:.2f}" + (f", others {threads})" if threads else ")")

    for r in quiet:
        row("2 cpu", r["name"], f"{r['cpu_ratio']:.4f} quiet ({r['user_s'] + r['sys_s']:.3f} s / {r['wall_s']:.3f} s)"
            f"{wakes(r)}{also_beside(r, 'cpu_ratio')}", f"<= {GOAL_CPU} quiet", r["cpu_ratio"] <= GOAL_CPU)
    if "silent" in res:
        r = res["silent"]
        row("2 cpu", r["name"], f"{r['cpu_ratio']:.4f}  ({r['user_s'] + r['sys_s']:.3f} s / {r['wall_s']:.3f} s)",
            f"<= {GOAL_CPU}", r["cpu_ratio"] <= GOAL_CPU)
    for f in res.get("floor") or []:
        if "baud" in f:
            row("2 cpu floor", f"bare pty reader / writer, 1 byte per character @{f['baud']}",
                f"{f['receive_cpu_ratio']:.4f} / {f['send_cpu_ratio']:.4f}", "(what one wake per byte costs here)",
                None)
        if "frame_baud" in f:
            row("2 cpu floor", f"bare pty reader / writer, a 199-byte frame at a time @{f['frame_baud']}",
                f"{f['receive_cpu_ratio']:.4f} / {f['send_cpu_ratio']:.4f}", "(what one wake per frame costs here)",
                None)
    for pacing in PACINGS:
        for condition, lat in res["latency_ms"][pacing].items():
            row("3 latency", f"reply after the register's last byte, {pacing} peer, {condition} ({lat['count']} answers)",
                f"median {lat['median']:.3f} ms, p99 {lat['p99']:.3f} ms, max {lat['max']:.3f} ms",
                f"p99 < {GOAL_P99_MS} ms" if condition == "quiet" else "(beside the unpaced uploads)",
                lat["p99"] < GOAL_P99_MS if condition == "quiet" else None)
    for f in res.get("floor") or []:
        if "ping_ms" in f:
            p = f["ping_ms"]
            row("3 latency floor", "bare pty ping-pong: answer, reply (two wakes, as above)",
                f"median {p['median']:.3f} ms, p99 {p['p99']:.3f} ms, max {p['max']:.3f} ms",
                "(what two wakes cost here)", None)
    for job in ("download", "upload") if "unpaced" in res else ():
        rs = [r for r in res["unpaced"] if r["job"] == job]
        for r in rs:
            extra = f" @{r['baud']}" if r["baud"] else ""
            row("4 unpaced", f"{job} {r['records']} items{extra}",
                f"{r['records_per_s']:.1f} records/s ({r['wall_s']:.3f} s)", "", None)
        g = res["growth"][job]
        row("4 unpaced", f"{job} growth {rs[0]['records']} -> {rs[-1]['records']}",
            f"time x{g['time_ratio']:.2f} for x{g['size_ratio']:.0f} records, rate x{g['rate_ratio']:.3f}",
            "linear (rate x >= 0.9)", g["rate_ratio"] >= 0.9)
    chk = res.get("check") or []
    for r in chk:
        per = f", {r['us_per_line']:.3f} us/line" if "us_per_line" in r else ""
        row("5 check", f"{r['lines']} lines ({r['file_bytes']} B)",
            f"peak RSS {r['max_rss_kb']} kB, {r['wall_s']:.3f} s{per}", "", None)
    if chk:
        rss_ok = chk[-1]["max_rss_kb"] <= chk[0]["max_rss_kb"] + 256
        row("5 check", "RSS growth 10 -> 1M lines", f"{chk[-1]['max_rss_kb'] - chk[0]['max_rss_kb']:+d} kB",
            "flat (<= +256 kB)", rss_ok)
        flat = chk[-1]["us_per_line"] / chk[1]["us_per_line"]
        # One-sided: a bigger file may well be faster per line (the fixed
        # costs spread thinner); only growth is a fault.
        row("5 check", "time per line 100k -> 1M", f"x{flat:.3f}", "does not grow (<= x1.25)", flat <= 1.25)
        row("5 check", "bytes on the line during the checks", f"{res['check_register_bytes']}",
            "0 (PC selects nothing)", None)

    widths = [max(len(str(r[i])) for r in rows + [("figure", "run", "measured", "goal", "")]) for i in range(5)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print(line.format("figure", "run", "measured", "goal", ""))
    print(line.format(*("-" * w for w in widths)))
    for r in rows:
        print(line.format(*r))
    print(f"\nmachine: {res['machine']}")
    return ok_all


def chart(res, out_dir):
    if not shutil.which("gnuplot"):
        return None
    data = os.path.join(out_dir, "chart.dat")
    with open(data, "w") as f:
        f.write("# run minimum_s measured_s\n")
        for r in (r for r in res["paced"] if r["condition"] == "quiet"):
            f.write(f"\"{r['job']} {r['baud']} {r['pacing']}\" {r['minimum_s']:.4f} {r['wall_s']:.4f} {r['efficiency']:.4f}\n")
    svg = os.path.join(out_dir, "chart.svg")
    script = f"""
set terminal svg size 1000,480 dynamic font "sans,12"
set output '{svg}'
set title "tavcom: 300 items against the line-rate limit (turnaround {TURNAROUND_MS} ms, 1000 ms selection)"
set ylabel "seconds"
set xlabel "job and baud rate; labels: line-rate minimum / measured"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set key top right
set grid ytics
plot '{data}' using 2:xtic(1) title "line-rate minimum", \
     '' using 3 title "measured", \
     '' using 0:($3):(sprintf("%.3f", $4)) with labels offset 2.5,0.7 notitle
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return svg


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--out", default="bench/out")
    ap.add_argument("--paced", action="store_true", help="figures 1-3 alone, quiet")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    out_dir = os.path.abspath(a.out)
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavcom-bench-")
    res = {}
    try:
        if a.paced:
            res["paced"] = []
            for pacing in PACINGS:
                res["paced"] += paced_runs(build, work, pacing, "quiet")
            return finish(res, out_dir)
        # The long unpaced uploads are bound by the PC's own character pacing;
        # they run beside the rest so the command stays short.
        uploads = {}

        def background():
            try:
                uploads["runs"] = unpaced_runs(build, os.path.join(work, "bg"), UNPACED_RECORDS[1:])
            except Exception as e:  # reported below
                uploads["error"] = e
        os.makedirs(os.path.join(work, "bg"))
        bg = threading.Thread(target=background)
        bg.start()
        res["paced"] = []
        for pacing in PACINGS:
            res["paced"] += paced_runs(build, work, pacing, "beside")
        res["silent"] = silent_run(build, work)
        res["unpaced"] = unpaced_runs(build, work, UNPACED_RECORDS[:1])
        res["check"], res["check_register_bytes"] = check_runs(build, work, CHECK_LINES)
        res["floor"] = floor_runs(out_dir)
        bg.join()
        if "error" in uploads:
            raise uploads["error"]
        res["unpaced"] += uploads["runs"]
        # The paced runs again with nothing beside them: the goals are judged
        # on these.
        for pacing in PACINGS:
            res["paced"] += paced_runs(build, work, pacing, "quiet")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish(res, out_dir)


def finish(res, out_dir):
    res["latency_ms"] = {}
    for pacing in PACINGS:
        res["latency_ms"][pacing] = {}
        for condition in CONDITIONS:
            lat = [x for r in res["paced"] if r["pacing"] == pacing and r["condition"] == condition
                   for x in r["_latencies"]]
            if not lat:
                continue
            res["latency_ms"][pacing][condition] = {"count": len(lat), "median": statistics.median(lat),
                                                    "p99": percentile(lat, 99), "max": max(lat)}
    for r in res["paced"]:
        r.pop("_latencies")
    res["growth"] = {}
    for job in ("download", "upload") if "unpaced" in res else ():
        rs = [r for r in res["unpaced"] if r["job"] == job]
        res["growth"][job] = {"size_ratio": rs[-1]["records"] / rs[0]["records"],
                              "time_ratio": rs[-1]["wall_s"] / rs[0]["wall_s"],
                              "rate_ratio": rs[-1]["records_per_s"] / rs[0]["records_per_s"]}
    try:
        cpu = next(l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name"))
    except (OSError, StopIteration):
        cpu = "unknown cpu"
    res["machine"] = f"{cpu}, {os.cpu_count()} cpus, {os.uname().sysname} {os.uname().release}"
    res["settings"] = {"turnaround_ms": TURNAROUND_MS, "selection_wait_s": SELECTION_WAIT_S,
                       "bits_per_byte": BITS_PER_BYTE, "unpaced_upload_baud": UNPACED_UPLOAD_BAUD,
                       "goals": {"efficiency_min": GOAL_EFFICIENCY, "cpu_max": GOAL_CPU,
                                 "latency_p99_ms_max": GOAL_P99_MS}}
    ok = report(res, out_dir)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(res, f, indent=2)
    svg = chart(res, out_dir)
    print(f"\nwrote {os.path.join(out_dir, 'results.json')}")
    print(f"wrote {svg}" if svg else "chart skipped: gnuplot is not installed")
    print("all goals met" if ok else "some goals missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
