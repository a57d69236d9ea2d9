#!/usr/bin/env bash
# Builds the side-by-side benchmark in Release and runs it once in its short
# mode: every path and workload runs and must give the same results, and the
# accessors must not allocate; no timing is checked.
set -euo pipefail
OMBREL_BENCH_BUILD="$OMBREL_ROOT/build/bench-smoke" bash "$OMBREL_ROOT/scripts/bench" --smoke
