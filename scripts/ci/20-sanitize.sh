#!/usr/bin/env bash
# The whole CTest suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
BUILD="$OMBREL_ROOT/build/sanitize"
cmake -S "$OMBREL_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=ON \
  -DOMBREL_BUILD_TESTS=ON -DOMBREL_BUILD_EXAMPLES=ON -DOMBREL_BUILD_BENCHMARKS=OFF
cmake --build "$BUILD" -j "$OMBREL_JOBS"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$BUILD" -j "$OMBREL_JOBS" --output-on-failure --timeout 1800
"$BUILD/examples/ombrel_example"
# The README's example prints exactly the output the README shows.
run="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-readme-run-XXXXXX")"
trap 'rm -rf "$run"' EXIT
"$BUILD/examples/ombrel_readme_example" "$run" | diff -u "$OMBREL_ROOT/examples/readme_example.expected" -
