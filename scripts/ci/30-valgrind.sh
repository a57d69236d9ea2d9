#!/usr/bin/env bash
# The ordinary suite (the ctest entries of tests/unit, tests/conn and
# tests/recordset) under valgrind memcheck, on a plain optimized build with
# debug information. CTest's memory-check mode runs every entry as
#   valgrind --error-exitcode=1 --leak-check=full <test program> --gtest_filter=<case>
# so any valgrind error or leak fails that entry. The other areas (dates,
# fault harnesses, fuzzers, hostile input, consumers) are built but not run
# here: the date differential and the fault harnesses are too heavy under
# valgrind (and the out-of-memory harness replaces operator new, which
# valgrind replaces too); the plain and sanitizer stages run them.
set -euo pipefail
ROOT="${OMBREL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
JOBS="${OMBREL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
BUILD="$ROOT/build/valgrind"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_BUILD_TESTS=ON \
  -DOMBREL_BUILD_EXAMPLES=OFF -DOMBREL_BUILD_BENCHMARKS=OFF
cmake --build "$BUILD" -j "$JOBS"
status=0
for area in unit conn recordset; do
  if [ -f "$BUILD/tests/$area/CTestTestfile.cmake" ]; then
    echo "== valgrind: tests/$area"
    ctest --test-dir "$BUILD/tests/$area" -T memcheck -j "$JOBS" --output-on-failure \
      --timeout 900 \
      --overwrite "MemoryCheckCommand=$(command -v valgrind)" \
      --overwrite "MemoryCheckCommandOptions=--error-exitcode=1 --leak-check=full" || status=1
  fi
done
exit "$status"
