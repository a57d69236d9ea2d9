#!/usr/bin/env bash
# The whole CTest suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (the consumer builds excepted: they link the library as users get it).
source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
BUILD="$(ombrel_build_dir sanitize)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=ON "${CI_CMAKE_ARGS[@]}" \
  -DOMBREL_BUILD_TESTS=ON -DOMBREL_BUILD_EXAMPLES=ON -DOMBREL_BUILD_BENCHMARKS=OFF
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 1800
