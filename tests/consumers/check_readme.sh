#!/usr/bin/env bash
# Keeps the README honest: the code block between the markers of one example
# (<!-- <marker>:begin --> and <!-- <marker>:end -->, "readme-example" unless
# given) is exactly the example program that is built, and the text block
# after it is exactly the output expected from it.
# Usage: check_readme.sh <README.md> <example.cpp> <expected-output> [<marker>]
set -euo pipefail
readme="$1" example="$2" expected="$3" marker="${4:-readme-example}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-readme-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The n-th fenced block of the marked section (fences excluded).
block() {
  awk -v want="$1" -v begin="<!-- $marker:begin -->" -v end="<!-- $marker:end -->" '
    $0 == begin { inside = 1; next }
    $0 == end { inside = 0 }
    inside && /^```/ { if (fence) { fence = 0; n++ } else { fence = 1 } ; next }
    inside && fence && n == want - 1 { print }
  ' "$readme"
}

block 1 >"$work/code"
block 2 >"$work/output"
status=0
diff -u "$example" "$work/code" || { echo "FAIL: README's example differs from $example"; status=1; }
diff -u "$expected" "$work/output" || { echo "FAIL: README's output differs from $expected"; status=1; }
[ "$status" -eq 0 ] && echo "ok: README shows $(basename "$example") and its output as they are"
exit "$status"
