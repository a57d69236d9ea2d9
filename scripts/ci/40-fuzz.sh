#!/usr/bin/env bash
# The fuzz targets under libFuzzer, built with clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer (library included), each run for about a minute
# from a copy of its committed seed corpus. The seeds themselves are replayed
# as ordinary tests by the plain and sanitizer stages.
# Environment: OMBREL_FUZZ_SECONDS (default 60) per target.
source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
BUILD="$(ombrel_build_dir fuzz)"
SECONDS_PER_TARGET="${OMBREL_FUZZ_SECONDS:-60}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  "${CI_CMAKE_ARGS[@]}" -DOMBREL_SANITIZE=ON -DOMBREL_BUILD_FUZZERS=ON -DOMBREL_BUILD_TESTS=ON \
  -DOMBREL_BUILD_EXAMPLES=OFF -DOMBREL_BUILD_BENCHMARKS=OFF
cmake --build "$BUILD" -j "$JOBS" --target ombrel_fuzz_date ombrel_fuzz_sql ombrel_fuzz_open

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
WORK="$BUILD/fuzz-run"
status=0
summary=()
for target in date sql open; do
  rm -rf "$WORK/$target"
  mkdir -p "$WORK/$target/corpus" "$WORK/$target/artifacts"
  # A working copy: new inputs go there, never into the committed corpus.
  cp "$ROOT/tests/fuzz/corpus/$target/"* "$WORK/$target/corpus/"
  echo "== fuzzing $target for ${SECONDS_PER_TARGET} s"
  log="$WORK/$target/fuzz.log"
  if (cd "$WORK/$target" && "$BUILD/tests/fuzz/ombrel_fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$WORK/$target/artifacts/" \
      corpus) >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
    tail -n 60 "$log"
    echo "== finding(s) for $target in $WORK/$target/artifacts/:"
    ls -l "$WORK/$target/artifacts/" || true
  fi
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)"
  echo "== $target: $result, stat::number_of_executed_units: ${execs:-?}, ${cov:-cov: ?}"
  summary+=("$target: $result, ${execs:-?} executions, ${cov:-cov: ?}")
done
echo
echo "== fuzz summary"
printf '   %s\n' "${summary[@]}"
exit "$status"
