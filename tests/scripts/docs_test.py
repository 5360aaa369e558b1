#!/usr/bin/env python3
"""The manual pages and the README against the programs themselves:

- every option --help names has its entry in the manual page's OPTIONS (the
  doctor's in DOCTOR), and
  every option the page describes is one --help names (tavcom, tavcom-sim);
- the error table of tavcom --errors (the Turkish message, the English
  meaning, what to check) stands in the README's and the manual's tables,
  word for word.

  docs_test.py TAVCOM TAVCOM_SIM SOURCE_DIR
"""
import re
import subprocess
import sys
from pathlib import Path

OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*)")


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def man_text(source):
    """The page's source with the escapes that matter here resolved."""
    text = source.replace("\\-", "-").replace("\\(em", "-").replace("\\&", "").replace("\\c\n", "")
    text = re.sub(r"\\\[u([0-9A-Fa-f]{4})\]", lambda m: chr(int(m.group(1), 16)), text)
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\e", "\\")
    return text


def man_section(text, name):
    match = re.search(r"^\.SH " + name + r"\n(.*?)(?=^\.SH )", text, re.M | re.S)
    return match.group(1) if match else ""


def option_entries(section):
    """The options an OPTIONS section describes: those on its .TP heads."""
    lines = section.split("\n")
    found = set()
    for i, line in enumerate(lines):
        if line.startswith(".TP") and i + 1 < len(lines):
            found.update(OPTION.findall(lines[i + 1]))
    return found


def check_options(program, page, failures):
    helped = set(OPTION.findall(run(program, "--help")))
    text = man_text(page.read_text())
    # The doctor's own options are described with it, in its section.
    described = option_entries(man_section(text, "OPTIONS")) | option_entries(man_section(text, "DOCTOR"))
    for option in sorted(helped - described):
        failures.append(f"{page.name}: OPTIONS has no entry for {option} (in {Path(program).name} --help)")
    for option in sorted(described - helped):
        failures.append(f"{page.name}: OPTIONS describes {option}, which {Path(program).name} --help does not name")


def error_table(tavcom):
    """(number, Turkish, English, check) for every code of tavcom --errors."""
    rows = []
    for line in run(tavcom, "--errors").split("\n"):
        if re.match(r"^\d\d  ", line):
            rows.append([line[:2], line[4:], "", ""])
        elif line.startswith("    check: "):
            rows[-1][3] = line[len("    check: "):]
        elif line.startswith("    "):
            rows[-1][2] = line[4:]
    return rows


def check_errors(tavcom, readme, man, failures):
    readme_rows = {}
    for line in readme.read_text().split("\n"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else []
        if cells and re.fullmatch(r"\d\d", cells[0]):
            readme_rows[cells[0]] = cells
    man_errors = man_text(man.read_text())
    man_errors = re.sub(r"\s+", " ", man_section(man_errors, "ERROR CODES"))
    for number, turkish, english, check in error_table(tavcom):
        if int(number) >= 18:
            continue  # empty messages: the tables say so once
        cells = readme_rows.get(number)
        if cells is None:
            failures.append(f"{readme.name}: no row for code {number}")
        elif cells[1:4] != [turkish, english, check]:
            failures.append(f"{readme.name}: code {number} reads {cells[1:4]}, the program says {[turkish, english, check]}")
        for text in (turkish, english, check):
            if text and re.sub(r"\s+", " ", text) not in man_errors:
                failures.append(f"{man.name}: ERROR CODES lacks, for code {number}: {text}")


def main():
    tavcom, sim, source = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    failures = []
    check_options(tavcom, source / "docs/man/tavcom.1", failures)
    check_options(sim, source / "docs/man/tavcom-sim.1", failures)
    # The Windows package's README has the table as well.
    for readme in ("README.md", "README-windows.md"):
        check_errors(tavcom, source / readme, source / "docs/man/tavcom.1", failures)
    for failure in failures:
        print(failure)
    if not failures:
        print("docs: the manual pages and the READMEs agree with the programs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
