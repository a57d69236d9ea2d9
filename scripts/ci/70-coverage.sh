#!/usr/bin/env bash
# Line and branch coverage of the library (code/Common/lib) by the suite, on a
# Debug build with --coverage: gcovr reads the counts, scripts/ci/coverage.py
# prints per library file the lines executed and the branches taken, then the
# one list of library lines no test executes with the reason each carries in
# the source ("// coverage: unreachable: <reason>"), and fails when any other
# library line is not executed.
#
# Not run here, to keep the stage short: the consumer builds (they build
# programs of their own against an installed copy), the shards of the date
# differential (every zone against the platform's mktime: the library lines of
# the date tests, many times over) and most of the out-of-memory and I/O fault
# matrix; of that, the scenarios that reach the failure paths of the library
# run, the others' runs execute the same lines again.
source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
BUILD="$(ombrel_build_dir coverage)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug "${CI_CMAKE_ARGS[@]}" \
  -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic" -DCMAKE_EXE_LINKER_FLAGS=--coverage \
  -DCMAKE_SHARED_LINKER_FLAGS=--coverage -DOMBREL_BUILD_TESTS=ON -DOMBREL_BUILD_EXAMPLES=OFF \
  -DOMBREL_BUILD_BENCHMARKS=OFF
cmake --build "$BUILD" -j "$JOBS"

find "$BUILD" -name '*.gcda' -delete
matrix='Scenarios/(Oom|Io)FaultTest'
# The scenarios that reach failure paths no other test reaches.
wanted="$matrix\\..*/(OpenNewKeyed|OpenKey|QueryWalk|SchemaChange|StatementQuery|TransactionsKeyed|"
wanted+="CloseFailingCommit|Export|Convert|Rekey)"
# A failing test fails the stage, after the figures are printed.
status=0
ctest --test-dir "$BUILD" -j "$JOBS" --timeout 900 --output-on-failure -LE consumers \
  -E "Shards/DateDiffTest|$matrix" || status=1
ctest --test-dir "$BUILD" -j "$JOBS" --timeout 900 --output-on-failure -R "$wanted" || status=1

report="$BUILD/coverage.json"
(cd "$ROOT" && gcovr --root . --filter 'code/Common/lib/' --json "$report" "$BUILD/code")
python3 "$ROOT/scripts/ci/coverage.py" "$report" "$ROOT" || status=1
exit "$status"
