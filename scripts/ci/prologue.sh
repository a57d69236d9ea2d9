# The shared prologue of the CI stages. Every stage (scripts/ci/NN-name.sh)
# starts with
#   source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
# and then uses:
#   ROOT        the source tree: $OMBREL_ROOT, else the tree holding this file;
#   JOBS        parallel jobs for builds and ctest: $OMBREL_JOBS, else the
#               number of cores;
#   ombrel_build_dir <name>
#               prints the stage's build folder, $OMBREL_BUILD_ROOT/<name>
#               (OMBREL_BUILD_ROOT defaults to $ROOT/build);
#   CI_CMAKE_ARGS
#               what every CI configure passes: warnings are errors, and the
#               parts a stage asks for are required, never left out;
#   ombrel_plain_build
#               configures and builds the plain tree (shared by the plain and
#               the valgrind stage) and prints its folder.
# It also sets bash's strict mode (a stage that must run on after a failure,
# like the lint stage, says `set +e` itself).
set -euo pipefail

ROOT="${OMBREL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
JOBS="${OMBREL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
OMBREL_BUILD_ROOT="${OMBREL_BUILD_ROOT:-$ROOT/build}"
export OMBREL_ROOT="$ROOT" OMBREL_JOBS="$JOBS" OMBREL_BUILD_ROOT

CI_CMAKE_ARGS=(-DOMBREL_WERROR=ON)

ombrel_build_dir() { echo "$OMBREL_BUILD_ROOT/$1"; }

ombrel_plain_build() {
  local build
  build="$(ombrel_build_dir plain)"
  cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CI_CMAKE_ARGS[@]}" \
    -DOMBREL_BUILD_TESTS=ON -DOMBREL_BUILD_EXAMPLES=ON -DOMBREL_BUILD_BENCHMARKS=ON >&2
  cmake --build "$build" -j "$JOBS" >&2
  echo "$build"
}
