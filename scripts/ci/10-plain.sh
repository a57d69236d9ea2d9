#!/usr/bin/env bash
# The whole CTest suite on an ordinary optimized build with GCC.
set -euo pipefail
BUILD="$OMBREL_ROOT/build/plain"
cmake -S "$OMBREL_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_BUILD_TESTS=ON \
  -DOMBREL_BUILD_EXAMPLES=ON -DOMBREL_BUILD_BENCHMARKS=ON
cmake --build "$BUILD" -j "$OMBREL_JOBS"
ctest --test-dir "$BUILD" -j "$OMBREL_JOBS" --output-on-failure --timeout 900
"$BUILD/examples/ombrel_example"
# The README's example prints exactly the output the README shows.
run="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-readme-run-XXXXXX")"
trap 'rm -rf "$run"' EXIT
"$BUILD/examples/ombrel_readme_example" "$run" | diff -u "$OMBREL_ROOT/examples/readme_example.expected" -
