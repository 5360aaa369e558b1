#!/usr/bin/env python3
"""Every relative link of the Windows ZIP's README, and of the documents in
the ZIP beside it, resolves inside the ZIP: the file it names is there, and
so is the heading its #anchor names.

  package_links_test.py ZIP
"""
import posixpath
import re
import sys
import zipfile

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(markdown):
    """The anchors GitHub gives the headings of a Markdown text."""
    found = set()
    for line in markdown.splitlines():
        heading = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            text = re.sub(r"[`*_]", "", heading.group(1)).strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


def check(zip_path):
    failures = []
    with zipfile.ZipFile(zip_path) as package:
        names = set(package.namelist())
        readmes = [n for n in names if re.fullmatch(r"([^/]+/)?README\.md", n)]
        if len(readmes) != 1:
            return [f"{zip_path}: no single README.md at the top (found {sorted(readmes)})"]
        top = posixpath.dirname(readmes[0])
        texts = {n: package.read(n).decode("utf-8").replace("\r\n", "\n") for n in names if n.endswith(".md")}
        if not LINK.findall(texts[readmes[0]]):
            failures.append(f"{readmes[0]}: links nothing")
        # The README first; the documents it brings link on (to the README's
        # headings, too).
        for document in [readmes[0]] + sorted(set(texts) - {readmes[0]}):
            for target in LINK.findall(texts[document]):
                if re.match(r"[a-z][a-z0-9+.-]*:", target):
                    continue  # http:, mailto:
                path, _, anchor = target.partition("#")
                member = posixpath.normpath(posixpath.join(posixpath.dirname(document), path)) if path else document
                if top and not member.startswith(top + "/"):
                    failures.append(f"{document}: {target} leads out of the package")
                elif member not in names:
                    failures.append(f"{document}: {target}: {member} is not in the package")
                elif anchor and member in texts and anchor not in anchors(texts[member]):
                    failures.append(f"{document}: {target}: {member} has no heading #{anchor}")
    return failures


def main():
    failures = check(sys.argv[1])
    for failure in failures:
        print("package:", failure)
    if not failures:
        print(f"package: every link of the documents in {posixpath.basename(sys.argv[1])} resolves inside it")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
