#!/usr/bin/env python3
"""tavcom inside a Linux guest, through the kernel's own serial drivers.

    scripts/vm_e2e.py BUILD      # BUILD: the release build (tavcom, tavcom-sim)

Boots Debian's kernel with a busybox initramfs holding the release tavcom
under qemu-system-x86_64 (KVM when it works here, else TCG), with four kinds
of line into the guest:

  isa  a 16550A at 0x2F8 and beyond (the kernel's 8250 driver: ttyS1..ttyS3)
  pci  a 16550A on PCI (8250_pci: the next free ttyS)
  usb  an FTDI FT232 on an xHCI controller (usbserial and ftdi_sio: ttyUSB)
  net  a PCI 16550A whose far side is QEMU's socket client to
       tavcom-sim --listen tcp: (QEMU reads its modem lines as on)

Each pty-backed line is `-chardev serial` on the slave of a tavcom-sim pty:
QEMU gives the pty the guest's rate and parity, so the simulator's --rate
works. A virtio port into the guest is a socket this script serves: it sends
shell commands, the guest runs each in the background and sends back its
output, so the cases of different lines run side by side while each line's
own cases follow one another. The QEMU monitor (QMP) unplugs and plugs the
USB adapter.

The kernel package is fetched once with apt-get download into
$TAVCOM_VM_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/tavcom-vm), outside
the tree. A missing tool or package fails the stage; nothing is skipped.
"""

import gzip
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

MODULES = ("usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio", "virtio_pci", "virtio_console")
TOOLS = ("qemu-system-x86_64", "cpio", "depmod", "modprobe", "apt-get", "apt-cache", "dpkg-deb", "tar")
BUSYBOX = "/bin/busybox"  # busybox-static
ITEMS = 300
FIGURE_RATE = 19200
SELECTION_WAIT_S = 1.0  # KasaNo 1: the fixed wait after the selection
UNPLUG_BOUND_S = 1.0    # from the device's going to the run's end
GUEST_TIMEOUT_S = 240   # no case may hang the stage,
STAGE_TIMEOUT_S = 600   # nor all of them together


def fail(msg):
    print(f"vm e2e: FAIL: {msg}", file=sys.stderr, flush=True)
    raise SystemExit(1)


def say(msg):
    print(f"vm e2e: {msg}", flush=True)


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        fail(f"{' '.join(cmd)} exited with {r.returncode}: {r.stderr.strip()}")
    return r.stdout


# ------------------------------------------------------------- the guest's parts

def kernel(cache):
    """Debian's current amd64 kernel, unpacked in the cache: (vmlinuz, modules dir, version)."""
    os.makedirs(cache, exist_ok=True)
    name = None
    r = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True)
    m = re.search(r"Depends: (linux-image-[0-9][^\s]*)", r.stdout)
    if m:
        name = m.group(1)
        debs = [f for f in os.listdir(cache) if f.startswith(name + "_") and f.endswith(".deb")]
        if not debs:
            d = subprocess.run(["apt-get", "download", name], cwd=cache, capture_output=True, text=True)
            if d.returncode == 0:
                say(f"fetched {name} into {cache}")
            else:
                say(f"apt-get download {name} failed: {d.stderr.strip()}")
                name = None  # an older kernel fetched before will do
    debs = sorted(f for f in os.listdir(cache) if f.startswith("linux-image-") and f.endswith(".deb") and
                  (name is None or f.startswith(name + "_")))
    if not debs:
        fail("no kernel package: apt-cache knows no linux-image-amd64 and the cache holds none "
             f"({cache}; apt-get update, or copy a linux-image-*-amd64 .deb there)")
    deb = debs[-1]
    root = os.path.join(cache, deb[:-4])
    if not os.path.isdir(os.path.join(root, "boot")):
        shutil.rmtree(root, ignore_errors=True)
        tmp = root + ".part"
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        # Only the kernel and what the guest loads: the whole package is 400 MB unpacked.
        wanted = ["./boot/vmlinuz-*", "./lib/modules/*/modules.builtin*", "./lib/modules/*/modules.order"] + [
            f"./lib/modules/*/kernel/drivers/{d}/*" for d in ("usb", "virtio")] + [
            "./lib/modules/*/kernel/drivers/char/virtio_console.ko"]
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", os.path.join(cache, deb)], stdout=subprocess.PIPE)
        x = subprocess.run(["tar", "-x", "-C", tmp, "--wildcards"] + wanted, stdin=tar.stdout, capture_output=True,
                           text=True)
        tar.stdout.close()
        if tar.wait() != 0 or x.returncode != 0:
            fail(f"cannot unpack {deb}: {x.stderr.strip()}")
        os.rename(tmp, root)
    version = os.listdir(os.path.join(root, "lib", "modules"))[0]
    package, pversion = deb[:-4].split("_")[:2]
    say(f"kernel {package} {pversion} ({version}) from {cache}")
    return os.path.join(root, "boot", f"vmlinuz-{version}"), root, version


def module_files(root, version):
    """The USB serial modules and the command channel's virtio ones, with what
    they need, in loading order."""
    if not os.path.exists(os.path.join(root, "lib", "modules", version, "modules.dep")):
        run(["depmod", "-b", root, version])
    builtin = open(os.path.join(root, "lib", "modules", version, "modules.builtin")).read()
    for needed in ("8250.ko", "8250_pci.ko"):
        if f"/{needed}" not in builtin:
            fail(f"{needed} is not built into {version}: the stage expects it built in")
    order = []
    for mod in ("ftdi_sio", "xhci-pci", "virtio_pci", "virtio_console"):
        out = run(["modprobe", "-d", root, "-S", version, "--show-depends", mod])
        for line in out.splitlines():
            parts = line.split()
            if parts[:1] == ["insmod"] and parts[1] not in order:
                order.append(parts[1])
    names = [os.path.basename(p).split(".ko")[0] for p in order]
    for m in MODULES:
        if m not in names:
            fail(f"module {m} not found in {version}")
    return order


# The guest's /init.
INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /var/lock
dmesg -n 1
while read -r m; do insmod "/mod/$m" || echo "insmod $m failed"; done </mod/order
# The first terminal a session leader opens becomes its controlling
# terminal, and every run would take it for its keyboard: the console stays
# the kernel's, and the commands come through a virtio port.
n=0
while ! ls /dev/vport*p1 >/dev/null 2>&1 && [ $n -lt 100 ]; do usleep 100000; n=$((n + 1)); done
sh /bin/serve.sh </dev/null >/dev/null 2>&1 &
while :; do wait; sleep 1000; done
"""

# The guest's command loop, on a virtio port (a byte stream that loses
# nothing): lines in are commands "ID CMD"; each runs in the background, its
# output goes back as "@@ID|line" lines and then "@@END ID STATUS".
SERVE = r"""port=$(ls /dev/vport*p1 | head -n1)
exec 3<>"$port" <&3 >&3 2>&3 3>&-  # a port opens once
. /bin/cases.sh
# Wait for the USB adapters (up to 10 s), then say what is there.
n=0
while [ "$(ls /sys/bus/usb-serial/devices 2>/dev/null | wc -l)" -lt "$USB_ADAPTERS" ] && [ $n -lt 100 ]; do
  usleep 100000; n=$((n + 1))
done
echo "@@READY $(ls /dev | grep -E '^tty(S|USB)[0-9]' | tr '\n' ' ') ctty=$(cut -d' ' -f7 /proc/$$/stat)"
while IFS= read -r line; do
  id=${line%% *}
  cmd=${line#* }
  echo "@@GOT $id"
  (
    out=/tmp/out.$id
    eval "$cmd" >"$out" 2>&1 </dev/null
    rc=$?
    while ! mkdir /tmp/console.lock 2>/dev/null; do usleep 5000; done
    sed "s/^/@@$id|/" "$out"
    echo  # an output without a last line feed would hide the end marker
    echo "@@END $id $rc"
    rmdir /tmp/console.lock
  ) &
done
"""

# What the cases run in the guest.
CASES_SH = r"""
# resolve PLACE: the device of a line: tty:NAME, pci:SLOT (hex), usb:PORT.
resolve() {
  case $1 in
    tty:*) echo "/dev/${1#tty:}" ;;
    pci:*) echo "/dev/$(ls /sys/bus/pci/devices/0000:00:${1#pci:}.0/tty/)" ;;
    usb:*) for d in /sys/bus/usb/devices/*-${1#usb:}:1.0/ttyUSB*; do [ -e "$d" ] && echo "/dev/${d##*/}"; done ;;
  esac
}
now() { cut -d' ' -f1 /proc/uptime; }
# report DIR DEV: what a run left: its files, error file, standard error,
# events' end, and the device's lock file if one is left.
report() {
  cd "$1" || return
  for f in *; do [ -f "$f" ] && echo "file $f $(wc -c <"$f") $(md5sum <"$f" | cut -c1-32)"; done
  [ -f err.txt ] && echo "err $(head -c 8 err.txt)"
  sed 's/^/stderr /' stderr.txt
  grep '"event":"end"' events.jsonl | sed 's/^/end /'
  lock_left "$2"
}
lock_left() { if [ -e "/var/lock/LCK..${1##*/}" ]; then echo "lock /var/lock/LCK..${1##*/}"; fi; }
# job DIR PLACE SUFFIX ARGS...: one tavcom run in /tmp/DIR on the line PLACE
# (SUFFIX: ",local" or empty); the message file starts as a copy of $INPUT when set.
job() {
  d=/tmp/$1 place=$2 suffix=$3
  shift 3
  mkdir -p "$d" && cd "$d" || return 99
  rm -f err.txt stderr.txt events.jsonl
  [ -n "$INPUT" ] && cp "$INPUT" "$7"
  dev=$(resolve "$place")
  n=0
  while [ ! -e "$dev" ] && [ $n -lt 100 ]; do usleep 100000; n=$((n + 1)); dev=$(resolve "$place"); done
  echo "dev $dev"
  watch "$dev"
  TAVCOM_COM1=$dev$suffix TAVCOM_EXIT_STATUS=1 TAVCOM_EVENTS=events.jsonl tavcom "$@" >out.txt 2>stderr.txt
  rc=$?
  t_end=$(now)
  unwatch
  echo "rc $rc"
  [ -f gone ] && echo "gone $(cat gone) end $t_end" && rm -f gone
  excl "$dev"
  report "$d" "$dev"
}
# watch DEV: for a USB adapter, notes in ./gone when its node goes (an
# unplug), to time the run's end from it; unwatch stops that.
watch() {
  watcher=
  case $1 in /dev/ttyUSB*) ;; *) return ;; esac
  rm -f gone
  ( while [ -e "$1" ]; do usleep 20000; done; now >gone ) &
  watcher=$!
}
unwatch() {
  [ -n "$watcher" ] || return 0
  # A run that saw the adapter hang up can end before the kernel has
  # removed its node: give the node up to 2 s to go.
  n=0
  if grep -q 'hung up' stderr.txt 2>/dev/null; then
    while [ ! -f gone ] && [ $n -lt 100 ]; do usleep 20000; n=$((n + 1)); done
  fi
  kill $watcher 2>/dev/null
  wait $watcher 2>/dev/null
  return 0
}
# excl DEV: whether a user other than root can open the device now (the
# exclusive mark refuses everyone but root).
excl() {
  [ -e "$1" ] || { echo "excl gone"; return; }
  chmod 666 "$1"
  if su -s /bin/sh nobody -c "exec 3<>$1" 2>/dev/null; then echo "excl free"; else echo "excl held"; fi
}
# doctor DIR PLACE SUFFIX ARGS...: the doctor in /tmp/DIR on the line PLACE.
doctor() {
  d=/tmp/$1 place=$2 suffix=$3
  shift 3
  mkdir -p "$d" && cd "$d" || return 99
  dev=$(resolve "$place")
  n=0
  while [ ! -e "$dev" ] && [ $n -lt 100 ]; do usleep 100000; n=$((n + 1)); dev=$(resolve "$place"); done
  watch "$dev"
  TAVCOM_COM1=$dev$suffix tavcom --doctor "$@" >out.txt 2>stderr.txt
  rc=$?
  t_end=$(now)
  unwatch
  echo "rc $rc"
  [ -f gone ] && echo "gone $(cat gone) end $t_end"
  sed 's/^/out /' out.txt
  sed 's/^/stderr /' stderr.txt
  lock_left "$dev"
}
# same A B: whether two files are the same.
same() { cmp -s "$1" "$2" && echo "same yes" || echo "same no"; }
# prefix PART WHOLE: whether PART is WHOLE's beginning, and PART's lines.
prefix() {
  head -c "$(wc -c <"$1")" "$2" | cmp -s - "$1" && echo "prefix yes" || echo "prefix no"
  echo "lines $(wc -l <"$1")"
}
"""


def item_line(n):
    """One data line of table 01: barcode, department bit number, price, name."""
    name = f"URUN {n:06d}".ljust(20)
    return f"869{n:09d} {(n % 8) + 1:02d} {(n * 37) % 100000:08d} {name}"


def items_table(records):
    """A table-01 file as a download writes it (CR LF, format line first)."""
    lines = [f"(01-{records:05d}, 01:12, 02:02, 04:08, 05:20)"] + [item_line(n) for n in range(1, records + 1)]
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


# The items table as a download writes it: the format line, the VAT rates
# the register keeps in table D7, the records.
VAT_LINE = "#KDV ORAN, 01:01, 02:08, 03:18, 04:20#"


def items_download(records):
    head, rest = items_table(records).split(b"\r\n", 1)
    return head + b"\r\n" + VAT_LINE.encode("ascii") + b"\r\n" + rest


def libraries(binary):
    """The shared libraries ldd lists for binary, with the loader (none for a
    static one)."""
    r = subprocess.run(["ldd", binary], capture_output=True, text=True)
    if "not a dynamic executable" in r.stdout + r.stderr:
        return []
    if r.returncode != 0:
        fail(f"ldd {binary} exited with {r.returncode}: {r.stderr.strip()}")
    out = r.stdout
    libs = []
    for line in out.splitlines():
        m = re.search(r"(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def initramfs(work, build, modules, usb_adapters):
    root = os.path.join(work, "root")
    for d in ("bin", "dev", "proc", "sys", "tmp", "var/lock", "mod", "data", "etc"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy(BUSYBOX, os.path.join(root, "bin", "busybox"))
    tavcom = os.path.join(build, "tavcom")
    shutil.copy(tavcom, os.path.join(root, "bin", "tavcom"))
    for lib in libraries(tavcom):
        dest = os.path.join(root, lib.lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(os.path.realpath(lib), dest)
    for m in modules:
        shutil.copy(m, os.path.join(root, "mod", os.path.basename(m)))
    with open(os.path.join(root, "mod", "order"), "w") as f:
        f.write("".join(os.path.basename(m) + "\n" for m in modules))
    with open(os.path.join(root, "init"), "w") as f:
        f.write(INIT)
    with open(os.path.join(root, "bin", "serve.sh"), "w") as f:
        f.write(SERVE.replace('"$USB_ADAPTERS"', str(usb_adapters)))
    os.chmod(os.path.join(root, "init"), 0o755)
    with open(os.path.join(root, "bin", "cases.sh"), "w") as f:
        f.write(CASES_SH)
    with open(os.path.join(root, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n")
    with open(os.path.join(root, "etc", "group"), "w") as f:
        f.write("root:x:0:\nnogroup:x:65534:\n")
    with open(os.path.join(root, "data", "items.txt"), "wb") as f:
        f.write(items_table(ITEMS))
    with open(os.path.join(root, "data", "items-download.txt"), "wb") as f:
        f.write(items_download(ITEMS))
    files = subprocess.run(["find", "."], cwd=root, capture_output=True, text=True, check=True).stdout
    cp = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files.encode(),
                        capture_output=True)
    if cp.returncode != 0:
        fail(f"cpio failed: {cp.stderr.decode(errors='replace')}")
    path = os.path.join(work, "initrd.gz")
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(cp.stdout)
    return path


# ------------------------------------------------------------------- the host side

class Sim:
    """One tavcom-sim: on a pty (QEMU opens its slave) or listening on tcp:."""

    def __init__(self, build, work, name, args, port=None):
        self.build, self.work, self.name, self.args = build, work, name, list(args)
        self.state = os.path.join(work, f"state.{name}")
        self.log = os.path.join(work, f"log.{name}")
        self.err = os.path.join(work, f"sim.{name}.err")
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "01.txt"), "wb") as f:
            f.write(items_table(ITEMS))
        self.start(port)

    def start(self, port=None):
        cmd = [os.path.join(self.build, "tavcom-sim"), "--state", self.state, "--log", self.log, "--trace"]
        if port is not None:
            cmd += ["--listen", f"tcp:{port}"]
        cmd += self.args
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=open(self.err, "ab"), text=True)
        self.line = self.proc.stdout.readline().strip()
        if not self.line:
            fail(f"tavcom-sim {' '.join(cmd[1:])} did not start: {open(self.err).read()}")
        if self.line.startswith("tcp:"):
            self.port = int(self.line.rsplit(":", 1)[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log_bytes(self):
        """Bytes in the byte log so far, (from the PC, from the register)."""
        pc = reg = 0
        try:
            with open(self.log) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3 and parts[1] == "PC":
                        pc += 1
                    elif len(parts) == 3 and parts[1] == "REG":
                        reg += 1
        except FileNotFoundError:
            pass
        return pc, reg

    def trace(self):
        with open(self.err, errors="replace") as f:
            return f.read()


class Qmp:
    """The QEMU monitor's JSON protocol: commands and the events they lead to."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        for _ in range(100):
            try:
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        else:
            fail("the QEMU monitor did not come up")
        self.file = self.sock.makefile("rw")
        self.events = []
        self.lock = threading.Lock()
        self.read()  # the greeting
        self.command("qmp_capabilities")

    def read(self):
        line = self.file.readline()
        if not line:
            fail("the QEMU monitor closed")
        return json.loads(line)

    def command(self, name, **args):
        with self.lock:
            self.file.write(json.dumps({"execute": name, "arguments": args}) + "\n")
            self.file.flush()
            while True:
                msg = self.read()
                if "event" in msg:
                    self.events.append(msg)
                    continue
                if "error" in msg:
                    fail(f"QMP {name}: {msg['error']}")
                return msg.get("return")

    def wait_event(self, name, timeout=10):
        end = time.monotonic() + timeout
        with self.lock:
            while time.monotonic() < end:
                for e in self.events:
                    if e["event"] == name:
                        self.events.remove(e)
                        return e
                self.sock.settimeout(max(0.05, end - time.monotonic()))
                try:
                    msg = self.read()
                except socket.timeout:
                    break
                finally:
                    self.sock.settimeout(None)
                if "event" in msg:
                    self.events.append(msg)
        fail(f"QMP: no {name} within {timeout} s")


class Console:
    """The guest's command port: commands out, their output back."""

    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(path)
        self.server.listen(1)
        self.results = {}
        self.closed = False
        self.deadline = time.monotonic() + STAGE_TIMEOUT_S
        self.cond = threading.Condition()
        self.ready = None
        self.transcript = []
        self.log = open(path + ".log", "w")
        self.next_id = 0

    def accept(self, timeout):
        self.server.settimeout(timeout)
        try:
            self.conn, _ = self.server.accept()
        except socket.timeout:
            return False
        self.conn.settimeout(None)
        threading.Thread(target=self.reader, daemon=True).start()
        return True

    def reader(self):
        buf = b""
        partial = {}
        while True:
            data = self.conn.recv(65536)
            if not data:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()
                return
            buf += data
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode("latin-1").rstrip("\r")
                self.transcript.append(line)
                self.log.write(line + "\n")
                self.log.flush()
                i = line.find("@@")
                if i < 0:
                    continue
                line = line[i + 2:]
                with self.cond:
                    if line.startswith("READY"):
                        self.ready = line[5:].split()
                    elif line.startswith("END "):
                        _, cid, rc = line.split()
                        self.results[cid] = (int(rc), partial.pop(cid, []))
                    elif "|" in line:
                        cid, text = line.split("|", 1)
                        partial.setdefault(cid, []).append(text)
                    self.cond.notify_all()

    def wait_ready(self, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.ready is not None, timeout)
            return self.ready

    def start(self, cmd):
        with self.cond:
            self.next_id += 1
            cid = str(self.next_id)
            self.log.write(f">>> {cid} {cmd}\n")
            self.conn.sendall(f"{cid} {cmd}\n".encode())
        return cid

    def wait(self, cid, timeout=GUEST_TIMEOUT_S):
        timeout = max(1.0, min(timeout, self.deadline - time.monotonic()))
        with self.cond:
            self.cond.wait_for(lambda: cid in self.results or self.closed, timeout)
            if cid in self.results:
                return self.results.pop(cid)
            if self.closed:
                raise CaseFailed("the guest has gone (QEMU closed its command port)")
            raise CaseFailed(f"the guest gave no answer to command {cid} within {timeout:.0f} s")

    def call(self, cmd, timeout=GUEST_TIMEOUT_S):
        return self.wait(self.start(cmd), timeout)


class Result:
    """What the guest said about one run: 'key value' lines."""

    def __init__(self, lines):
        self.lines = lines
        self.values = {}
        for line in lines:
            key, _, value = line.partition(" ")
            self.values.setdefault(key, []).append(value)

    def get(self, key, default=None):
        v = self.values.get(key)
        return v[0] if v else default

    def all(self, key):
        return self.values.get(key, [])

    def file(self, name):
        for v in self.all("file"):
            n, size, md5 = v.split()
            if n == name:
                return int(size), md5
        return None

    def end(self):
        e = self.get("end")
        return json.loads(e) if e else {}

    def text(self):
        return "\n".join(self.lines)


# ------------------------------------------------------------------ lines and cases

# The lines into the guest: kind, how the guest finds it, the suffix its jobs
# take, the simulator behind it. A pty gives the guest's 8250 no modem lines
# (QEMU reads them as off), so pty-backed lines take ,local; the socket line
# reads them as on and takes none. The usb and net registers send at 9600,
# so that an unplug or a closing far side can come in the middle of a download.
LINES = {
    "isa":      ("isa", "tty:ttyS1", ",local", []),
    "isa-rate": ("isa", "tty:ttyS2", ",local", ["--rate", "19200", "--pace", "19200"]),
    "isa-off":  ("isa", "tty:ttyS3", ",local", ["--off"]),
    "pci":      ("pci", "pci:10", ",local", []),
    "pci-rate": ("pci", "pci:11", ",local", ["--rate", "19200", "--pace", "19200"]),
    "pci-off":  ("pci", "pci:12", ",local", ["--off"]),
    "net":      ("net", "pci:13", "", ["--pace", "9600"]),
    "net-off":  ("net", "pci:14", "", ["--off"]),
    "usb":      ("usb", "usb:1", ",local", ["--pace", "9600"]),
    "usb-rate": ("usb", "usb:2", ",local", ["--rate", "19200", "--pace", "19200"]),
    "usb-off":  ("usb", "usb:3", ",local", ["--off"]),
}
MAIN = ("isa", "pci", "usb", "net")
RATE = ("isa-rate", "pci-rate", "usb-rate")
OFF = ("isa-off", "pci-off", "usb-off", "net-off")
READY_9600 = "6. verdict       ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 9600"
READY_19200 = "6. verdict       ready: tavcom 0 000000 99 0 00 1 status.txt err.txt 19200"
HUNG_UP = "the device has hung up"


def job_cases():
    rows = []
    for rate, mode in ((9600, "2"), (19200, "3")):
        r = f" {rate}"
        rows += [
            (MAIN, f"status {rate}", "job", dict(args="1 000000 99 0 00 1 status.txt err.txt" + r,
                                                    first_line=("status.txt", "STATUS = "))),
            (MAIN, f"layout download {rate}", "job", dict(args="1 000000 20 0 11 1 dept.txt err.txt" + r,
                                                             group=("table 11", "dept.txt"))),
            (MAIN, f"special download {rate}", "job", dict(args="1 000000 20 0 D7 1 vat.txt err.txt" + r,
                                                              first_line=("vat.txt", VAT_LINE[:9]),
                                                              group=("table D7", "vat.txt"))),
            # The table just read goes back, and comes back the same.
            (MAIN, f"upload {rate}", "job", dict(args="1 000000 10 0 11 1 dept.txt err.txt" + r,
                                                    input=f"layout download {rate}/dept.txt")),
            (MAIN, f"round trip {rate}", "job", dict(args="1 000000 20 0 11 1 back.txt err.txt" + r,
                                                        same=("back.txt", f"layout download {rate}/dept.txt"))),
            (MAIN, f"control {rate}", "job", dict(args=f"1 000000 32 0 {mode}z 1 - err.txt" + r)),
            (MAIN, f"status after control {rate}", "job",
             dict(args="1 000000 99 0 00 1 status.txt err.txt" + r, first_line=("status.txt", f"STATUS = {mode}1-00"))),
        ]
    return rows


# One table: the lines a case runs on, its name, what it does, what it must give.
CASES = job_cases() + [
    (MAIN, "doctor ready", "doctor", dict(rc=0, phrases=[READY_9600])),
    (("isa", "pci", "usb"), "doctor lines off", "doctor",
     dict(suffix="", rc=1, phrases=["2. lines    FAIL", ",local"])),
    (OFF, "doctor silent register", "doctor",
     dict(rc=1, phrases=["4. register FAIL no answer at any rate (7 tried)"])),
    # The adapter goes while the doctor scans the rates (the 19200 register
    # leaves the 9600 tries unanswered): the doctor must end at once, and say why.
    (("usb-rate",), "unplug while the doctor scans", "doctor",
     dict(rc=1, unplug=("PC", 1, 0.5), phrases=[HUNG_UP])),
    (RATE, "doctor register at 19200 only", "doctor",
     dict(rc=0, phrases=[READY_19200], sim_trace="sent at 9600 baud, the register at 19200 hears")),
    (RATE, f"download {ITEMS} items {FIGURE_RATE}", "job",
     dict(args=f"1 000000 20 0 01 1 items.txt err.txt {FIGURE_RATE}", same=("items.txt", "/data/items-download.txt"),
          figure=True)),
    # The adapter goes in the middle of an upload and of a download: Hata:10
    # within a second of it, the message file kept as far as it came, no lock
    # left, and a job after the re-plug works.
    (("usb",), "unplug mid-upload", "job",
     dict(args="1 000000 10 0 01 1 items.txt err.txt 9600", input="/data/items.txt", rc=10, err="Hata:10",
          unplug=("PC", 2000, 0), same=("items.txt", "/data/items.txt"), stderr=HUNG_UP)),
    (("usb",), "status after re-plug", "job", dict(args="1 000000 99 0 00 1 status.txt err.txt",
                                                  first_line=("status.txt", "STATUS = "))),
    # A download cut off ends as the register falling silent would end it,
    # with the receive time-out, but at once.
    (("usb",), "unplug mid-download", "job",
     dict(args="1 000000 20 0 01 1 items.txt err.txt 9600", rc=15, err="Hata:15",
          unplug=("REG", 3000, 0), prefix=("items.txt", "/data/items-download.txt"), stderr=HUNG_UP)),
    (("usb",), "download after re-plug", "job",
     dict(args="1 000000 20 0 11 1 dept.txt err.txt", group=("table 11", "dept.txt"))),
    # The far side of the socket goes in the middle of a download: the guest
    # hears silence, Hata:15 after the receive time-out, the lines so far kept;
    # once it is back (QEMU reconnects), a job works.
    (("net",), "host end closes mid-download", "job",
     dict(args="1 000000 20 0 01 1 items.txt err.txt", rc=15, err="Hata:15",
          close=("REG", 3000), prefix=("items.txt", "/data/items-download.txt"))),
    (("net",), "status after the host end is back", "job", dict(args="1 000000 99 0 00 1 status.txt err.txt",
                                                               first_line=("status.txt", "STATUS = "))),
]


class CaseFailed(Exception):
    pass


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


class Stage:
    def __init__(self, build, work):
        self.build, self.work = build, work
        self.sims = {}
        self.groups = {}   # md5 groups: key -> {(line, case): md5}
        self.figures = []
        self.failures = []
        self.times = {}
        self.lock = threading.Lock()

    # --- the guest
    def boot(self, kernel_path, initrd, accel):
        con_path = os.path.join(self.work, f"console.{accel}")
        qmp_path = os.path.join(self.work, f"qmp.{accel}")
        self.console = Console(con_path)
        args = ["qemu-system-x86_64", "-accel", accel, "-m", "384", "-smp", "1", "-nodefaults",
                "-display", "none", "-no-reboot", "-kernel", kernel_path, "-initrd", initrd,
                "-append", "console=ttyS0 quiet loglevel=1 panic=-1 edd=off 8250.nr_uarts=12",
                # The kernel's console on ttyS0, the commands on a virtio port.
                "-serial", f"file:{os.path.join(self.work, 'kernel.' + accel + '.log')}",
                "-device", "virtio-serial-pci,id=vs",
                "-chardev", f"socket,id=con,path={con_path}", "-device", "virtserialport,bus=vs.0,chardev=con,name=ctl",
                "-qmp", f"unix:{qmp_path},server=on,wait=off"]
        if accel == "kvm":
            args += ["-cpu", "host"]
        args += ["-device", "qemu-xhci,id=xhci"]
        for name, (kind, place, _, _) in LINES.items():
            sim = self.sims[name]
            cid = f"c-{name}"
            if kind == "net":
                args += ["-chardev", f"socket,id={cid},host=127.0.0.1,port={sim.port},reconnect=1"]
            else:
                args += ["-chardev", f"serial,id={cid},path={sim.line}"]
            if kind == "isa":
                args += ["-serial", f"chardev:{cid}"]
            elif kind in ("pci", "net"):
                args += ["-device", f"pci-serial,chardev={cid},addr={place[4:]}.0"]
            else:
                args += ["-device", self.usb_device(name)]
        self.qemu_log = os.path.join(self.work, f"qemu.{accel}.log")
        self.qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=open(self.qemu_log, "wb"),
                                     stderr=subprocess.STDOUT)
        self.qmp_path = qmp_path

    @staticmethod
    def usb_props(name):
        """The FT232 of a usb line, as device_add takes it."""
        return {"id": f"d-{name}", "bus": "xhci.0", "port": LINES[name][1][4:], "chardev": f"c-{name}"}

    def usb_device(self, name):
        return "usb-serial," + ",".join(f"{k}={v}" for k, v in self.usb_props(name).items())

    def guest_cpu_s(self):
        """The processor time QEMU has used so far (all its threads)."""
        try:
            with open(f"/proc/{self.qemu.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return float("nan")

    def stop_guest(self):
        if getattr(self, "qemu", None) and self.qemu.poll() is None:
            self.qemu.kill()
            self.qemu.wait()

    # --- the cases
    def run_lane(self, line):
        for lines, name, what, expect in CASES:
            if line not in lines:
                continue
            t0 = time.monotonic()
            try:
                if what == "job":
                    self.job(line, name, expect)
                else:
                    self.doctor(line, name, expect)
                took = time.monotonic() - t0
                say(f"{line}: {name}: ok ({took:.1f} s)")
            except (CaseFailed, SystemExit) as e:
                with self.lock:
                    self.failures.append(f"{line}: {name}: {e}")
                say(f"{line}: {name}: FAILED: {e}")

    def dir(self, line, name):
        return f"{slug(line)}.{slug(name)}"

    def guest_path(self, line, ref):
        if ref.startswith("/"):
            return ref
        case, file = ref.rsplit("/", 1)
        return f"/tmp/{self.dir(line, case)}/{file}"

    def check(self, ok, what, res):
        if not ok:
            raise CaseFailed(f"{what}\n    " + res.text().replace("\n", "\n    "))

    def disturb(self, line, cid, expect):
        """Unplugs the adapter or closes the host end once the line has carried
        enough bytes; the time it did so."""
        sim = self.sims[line]
        how = expect.get("unplug") or expect.get("close")
        who, count = how[0], how[1]
        delay = how[2] if len(how) > 2 else 0
        base = sim.log_bytes()
        end = time.monotonic() + 60
        while time.monotonic() < end:
            now = sim.log_bytes()
            got = now[0] - base[0] if who == "PC" else now[1] - base[1]
            if got >= count:
                break
            if cid in self.console.results:
                raise CaseFailed(f"the run ended before {count} bytes from the {who} had crossed the line")
            time.sleep(0.02)
        else:
            raise CaseFailed(f"{count} bytes from the {who} never crossed the line")
        time.sleep(delay)
        if "unplug" in expect:
            self.qmp.command("device_del", id=f"d-{line}")
            self.qmp.wait_event("DEVICE_DELETED")
        else:
            sim.stop()
        return time.monotonic()

    def restore(self, line, expect):
        if "unplug" in expect:
            self.qmp.command("device_add", driver="usb-serial", **self.usb_props(line))
        elif "close" in expect:
            sim = self.sims[line]
            sim.start(sim.port)

    def job(self, line, name, expect):
        _, where, suffix, _ = LINES[line]
        d = self.dir(line, name)
        cmd = ""
        if "input" in expect:
            cmd += f"INPUT={self.guest_path(line, expect['input'])} "
        cmd += f"job {d} {where} '{suffix}' {expect['args']}"
        for key in ("same", "prefix"):
            if key in expect:
                a, b = expect[key]
                cmd += f"; {key} {a} {self.guest_path(line, b)}"
        if "first_line" in expect:
            cmd += f"; echo \"first $(head -n1 {expect['first_line'][0]})\""
        sim = self.sims[line]
        before = sim.log_bytes()
        cid = self.console.start(cmd)
        t_dist = self.disturb(line, cid, expect) if ("unplug" in expect or "close" in expect) else None
        rc, out = self.console.wait(cid)
        t_back = time.monotonic()
        after = sim.log_bytes()
        if "unplug" in expect or "close" in expect:
            self.restore(line, expect)
        res = Result(out)
        self.check(rc == 0, f"the guest's command failed ({rc})", res)
        want = expect.get("rc", 0)
        self.check(res.get("rc") == str(want), f"exit status {res.get('rc')}, not {want}", res)
        if "err" in expect:
            self.check(res.get("err", "").startswith(expect["err"]), f"error file not {expect['err']}", res)
        else:
            self.check(res.get("err") is None, "an error file", res)
        self.check(res.get("lock") is None, "a lock file left", res)
        self.check(res.get("excl") in ("free", "gone"), "the exclusive mark is left", res)
        msg = expect["args"].split()[6]
        if want == 0 and msg != "-" and expect["args"].split()[2] != "10":
            f = res.file(msg)
            self.check(f is not None and f[0] > 0, f"no {msg}", res)
        for key in ("same", "prefix"):
            if key in expect:
                self.check(res.get(key) == "yes", f"{expect[key][0]} is not {'the same as' if key == 'same' else 'the beginning of'} "
                           f"{expect[key][1]}", res)
        if "prefix" in expect:
            lines = int(res.get("lines", "0"))
            self.check(2 < lines < ITEMS + 2, f"{lines} lines: not a download cut in its middle", res)
        if "first_line" in expect:
            self.check((res.get("first") or "").startswith(expect["first_line"][1]),
                       f"{expect['first_line'][0]} does not begin with {expect['first_line'][1]!r}", res)
        if "stderr" in expect:
            self.check(any(expect["stderr"] in s for s in res.all("stderr")), f"standard error does not say "
                       f"{expect['stderr']!r}", res)
        if "unplug" in expect:
            self.unplug_bound(res, t_dist, t_back)
        if "group" in expect:
            key, file = expect["group"]
            f = res.file(file)
            with self.lock:
                self.groups.setdefault(key, {})[f"{line}: {name}"] = f[1] if f else None
        if expect.get("figure"):
            end = res.end()
            wire = (after[0] - before[0] + after[1] - before[1]) * 10 / FIGURE_RATE
            minimum = wire + SELECTION_WAIT_S
            elapsed = end.get("elapsed_ms", 0) / 1000
            with self.lock:
                self.figures.append((line, after[0] - before[0] + after[1] - before[1], minimum, elapsed))

    def unplug_bound(self, res, t_dist, t_back):
        gone = res.get("gone")
        self.check(gone is not None, "the guest never saw the device go", res)
        t_gone, _, t_end = gone.split()
        took = float(t_end) - float(t_gone)
        self.check(took <= UNPLUG_BOUND_S, f"the run ended {took:.2f} s after the device went, "
                   f"not within {UNPLUG_BOUND_S} s", res)
        res.lines.append(f"(ended {took:.2f} s after the device went; the host heard it {t_back - t_dist:.2f} s "
                         "after the unplug)")
        say(f"ended {took:.2f} s after the device went")

    def doctor(self, line, name, expect):
        _, where, suffix, _ = LINES[line]
        suffix = expect.get("suffix", suffix)
        cid = self.console.start(f"doctor {self.dir(line, name)} {where} '{suffix}' 1")
        t_dist = self.disturb(line, cid, expect) if "unplug" in expect else None
        rc, out = self.console.wait(cid)
        t_back = time.monotonic()
        if "unplug" in expect:
            self.restore(line, expect)
        res = Result(out)
        self.check(rc == 0, f"the guest's command failed ({rc})", res)
        self.check(res.get("rc") == str(expect["rc"]), f"exit status {res.get('rc')}, not {expect['rc']}", res)
        text = "\n".join(res.all("out") + res.all("stderr"))
        for phrase in expect["phrases"]:
            self.check(phrase in text, f"the doctor does not say {phrase!r}", res)
        self.check(res.get("lock") is None, "a lock file left", res)
        if "sim_trace" in expect:
            self.check(expect["sim_trace"] in self.sims[line].trace(), f"the simulator's trace has no "
                       f"{expect['sim_trace']!r}: the guest's rate did not reach the pty", res)
        if "unplug" in expect:
            self.unplug_bound(res, t_dist, t_back)

    def check_groups(self):
        for key, seen in self.groups.items():
            if len(set(seen.values())) != 1:
                self.failures.append(f"{key} differs between the lines: " +
                                     ", ".join(f"{k} {v}" for k, v in sorted(seen.items())))


def kvm_works(kernel_path, work):
    """Whether a KVM guest gets as far as its first console line (on some
    hosts a nested KVM guest stalls in the kernel's setup code)."""
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
        os.close(fd)
    except OSError:
        return None
    log = os.path.join(work, "kvm-probe.log")
    p = subprocess.Popen(["qemu-system-x86_64", "-accel", "kvm", "-cpu", "host", "-m", "128", "-nodefaults",
                          "-display", "none", "-no-reboot", "-kernel", kernel_path,
                          "-append", "console=ttyS0 panic=-1 edd=off", "-serial", f"file:{log}"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p, log


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    t_start = time.monotonic()
    # A stage stopped from outside still stops its guest and simulators.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    build = os.path.realpath(sys.argv[1])
    for tool in TOOLS:
        if not shutil.which(tool):
            fail(f"{tool} not found (scripts/deps.sh installs it)")
    if not os.access(BUSYBOX, os.X_OK) or libraries(BUSYBOX):
        fail(f"no static {BUSYBOX} (package busybox-static)")
    for prog in ("tavcom", "tavcom-sim"):
        if not os.access(os.path.join(build, prog), os.X_OK):
            fail(f"{build}/{prog} not built")
    cache = os.environ.get("TAVCOM_VM_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tavcom-vm")
    vmlinuz, kroot, version = kernel(cache)
    work = tempfile.mkdtemp(prefix="tavcom-vm.")
    stage = Stage(build, work)
    probe = kvm_works(vmlinuz, work)
    try:
        initrd = initramfs(work, build, module_files(kroot, version),
                           sum(1 for k in LINES.values() if k[0] == "usb"))
        for name, (kind, _, _, args) in LINES.items():
            stage.sims[name] = Sim(build, work, name, args, port=0 if kind == "net" else None)
        accel = "tcg"
        if probe:
            p, log = probe
            end = time.monotonic() + 3
            while time.monotonic() < end and not (os.path.exists(log) and os.path.getsize(log) > 0):
                time.sleep(0.1)
            if os.path.exists(log) and os.path.getsize(log) > 0:
                accel = "kvm"
            p.kill()
            p.wait()
        say(f"booting with {accel.upper()}" + ("" if accel == "kvm" or probe is None else
                                               " (a KVM guest printed nothing within 3 s)"))
        stage.boot(vmlinuz, initrd, accel)
        if not stage.console.accept(20):
            fail(f"QEMU never opened the console: {open(stage.qemu_log).read()}")
        stage.qmp = Qmp(stage.qmp_path)
        ready = stage.console.wait_ready(60)
        if ready is None:
            fail("the guest never got to its cases:\n" + "\n".join(stage.console.transcript[-30:]))
        t_ready = time.monotonic()
        say(f"guest up in {t_ready - t_start:.1f} s from the start, devices: {' '.join(ready)}")
        lanes = [threading.Thread(target=stage.run_lane, args=(line,)) for line in LINES]
        for t in lanes:
            t.start()
        for t in lanes:
            t.join()
        stage.check_groups()
        for line, nbytes, minimum, elapsed in sorted(stage.figures):
            say(f"figure: {ITEMS} items at {FIGURE_RATE} through {LINES[line][0]} ({line}): {elapsed:.3f} s, "
                f"line limit {minimum:.3f} s ({nbytes} bytes), efficiency {minimum / elapsed:.3f} ({accel.upper()})")
        if stage.failures:
            for f in stage.failures:
                print(f"vm e2e: FAIL: {f}", file=sys.stderr)
            for name, sim in stage.sims.items():
                print(f"--- simulator {name}:\n{sim.trace()[-3000:]}", file=sys.stderr)
            print("--- the guest's console:\n" + "\n".join(stage.console.transcript[-60:]), file=sys.stderr)
            return 1
        say(f"all passed: {sum(len(c[0]) for c in CASES)} cases, {time.monotonic() - t_start:.0f} s "
            f"({time.monotonic() - t_ready:.0f} s in the guest; QEMU used {stage.guest_cpu_s():.0f} s of processor time)")
        return 0
    finally:
        stage.stop_guest()
        for sim in stage.sims.values():
            sim.stop()
        if os.environ.get("TAVCOM_VM_KEEP"):
            say(f"kept {work} (the console's transcript, the simulators' traces and byte logs)")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
