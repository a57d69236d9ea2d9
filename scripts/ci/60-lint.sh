#!/usr/bin/env bash
# Habits: the tracked C++ sources are formatted as .clang-format says; the
# whole tree builds warning-free with clang-14 too; clang-tidy (.clang-tidy) and
# cppcheck find nothing in the library's sources; the header's HTML reference
# builds with Doxygen without a warning. Every check runs; the stage fails when
# any of them fails. Changes nothing in the source tree.
source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
set +e  # every check runs
BUILD="$(ombrel_build_dir clang)"
DOCS="$(ombrel_build_dir docs)"
cd "$ROOT" || exit 1
if [ -z "$(git ls-files 'code/Common/lib/*.cpp')" ]; then
  echo "60-lint: no tracked library sources under $ROOT (not a git checkout?)"
  exit 1
fi

failed=()
check() {
  local name="$1"
  shift
  echo "== $name"
  if "$@"; then
    echo "== $name: clean"
  else
    echo "== $name: FAILED"
    failed+=("$name")
  fi
}

# Library sources, NUL-separated lists of tracked files.
library_sources() { git ls-files -z 'code/Common/lib/*.cpp'; }

format_check() {
  git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format-14 --dry-run -Werror
}

clang_build() {
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${CI_CMAKE_ARGS[@]}" -DOMBREL_BUILD_TESTS=ON \
    -DOMBREL_BUILD_EXAMPLES=ON -DOMBREL_BUILD_BENCHMARKS=ON >/dev/null &&
    cmake --build "$BUILD" -j "$JOBS"
}

tidy_check() {
  [ -f "$BUILD/compile_commands.json" ] || { echo "no compile_commands.json"; return 1; }
  library_sources | xargs -0 -r -n 1 -P "$JOBS" clang-tidy-14 -p "$BUILD" --quiet 2>&1 |
    grep -v '^[0-9]* warnings\? generated\.$' | tee "$BUILD/clang-tidy.log"
  # Warnings are errors (.clang-tidy): any output line is a finding.
  [ ! -s "$BUILD/clang-tidy.log" ]
}

cppcheck_check() {
  local include_sqlite
  include_sqlite="$(pkg-config --variable=includedir sqlcipher)/sqlcipher"
  library_sources | xargs -0 -r cppcheck --enable=warning,performance,portability \
    --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ --quiet \
    -DSQLITE_HAS_CODEC -I code/Common/lib -I code/Common/lib/Ombrel -I "$include_sqlite"
}

doxygen_check() {
  rm -rf "$DOCS"
  mkdir -p "$DOCS"
  OMBREL_DOCS_DIR="$DOCS" doxygen docs/Doxyfile &&
    [ -f "$DOCS/html/classOmbrel_1_1CSQLite3Conn.html" ]
}

check "clang-format" format_check
check "clang-14 build" clang_build
check "clang-tidy" tidy_check
check "cppcheck" cppcheck_check
check "doxygen" doxygen_check

if [ "${#failed[@]}" -gt 0 ]; then
  echo "lint failed: ${failed[*]}"
  exit 1
fi
echo "lint: all checks clean"
