#!/usr/bin/env bash
# Runs an example program in a fresh directory of its own (where it keeps its
# database), removed afterwards; with an expected-output file, its standard
# output must be exactly that text.
# Usage: run_example.sh <program> [<expected-output>]
set -euo pipefail
program="$1"
expected="${2:-}"
run="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-example-XXXXXX")"
trap 'rm -rf "$run"' EXIT
"$program" "$run" >"$run.out"
status=0
if [ -n "$expected" ]; then
  diff -u "$expected" "$run.out" || status=1
fi
rm -f "$run.out"
exit "$status"
