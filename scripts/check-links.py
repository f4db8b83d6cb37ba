#!/usr/bin/env python3
"""Checks every relative link in the repository's Markdown files: the file
or folder it names must exist, and a #fragment must name a heading of that
page (GitHub's way of turning a heading into an anchor).

    scripts/check-links.py        # from anywhere in the checkout

Prints one line per broken link and ends with status 1 if there is any.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def anchors(page: pathlib.Path) -> set:
    found, seen, fenced = set(), {}, False
    for line in page.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            fenced = not fenced
        if fenced or not line.startswith("#"):
            continue
        text = line.lstrip("#").strip().lower()
        text = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
        n = seen.get(text, 0)
        seen[text] = n + 1
        found.add(text if n == 0 else f"{text}-{n}")
    return found


def links(page: pathlib.Path):
    fenced = False
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
        if fenced:
            continue
        for target in LINK.findall(line):
            yield number, target


def main() -> int:
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "*.md"],
                            cwd=ROOT, capture_output=True, text=True, check=True)
    broken = 0
    for name in listed.stdout.split():
        page = ROOT / name
        if not page.exists():
            continue
        for number, target in links(page):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, mailto: …
                continue
            path, _, fragment = target.partition("#")
            dest = (page.parent / path).resolve() if path else page
            problem = None
            if not dest.exists():
                problem = "no such file"
            elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
                problem = f"no heading #{fragment}"
            if problem:
                broken += 1
                print(f"{name}:{number}: {target}: {problem}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
