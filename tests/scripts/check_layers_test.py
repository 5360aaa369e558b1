#!/usr/bin/env python3
"""The layering check against small trees: a top-level folder of program code
that is not in its layer list fails it (the analysis, which takes its folders
from that list, would never read it); the tests, the benchmark, build trees
and hidden folders are no program code. A program file over 600 lines fails
it too, named with its length, wherever in the program it is.

  check_layers_test.py CHECK_LAYERS_PY
"""
import pathlib
import subprocess
import sys
import tempfile

# (case, files of the tree besides one header per listed folder, fails, what
# the output names); a file is a path, or (path, its text or its number of
# lines).
CASES = [
    ("listed folders only", [], False, "check_layers: clean"),
    ("a folder of code outside the list", ["hw/tty_line.cpp"], True,
     "hw/: program code in a folder that is no layer"),
    ("a header alone is code too", ["vpc/bus.h"], True, "vpc/: program code"),
    # Operating-system headers belong to the backends, not to the floors
    # that hold them.
    ("a system header in a backend", [("host/posix/tty.cpp", "#include <termios.h>\n")], False, "clean"),
    ("a system header beside the backends", [("machine/clock.cpp", "#include <time.h>\n")], True,
     "machine/clock.cpp:1: #include <time.h>: system header outside the backends"),
    ("a folder inside a layer that is no backend", ["machine/bus/pic.cpp"], True,
     "machine/bus/: program code in a folder inside the layer machine/"),
    ("code deep inside an unlisted folder", ["tools/gen/make.cpp"], True, "tools/: program code"),
    ("the tests and the benchmark", ["tests/unit/a_test.cpp", "bench/wake_floor.cpp"], False, "clean"),
    ("a build tree", ["out/release/CMakeCache.txt", "out/release/CMakeFiles/id/CompilerId.cpp"], False,
     "clean"),
    ("a hidden folder", [".cache/clangd/x.h"], False, "clean"),
    ("a folder without code", ["docs/man/tavcom.1", "packaging/debian/rules"], False, "clean"),
    ("a program file of 600 lines", [("link/receive.cpp", 600)], False, "clean"),
    ("a program file of 601 lines", [("link/receive.cpp", 601)], True,
     "link/receive.cpp: 601 lines, over the 600"),
    ("a long header", [("state/run_state.h", 700)], True, "state/run_state.h: 700 lines"),
    ("a long file of a backend", [("host/windows/com_line.cpp", 722)], True,
     "host/windows/com_line.cpp: 722 lines"),
    ("a long file of the simulator", [("sim/server.cpp", 699)], True, "sim/server.cpp: 699 lines"),
    ("long tests and benchmarks", [("tests/unit/a_test.cpp", 2000), ("bench/wake_floor.cpp", 900)], False,
     "clean"),
]


def run(script, root, *args):
    return subprocess.run([sys.executable, script, *args, str(root)], capture_output=True, text=True)


def main() -> int:
    script = sys.argv[1]
    folders = subprocess.run([sys.executable, script, "--list"], capture_output=True, text=True,
                             check=True).stdout.split()
    failures = 0
    for name, files, fails, named in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for folder in folders:
                (root / folder).mkdir()
                (root / folder / "a.h").write_text("#pragma once\n")
            for f in files:
                path, text = f if isinstance(f, tuple) else (f, 1)
                if isinstance(text, int):
                    text = "// placeholder\n" * text
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                (root / path).write_text(text)
            r = run(script, root)
            out = r.stdout + r.stderr
            if (r.returncode != 0) != fails or named not in out:
                print(f"FAIL {name}: exit {r.returncode}, wanted {'a failure' if fails else 'success'} "
                      f"naming {named!r}; output:\n{out}")
                failures += 1
    print(f"check_layers_test: {failures} case(s) failed" if failures else "check_layers_test: passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
