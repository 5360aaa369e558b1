#!/usr/bin/env python3
"""Checks the program's layering from its include lines.

Each folder of the program is one layer; a layer may include its own headers
and those of the layers below it, never one above. Operating-system headers
(anything that is not the C++ standard library) belong to the backends alone:
the posix/ and windows/ folders of the host's services and of the virtual PC. The simulator stands apart: it includes none of the program's headers,
so that it can catch the program's mistakes instead of sharing them.

Headers of the program are named by their path from the top of the tree
("link/link.h"); a quoted include that names no such file (a path relative to
the including file, "../link/link.h") could hide an upward include and is a
fault of its own. The one exception is a header that CMakeLists.txt makes
with configure_file (the version), which holds no code of any layer.

A program source file (of any layer's folder, the backends
included, or the simulator's) over MAX_FILE_LINES lines is a fault too: a
file that long holds more than one concern, and is split by them.

A top-level folder of code that is none of these, nor the tests or the
benchmark, is a fault too: its includes would go unchecked here, and the
static analysis (scripts/analyze.sh), which takes its folders from --list,
would never read it.

  scripts/check_layers.py [ROOT]    exits 1 and lists each offending line
  scripts/check_layers.py --list    the program's folders, bottom first, then the simulator's
  scripts/check_layers.py --apart   the folders of code that is no part of them (tests, benchmark)
"""
import os
import pathlib
import re
import sys

# The program's layers, bottom first: one top-level folder each, so that the
# tree read top-down is the layer order. A file belongs to the layer of the
# top-level folder that holds it; the backends of host/ and machine/ are
# folders inside them, not layers of their own.
LAYERS = [
    "host",
    "machine",
    "state",
    "serial",
    "console",
    "decode",
    "link",
    "upload",
    "shell",
]
RANK = {name: i for i, name in enumerate(LAYERS)}
# The folders inside a layer: the host's services and the virtual PC's
# keyboard, screen and idle sleep, one folder per operating system.
BACKENDS = ("host/posix", "host/windows", "machine/posix", "machine/windows")
# Folders where operating-system headers may be included: the backends.
# The simulator is a program of its own, for the hosts the tests run on.
OS_ALLOWED = BACKENDS + ("sim",)
STANDALONE = ("sim",)
# Top-level folders of code that belong to no layer: the tests and the benchmark.
APART = ("tests", "bench")
# The longest a program source file may be, in lines.
MAX_FILE_LINES = 600

# The C++ standard library (C++20, and what C++23 adds); the C headers only in
# their <cxxx> form.
CXX_STD = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv
chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
cwctype deque exception execution expected filesystem flat_map flat_set format forward_list
fstream functional future generator initializer_list iomanip ios iosfwd iostream istream
iterator latch limits list locale map mdspan memory memory_resource mutex new numbers numeric
optional ostream print queue random ranges ratio regex scoped_allocator semaphore set
shared_mutex source_location span spanstream sstream stack stacktrace stdexcept stdfloat
stop_token streambuf string string_view syncstream system_error thread tuple type_traits
typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CONFIGURE_FILE = re.compile(r'configure_file\(\s*\S+\s+(\S+?\.h)\b')


def generated_headers(root: pathlib.Path):
    """Names of the headers the build makes from templates."""
    cmake = root / "CMakeLists.txt"
    text = cmake.read_text(errors="replace") if cmake.is_file() else ""
    return {pathlib.PurePosixPath(m.group(1)).name for m in CONFIGURE_FILE.finditer(text)}


def layer_of(rel: str):
    top = rel.split("/")[0]
    return top if top in RANK or top in STANDALONE else None


def nested_layers(root: pathlib.Path):
    """Faults for a folder of program code inside a layer's folder: a layer
    hidden below the one that uses it. The backends are the only folders a
    layer holds."""
    faults = []
    for top in LAYERS + list(STANDALONE):
        base = root / top
        if not base.is_dir():
            continue
        for sub in sorted(p for p in base.rglob("*") if p.is_dir()):
            rel = sub.relative_to(root).as_posix()
            if rel in BACKENDS:
                continue
            if any(f.suffix in (".h", ".cpp") for f in sub.iterdir() if f.is_file()):
                faults.append(f"{rel}/: program code in a folder inside the layer {top}/; "
                              "each layer is one top-level folder")
    return faults


def unlisted_folders(root: pathlib.Path):
    """Faults for a top-level folder holding program code that is neither a
    layer, the simulator, the tests nor the benchmark. Build trees (a folder
    with a CMakeCache.txt) and hidden folders are not looked into."""
    known = set(LAYERS) | set(STANDALONE) | set(APART)
    faults = []
    for top in sorted(p for p in root.iterdir() if p.is_dir()):
        if top.name in known or top.name.startswith("."):
            continue
        for _, subs, files in os.walk(top):
            if "CMakeCache.txt" in files:
                subs.clear()
                continue
            subs[:] = [s for s in subs if not s.startswith(".")]
            if any(pathlib.Path(f).suffix in (".h", ".cpp") for f in files):
                faults.append(f"{top.name}/: program code in a folder that is no layer; "
                              "name it in LAYERS of scripts/check_layers.py")
                break
    return faults


def main() -> int:
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(LAYERS + list(STANDALONE)))
        return 0
    if args == ["--apart"]:
        print("\n".join(APART))
        return 0
    root = pathlib.Path(args[0] if args else ".").resolve()
    faults = nested_layers(root) + unlisted_folders(root)
    generated = generated_headers(root)
    # Only the program's folders: tests, benchmarks and build trees are not layers.
    tops = LAYERS + list(STANDALONE)
    paths = sorted(p for top in tops for p in (root / top).rglob("*")
                   if p.suffix in (".h", ".cpp") and p.is_file())
    for path in paths:
        rel = path.relative_to(root).as_posix()
        own = layer_of(rel)
        if own is None:
            continue  # tests, benchmarks, build trees
        lines = path.read_text(errors="replace").splitlines()
        if len(lines) > MAX_FILE_LINES:
            faults.append(f"{rel}: {len(lines)} lines, over the {MAX_FILE_LINES} a program file may have; "
                          "split it by concern")
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            where = f"{rel}:{number}: {line.strip()}"
            if kind == "<":
                if target not in CXX_STD and not any(
                        rel.startswith(p + "/") for p in OS_ALLOWED):
                    faults.append(f"{where}: system header outside the backends")
                continue
            if target in generated:
                continue  # made by the build (the version): no code of any layer
            if ".." in target.split("/") or not (root / target).is_file():
                faults.append(f"{where}: not a header of the tree by its path from the top")
                continue
            theirs = layer_of(target)
            if theirs is None:
                faults.append(f"{where}: a header outside the program's layers")
                continue
            if own in STANDALONE or theirs in STANDALONE:
                if own != theirs:
                    faults.append(f"{where}: the simulator shares no code with the program")
                continue
            if RANK[theirs] > RANK[own]:
                faults.append(f"{where}: {own}/ is below {theirs}/")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} fault(s) against the layer order or the file size",
              file=sys.stderr)
        return 1
    print("check_layers: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
