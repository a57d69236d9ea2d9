#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Ombrel and runs its main
# example. Usage: bash scripts/run-example.sh [directory-for-the-database]
# Environment: OMBREL_JOBS (parallel build jobs, default: the core count).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=deps.sh
source "$ROOT/scripts/deps.sh"
ombrel_install_deps "${OMBREL_BUILD_PACKAGES[@]}"

BUILD="$ROOT/build/example"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOMBREL_BUILD_TESTS=OFF \
  -DOMBREL_BUILD_BENCHMARKS=OFF -DOMBREL_BUILD_EXAMPLES=ON
cmake --build "$BUILD" -j "${OMBREL_JOBS:-$(ombrel_jobs)}" --target ombrel_example
"$BUILD/examples/ombrel_example" "$@"
