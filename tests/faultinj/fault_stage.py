#!/usr/bin/env python3
"""Host fault injection: every job kind with the N-th host call of a kind failing.

For each job (a status job, a table download, a special-table download, an
upload, a control job, the text job 92 and the doctor), with the events and
the trace on, the real tavcom runs once clean against its own tavcom-sim on
a pty, under the preload library fault_shim.so, which counts its libc calls
by kind. Then it runs again for each (kind, N, error): the N-th call of that
kind fails with the error (or moves half its bytes). Each run must hold:

- it reports success (exit 0, no error file) only when its result is the
  clean run's: the message file byte for byte, or for a sending job what the
  register received and stored;
- a failed run leaves the error file with one report line (or, when that file
  cannot be written, the report on the screen), an exit status that is the
  number shown, and a reason on standard error;
- no input file is changed, and no file is made or changed but the ones the
  run names (its message, error, events and trace files); its scratch folder
  is gone; the lock folder is empty;
- it ends within the protocol's longest wait past the clean run's time, plus
  2 s; the pty's settings are as before and its exclusive mark is off;
- the events are whole JSON lines, and unless the fault was in the events
  stream itself, the last one is the end, saying what the run's files say.

  fault_stage.py --build build                 # every case
  fault_stage.py --build build --sample 600    # 600 cases, a fixed order
  fault_stage.py --build build --job status --kind write.file
  fault_stage.py --build build --case upload:read.file:3:EIO --keep

The cases run side by side (--workers, 2 x cores by default); each has its
own simulator, pty, folders and lock folder. The order of a sample is fixed
by --seed; the cases run are written to --out (a JSON line each).
"""

import argparse
import collections
import concurrent.futures
import fcntl
import hashlib
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

TIOCGEXCL = 0x80045440

# What may go wrong with each kind of call. SHORT: a read or write that moves
# half the bytes asked for, legal wherever the call may return less.
WRITE_ERRORS = ["EIO", "ENOSPC", "EINTR", "EAGAIN", "EPIPE", "SHORT"]
READ_ERRORS = ["EIO", "EINTR", "EAGAIN", "SHORT"]
ERRORS = {
    "open.file": ["EIO", "ENOSPC", "EINTR"],
    "open.line": ["EIO", "EINTR", "EAGAIN"],
    "read.file": READ_ERRORS,
    "read.line": READ_ERRORS,
    "read.other": READ_ERRORS,
    "write.file": WRITE_ERRORS,
    "write.line": WRITE_ERRORS,
    "write.events": WRITE_ERRORS,
    "write.trace": WRITE_ERRORS,
    "write.screen": ["EIO", "EPIPE", "SHORT"],
    # pipes and wake descriptors: EAGAIN on a full eventfd means it is signalled already
    "write.other": ["EIO", "EINTR"],
    "sync": ["EIO", "ENOSPC", "EINTR"],
    "close.file": ["EIO", "ENOSPC", "EINTR"],
    "close.line": ["EIO", "EINTR"],
    "rename": ["EIO", "ENOSPC"],
    "unlink": ["EIO"],
    "link": ["EIO", "ENOSPC"],
    "mkdir": ["EIO", "ENOSPC"],
    "stat": ["EIO"],
    "dir": ["EIO"],
    "poll": ["EINTR", "EAGAIN"],
    "termios": ["EIO", "EINTR"],
    "ioctl": ["EIO", "EINTR"],
    "fcntl": ["EIO", "EINTR"],
    "lock": ["EIO", "EINTR"],
    "net": ["EIO", "EINTR", "EAGAIN", "EPIPE", "SHORT"],
    "setup": ["EIO"],
    "sigwait": ["EINTR", "EAGAIN"],
    "sleep": ["EINTR"],
}

# The longest wait of the protocol: a record must begin within 10 s (an
# acknowledged send gives up after 3 x 3 s). A fault ends a job at its first
# such wait, so a run may take that much longer than the clean one, plus 2 s.
PROTOCOL_WAIT = 10.0
SLACK = 2.0
# The doctor tries every rate the program takes when the register does not
# answer at the given one: seven status jobs' call-ups of 3 x 3 s each.
DOCTOR_WAIT = 7 * 9.0

TEXT92 = "Merhaba\r\nikinci satir\r\n\r\nbir satir otuz karakterden uzun olan satir\r\nson\r\n"


class Job:
    def __init__(self, name, args, message=None, inputs=None, sends=False, stored=None, doctor=False, line="pty"):
        self.name = name
        self.args = args
        self.message = message      # the message file the run writes
        self.inputs = inputs or {}  # files put in the run's folder first
        self.sends = sends          # a sending job: its result is what the register got
        self.stored = stored        # the register's state file a sending job changes
        self.doctor = doctor
        self.line = line            # "pty", or "tcp": the simulator as a raw TCP port

    def limit(self, clean_seconds):
        return clean_seconds + (DOCTOR_WAIT if self.doctor else PROTOCOL_WAIT) + SLACK


def jobs(table01):
    a = ["0", "000000"]
    return [
        Job("status", a + ["99", "0", "00", "1", "msg.txt", "err.txt"], message="msg.txt"),
        # The network calls: the same job over a device server's raw TCP port.
        Job("status-tcp", a + ["99", "0", "00", "1", "msg.txt", "err.txt"], message="msg.txt", line="tcp"),
        Job("download01", a + ["20", "0", "01", "1", "msg.txt", "err.txt"], message="msg.txt"),
        Job("special", a + ["20", "0", "C0", "1", "msg.txt", "err.txt"], message="msg.txt"),
        Job("upload", a + ["10", "0", "01", "1", "table.txt", "err.txt"], inputs={"table.txt": table01},
            sends=True, stored="01.txt"),
        Job("control", a + ["32", "0", "0X", "1", "none.txt", "err.txt"], sends=True, stored="mode.txt"),
        Job("text92", a + ["92", "0", "00", "1", "text.txt", "err.txt"], inputs={"text.txt": TEXT92.encode()},
            sends=True),
        Job("doctor", ["--doctor", "1"], doctor=True),
    ]


def snapshot(folder):
    """Every file under folder: its bytes' digest and its mode."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    found[rel] = (hashlib.sha1(f.read()).hexdigest(), st.st_mode)
            else:
                found[rel] = ("dir" if os.path.isdir(path) else "other", st.st_mode)
    return found


def line_state(pty):
    """The pty's settings and its exclusive mark, seen from a descriptor of our own."""
    try:
        fd = os.open(pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        return ("cannot open: %s" % e.strerror, None)
    try:
        attrs = termios.tcgetattr(fd)
        excl = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0]
        return (repr(attrs), excl)
    finally:
        os.close(fd)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def pc_bytes(log):
    """What the register received, from the simulator's --log."""
    text = read(log) or b""
    return bytes(int(w[2], 16) for w in (l.split() for l in text.decode().splitlines())
                 if len(w) == 3 and w[1] == "PC")


class Stage:
    def __init__(self, opts):
        self.build = os.path.abspath(opts.build)
        self.tavcom = os.path.join(self.build, "tavcom")
        self.sim = os.path.join(self.build, "tavcom-sim")
        self.shim = os.path.join(self.build, "tests", "fault_shim.so")
        for path in (self.tavcom, self.sim, self.shim):
            if not os.path.exists(path):
                sys.exit("fault injection: %s not built" % path)
        self.root = tempfile.mkdtemp(prefix="tavcom-faults-")
        self.keep = opts.keep
        self.base_env = {k: v for k, v in os.environ.items()
                         if not k.startswith("TAVCOM_") and k != "LD_PRELOAD"}
        self.lock = threading.Lock()
        self.serial = 0

    def scratch(self):
        with self.lock:
            self.serial += 1
            n = self.serial
        d = os.path.join(self.root, "c%05d" % n)
        os.mkdir(d)
        return d

    def start_sim(self, d, line="pty"):
        sim = subprocess.Popen(
            [self.sim, "--linger", "300", "--trace", "--log", os.path.join(d, "sim.log"),
             "--state", os.path.join(d, "register")] + (["--listen", "tcp:0"] if line == "tcp" else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=open(os.path.join(d, "sim.err"), "wb"),
            env=self.base_env, start_new_session=True)
        pty = sim.stdout.readline().decode().strip()
        return sim, pty

    def stop_sim(self, sim):
        if sim.poll() is None:
            sim.terminate()
            try:
                sim.wait(5)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
        sim.stdout.close()

    def run(self, job, fault=None, clean=None, counts=False):
        """One run of job; fault is (kind, n, error) or None. Returns its record."""
        d = self.scratch()
        work, locks, tmp = (os.path.join(d, x) for x in ("run", "locks", "tmp"))
        for x in (work, locks, tmp):
            os.mkdir(x)
        for name, data in job.inputs.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        # The streams are files the run names; made beforehand, so that the
        # preload knows them by their identity.
        for name in ("events.jsonl", "trace.txt"):
            open(os.path.join(work, name), "wb").close()
        sim, pty = self.start_sim(d, job.line)
        rec = {"job": job.name, "fault": list(fault) if fault else None, "problems": []}
        try:
            if not pty:
                rec["problems"].append("setup: the simulator gave no pty")
                return rec
            before = snapshot(work)
            line_before = line_state(pty) if job.line == "pty" else ("", 0)
            env = dict(self.base_env, TAVCOM_COM1=pty, TAVCOM_LOCK_DIR=locks, TAVCOM_EXIT_STATUS="1",
                       TAVCOM_EVENTS="events.jsonl", TAVCOM_TRACE="trace.txt", TMPDIR=tmp,
                       LD_PRELOAD=self.shim, TAVCOM_FAULT_LOG=os.path.join(d, "fired"))
            if counts:
                env["TAVCOM_FAULT_COUNT"] = os.path.join(d, "counts")
            if fault:
                env.update(TAVCOM_FAULT_KIND=fault[0], TAVCOM_FAULT_N=str(fault[1]), TAVCOM_FAULT_ERR=fault[2])
            limit = job.limit(clean["seconds"]) if clean else 120
            start = time.monotonic()
            p = subprocess.Popen([self.tavcom] + job.args, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            try:
                out, err = p.communicate(timeout=limit + 10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                out, err = p.communicate()
                rec["problems"].append("hang: still running %.0f s after the time-out" % (limit + 10))
            rec["seconds"] = round(time.monotonic() - start, 3)
            rec["exit"] = p.returncode
            rec["fired"] = (read(os.path.join(d, "fired")) or b"").decode().split()
            rec["stdout"], rec["stderr"] = out, err
            if counts:
                rec["counts"] = {k: int(v) for k, v in
                                 (l.split() for l in (read(os.path.join(d, "counts")) or b"").decode().splitlines())}
            if job.sends and p.returncode == 0:
                self.wait_stored(job, d)
            rec["pc"] = pc_bytes(os.path.join(d, "sim.log"))
            rec["stored"] = read(os.path.join(d, "register", job.stored)) if job.stored else None
            rec["message"] = read(os.path.join(work, job.message)) if job.message else None
            rec["error_file"] = read(os.path.join(work, job.args[7])) if not job.doctor else None
            rec["events"] = read(os.path.join(work, "events.jsonl"))
            rec["after"] = snapshot(work)
            rec["before"] = before
            rec["line"] = (line_before, line_state(pty) if job.line == "pty" else ("", 0))
            rec["left"] = {"locks": sorted(os.listdir(locks)), "tmp": sorted(os.listdir(tmp))}
            if clean:
                self.check(job, rec, clean, limit)
            return rec
        finally:
            self.stop_sim(sim)
            if not self.keep:
                shutil.rmtree(d, ignore_errors=True)

    def wait_stored(self, job, d):
        # The register takes the closing EOTs after the program has gone:
        # its trace says when it has ended the job.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if b"job ended" in (read(os.path.join(d, "sim.err")) or b""):
                return
            time.sleep(0.02)

    def check(self, job, rec, clean, limit):
        bad = rec["problems"].append
        fired = rec["fired"]
        fired_kind = fired[0] if fired else None
        code = rec["exit"]
        if code is not None and code < 0:
            bad("signal: ended by signal %d" % -code)
        if rec["seconds"] > limit:
            bad("slow: %.1f s, the limit %.1f s" % (rec["seconds"], limit))
        before_line, after_line = rec["line"]
        if after_line[0] != before_line[0]:
            bad("line: the pty's settings are not put back")
        if after_line[1]:
            bad("exclusive: the pty's exclusive mark is left on")
        if rec["left"]["locks"]:
            bad("lock: left in the lock folder: %s" % " ".join(rec["left"]["locks"]))
        if rec["left"]["tmp"]:
            bad("scratch: left in the temp folder: %s" % " ".join(rec["left"]["tmp"]))
        named = {"events.jsonl", "trace.txt"}
        if not job.doctor:
            named.add(job.args[7])
            if job.message:
                named.add(job.message)
        for name in sorted(set(rec["before"]) | set(rec["after"])):
            if rec["before"].get(name) == rec["after"].get(name):
                continue
            if name in job.inputs:
                bad("input: %s changed" % name)
            elif name not in named:
                bad("stray: %s %s" % (name, "made" if name not in rec["before"] else "changed"))
        if job.doctor:
            self.check_doctor(rec, clean, bad)
        else:
            self.check_job(job, rec, clean, bad, fired_kind)
        self.check_events(rec, bad, fired_kind, job)

    def check_job(self, job, rec, clean, bad, fired_kind):
        code, err_file = rec["exit"], rec["error_file"]
        if code == 0:
            if err_file is not None:
                bad("exit: exit status 0 beside an error file")
            if job.message and rec["message"] != clean["message"]:
                bad("result: success, but the message file is not the clean run's (%s bytes, clean %d)"
                    % (None if rec["message"] is None else len(rec["message"]), len(clean["message"])))
            if job.sends and rec["pc"] != clean["pc"]:
                bad("result: success, but the register received other bytes than in the clean run")
            if job.stored and rec["stored"] != clean["stored"]:
                bad("result: success, but the register stored something else than in the clean run")
            return
        if code is None or code < 0:
            return
        if err_file is not None:
            lines = err_file.split(b"\r\n")
            if not (err_file.startswith(b"Hata:") and err_file.endswith(b"\r\n") and len(lines) == 2):
                bad("report: the error file is not one whole report line: %r" % err_file[:80])
            elif err_file[5:7] != b"%02d" % code:
                bad("exit: exit status %d, the error file shows %r" % (code, err_file[:7]))
        elif b"Hata:%02d" % code not in rec["stdout"]:
            bad("report: failed (exit %d) with no error file and no report on the screen" % code)
        if not rec["stderr"].strip() and fired_kind != "write.screen":
            bad("reason: failed (exit %d) with nothing on standard error" % code)

    def check_doctor(self, rec, clean, bad):
        code, out = rec["exit"], rec["stdout"]
        if code == 0 and b"ready:" not in out:
            bad("doctor: exit 0 without a ready verdict")
        if code not in (0, 1) and code is not None and code >= 0:
            bad("doctor: exit status %d" % code)
        if code == 1 and not (out.strip() or rec["stderr"].strip()):
            bad("doctor: exit 1 and nothing said")

    def check_events(self, rec, bad, fired_kind, job):
        text = rec["events"] or b""
        if text and not text.endswith(b"\n"):
            bad("events: the stream ends inside a line")
        events = []
        for line in text.split(b"\n")[:-1] if text else []:
            try:
                events.append(json.loads(line))
            except ValueError:
                bad("events: not a whole JSON line: %r" % line[:60])
                return
        # A fault in the stream itself ends it (or keeps it from opening);
        # elsewhere it has its end. The doctor writes no events.
        if (fired_kind == "write.events" or b"TAVCOM_EVENTS:" in rec["stderr"] or (rec["exit"] or 0) < 0
                or job.doctor):
            return
        if not events or events[-1].get("event") != "end":
            bad("events: the last event is not the end")
            return
        end, code = events[-1], rec["exit"]
        if (end.get("outcome") == "ok") != (code == 0) or (code and end.get("shown") != code):
            bad("events: the end says %s %s, the run exit %s" % (end.get("outcome"), end.get("shown"), code))


def sample(cases, size, seed):
    """A fixed order over the cases, size of them: every (job, kind, error)
    in turn, each with its first call first, then its last, then the others
    in the seed's order, so that a small sample still meets every kind of
    call and every error once before any of them twice."""
    rng = random.Random(seed)
    groups = collections.OrderedDict()
    for case in cases:
        groups.setdefault((case[0], case[1], case[3]), []).append(case)
    queues = []
    for key in sorted(groups):
        calls = sorted(groups[key], key=lambda c: c[2])
        rest = calls[1:-1]
        rng.shuffle(rest)
        queues.append(calls[:1] + calls[-1:] * (len(calls) > 1) + rest)
    rng.shuffle(queues)
    order = []
    for depth in range(max(len(q) for q in queues)):
        order.extend(q[depth] for q in queues if depth < len(q))
    return order[:size]


def short(rec):
    return "%s:%s:%s:%s" % (rec["job"], *rec["fault"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--job", action="append", help="only these jobs")
    ap.add_argument("--kind", action="append", help="only these kinds of call")
    ap.add_argument("--sample", type=int, default=0, help="run this many cases (0: every case)")
    ap.add_argument("--seed", type=int, default=2027)
    # The cores this process may use (taskset), not all the machine has.
    ap.add_argument("--workers", type=int, default=max(8, 2 * len(os.sched_getaffinity(0))))
    ap.add_argument("--case", action="append", help="only this case, JOB:KIND:N:ERROR (as the summary names it)")
    ap.add_argument("--list", help="write the cases to run here, one JOB:KIND:N:ERROR a line, in order")
    ap.add_argument("--out", help="a JSON line per case run")
    ap.add_argument("--keep", action="store_true", help="keep each case's folder")
    opts = ap.parse_args()

    stage = Stage(opts)
    started = time.monotonic()
    # The table the upload sends: the register's own table 01, read from it
    # by a plain run first.
    d = stage.scratch()
    sim, pty = stage.start_sim(d)
    env = dict(stage.base_env, TAVCOM_COM1=pty, TAVCOM_LOCK_DIR=d)
    subprocess.run([stage.tavcom, "0", "000000", "20", "0", "01", "1", "t.txt", "e.txt"], cwd=d, env=env,
                   stdin=subprocess.DEVNULL, timeout=60, check=False)
    stage.stop_sim(sim)
    table01 = read(os.path.join(d, "t.txt"))
    if not table01 or os.path.exists(os.path.join(d, "e.txt")):
        sys.exit("fault injection: the table for the upload could not be read from the simulator")

    all_jobs = [j for j in jobs(table01) if not opts.job or j.name in opts.job]
    clean = {}
    cases = []
    for job in all_jobs:
        rec = stage.run(job, counts=True)
        if rec["problems"] or rec["exit"] != 0:
            sys.exit("fault injection: the clean %s run failed (exit %s): %s %s"
                     % (job.name, rec.get("exit"), rec["problems"], rec.get("stderr", b"").decode()))
        clean[job.name] = rec
        counted = {k: n for k, n in rec["counts"].items() if n and (not opts.kind or k in opts.kind)}
        print("fault injection: clean %s in %.2f s: %s" % (job.name, rec["seconds"],
              " ".join("%s=%d" % kv for kv in sorted(counted.items()))))
        for kind, n in sorted(counted.items()):
            for call in range(1, n + 1):
                for error in ERRORS.get(kind, ["EIO"]):
                    cases.append((job.name, kind, call, error))
    total = len(cases)
    if opts.case:
        wanted = {tuple(c.split(":")) for c in opts.case}
        cases = [c for c in cases if (c[0], c[1], str(c[2]), c[3]) in wanted]
        print("fault injection: %d of the %d cases named" % (len(cases), len(wanted)))
    elif opts.sample and opts.sample < total:
        cases = sample(cases, opts.sample, opts.seed)
        print("fault injection: %d of %d cases (seed %d)" % (len(cases), total, opts.seed))
    else:
        print("fault injection: all %d cases" % total)
    if opts.list:
        with open(opts.list, "w") as f:
            f.writelines("%s:%s:%d:%s\n" % c for c in cases)
        print("fault injection: the cases, in the order started: %s" % opts.list)

    by_name = {j.name: j for j in all_jobs}
    out = open(opts.out, "w") if opts.out else None
    failed = collections.OrderedDict()
    fired = 0
    done = 0

    def one(case):
        return stage.run(by_name[case[0]], fault=case[1:], clean=clean[case[0]])

    with concurrent.futures.ThreadPoolExecutor(opts.workers) as pool:
        for rec in pool.map(one, cases):
            done += 1
            fired += bool(rec["fired"])
            for problem in rec["problems"]:
                cls = "%s: %s" % (rec["job"], problem.split(":")[0])
                failed.setdefault(cls, []).append((short(rec), problem, rec))
            if out:
                out.write(json.dumps({"job": rec["job"], "fault": rec["fault"], "fired": rec["fired"],
                                      "exit": rec.get("exit"), "seconds": rec.get("seconds"),
                                      "problems": rec["problems"],
                                      "stderr": rec.get("stderr", b"").decode(errors="replace")[-300:]}) + "\n")
            if done % 500 == 0:
                print("fault injection: %d cases done at %.0f s" % (done, time.monotonic() - started), flush=True)
    if out:
        out.close()
    if not opts.keep:
        shutil.rmtree(stage.root, ignore_errors=True)
    bad_cases = {c for v in failed.values() for c, _, _ in v}
    print("fault injection: %d cases (%d with the fault reached) in %.0f s on %d workers; %d failed"
          % (done, fired, time.monotonic() - started, opts.workers, len(bad_cases)))
    for cls, found in failed.items():
        case, problem, rec = found[0]
        print("  %s: %d cases, e.g. %s: %s" % (cls, len(found), case, problem))
        tail = rec.get("stderr", b"").decode(errors="replace").strip().splitlines()[-2:]
        for line in tail:
            print("      stderr: %s" % line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
