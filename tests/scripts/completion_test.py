#!/usr/bin/env python3
"""The bash completion of tavcom: its candidates for a table of command
lines, and its jobs and tables against the program's own job table.

  completion_test.py COMPLETION_SCRIPT TAVCOM_BINARY
"""
import os
import subprocess
import sys
import tempfile


def complete(script, words, cwd):
    """COMPREPLY for the command line words, the last one being completed."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    program = (
        f"source '{script}'\n"
        f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}\n"
        "_tavcom\n"
        'printf "%s\\n" "${COMPREPLY[@]}"\n'
    )
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=cwd,
                         capture_output=True, text=True, check=True).stdout
    return sorted(line for line in out.split("\n") if line)


def main():
    script, tavcom = os.path.abspath(sys.argv[1]), sys.argv[2]
    failures = []
    listing = subprocess.run([tavcom, "--job-tables"], capture_output=True, text=True, check=True).stdout
    jobs = {}
    for line in listing.splitlines():
        komut, *tables = line.split()
        jobs[komut] = tables

    with tempfile.TemporaryDirectory() as work:
        for name in ("items.txt", "items.bak", "err.txt"):
            open(os.path.join(work, name), "w").close()
        base = ["tavcom", "1", "000000"]
        cases = [
            (["tavcom", "--"], ["--doctor", "--errors", "--help", "--ports", "--version"]),
            (["tavcom", "--d"], ["--doctor"]),
            (["tavcom", "--ports", ""], ["--json"]),
            (["tavcom", "--errors", ""], []),
            (["tavcom", ""], [str(n) for n in range(9)]),
            (base[:2] + [""], []),
            (base + [""], sorted(jobs)),
            (base + ["9"], ["90", "91", "92", "93", "99"]),
            (base + ["20", ""], ["0", "1", "2"]),
            (base + ["10", "0", "a"], ["A4"]),
            (base + ["20", "0", "d"], ["D0", "D1", "D2", "D3", "D4", "D5", "D7", "D8", "DD"]),
            (base + ["32", "0", ""], ["00", "01", "10", "11", "20", "21", "30", "31"]),
            (base + ["99", "0", ""], ["00"]),
            (base + ["99", "0", "00", ""], ["1", "2"]),
            (base + ["20", "0", "01", "1", "items"], ["items.bak", "items.txt"]),
            (base + ["20", "0", "01", "1", "items.txt", "e"], ["err.txt"]),
            (base + ["20", "0", "01", "1", "items.txt", "err.txt", "1"], ["1200", "19200"]),
            (base + ["20", "0", "01", "1", "items.txt", "err.txt", "9600", ""], ["-"]),
        ]
        # The doctor: PORT once, each option once, and each option's values.
        doctor = ["tavcom", "--doctor"]
        options = ["--code", "--number", "--rate", "--report", "--round-trip", "--tables"]
        both = sorted(set(jobs["10"]) & set(jobs["20"]))
        os.mkdir(os.path.join(work, "tables"))
        cases += [
            (doctor + [""], sorted(["1", "2"] + options)),
            (doctor + ["--"], options),
            (doctor + ["1", ""], options),
            (doctor + ["COM5", "--rate", "9600", ""], [o for o in options if o != "--rate"]),
            (doctor + ["--code", "4711", "--number", "3", "-"], [o for o in options if o not in ("--code", "--number")]),
            (doctor + ["--code", ""], []),
            (doctor + ["--number", ""], [str(n) for n in range(10)]),
            (doctor + ["1", "--rate", "1"], ["1200", "19200"]),
            (doctor + ["--report", "i"], ["items.bak", "items.txt"]),
            (doctor + ["--tables", ""], ["tables"]),
            (doctor + ["--round-trip", ""], both),
            (doctor + ["--round-trip", "a"], ["A4"]),
        ]
        # Every job offers the tables the program takes for it; "*" (any
        # table) offers 00, job 32 its mode pairs.
        for komut, tables in jobs.items():
            expected = sorted(tables) if "*" not in tables else None
            if expected is not None:
                cases.append((base + [komut, "0", ""], expected))
            elif komut != "32":
                cases.append((base + [komut, "0", ""], ["00"]))
        for words, expected in cases:
            got = complete(script, words, work)
            if got != expected:
                failures.append(f"{' '.join(words)!r}: got {got}, expected {expected}")

    for failure in failures:
        print("completion:", failure)
    if not failures:
        print(f"completion: {len(cases)} command lines complete as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
