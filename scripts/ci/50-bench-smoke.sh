#!/usr/bin/env bash
# Builds the side-by-side benchmark in Release and runs it once in its short
# mode: every path and workload runs and must give the same results, and the
# accessors must not allocate; no timing is checked.
source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
OMBREL_BENCH_BUILD="$(ombrel_build_dir bench-smoke)" OMBREL_CMAKE_ARGS="${CI_CMAKE_ARGS[*]}" \
  bash "$ROOT/scripts/bench" --smoke
