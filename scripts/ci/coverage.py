#!/usr/bin/env python3
"""Reads gcovr's JSON report of the library's sources and prints, per file,
the lines and branches the tests executed; then the one list of library lines
that no test executes, each with its reason; and fails when any other library
line is not executed.

A line that no test can execute carries its reason in the source, on the line
itself, or alone on the line before it:
    ... // coverage: unreachable: <reason>
    // coverage: unreachable: <reason>
    ...
A marked line that a test does execute is stale and fails the stage too, so
the list only ever names lines that truly are not run.

Branches are counted without the ones the compiler adds for exceptions
(gcovr marks them "throw"); their figure is shown, not checked.

Usage: coverage.py <gcovr.json> <source root>
"""
import json
import os
import sys

MARKER = "// coverage: unreachable:"


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        report = json.load(f)
    root = argv[2]

    rows = []
    excluded = []
    missed = []
    stale = []
    for entry in sorted(report.get("files", []), key=lambda e: e["file"]):
        name = entry["file"]
        with open(os.path.join(root, name), encoding="utf-8") as f:
            source = f.read().split("\n")
        lines = exec_lines = 0
        branches = taken = 0
        for line in entry.get("lines", []):
            if line.get("gcovr/noncode"):
                continue
            number = line["line_number"]
            text = source[number - 1] if number <= len(source) else ""
            before = source[number - 2].strip() if number >= 2 else ""
            if MARKER not in text and before.startswith(MARKER):
                text = text + "  " + before
            marked = MARKER in text
            lines += 1
            if line["count"] > 0:
                exec_lines += 1
                if marked:
                    stale.append("%s:%d: marked unreachable but executed: %s"
                                 % (name, number, text.strip()))
            elif marked:
                excluded.append("%s:%d: %s"
                                % (name, number, text.split(MARKER, 1)[1].strip()))
            else:
                missed.append("%s:%d: %s" % (name, number, text.strip()))
            for branch in line.get("branches", []):
                if branch.get("throw"):
                    continue
                branches += 1
                if branch["count"] > 0:
                    taken += 1
        rows.append((name, exec_lines, lines, taken, branches))

    def pct(part, whole):
        return "%5.1f%%" % (100.0 * part / whole) if whole else "    - "

    width = max([len(r[0]) for r in rows] + [4])
    print("%-*s  %15s  %7s  %17s  %7s" % (width, "file", "lines executed", "", "branches taken",
                                          ""))
    tot = [0, 0, 0, 0]
    for name, el, l, t, b in rows:
        print("%-*s  %7d / %5d  %7s  %7d / %7d  %7s" % (width, name, el, l, pct(el, l), t, b,
                                                       pct(t, b)))
        tot = [tot[0] + el, tot[1] + l, tot[2] + t, tot[3] + b]
    print("%-*s  %7d / %5d  %7s  %7d / %7d  %7s" % (width, "total", tot[0], tot[1],
                                                   pct(tot[0], tot[1]), tot[2], tot[3],
                                                   pct(tot[2], tot[3])))
    print()
    print("library lines no test executes, with their reasons (%d):" % len(excluded))
    for item in excluded:
        print("  " + item)
    if not rows:
        print("coverage: no library file in the report")
        return 1
    if missed or stale:
        print()
        for item in missed:
            print("NOT EXECUTED " + item)
        for item in stale:
            print("STALE MARKER " + item)
        print("coverage: %d library line(s) not executed and not marked, %d stale marker(s)"
              % (len(missed), len(stale)))
        return 1
    print("coverage: every other library line is executed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
