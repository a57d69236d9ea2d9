#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Ombrel and runs the whole
# test suite: plain, under AddressSanitizer and UndefinedBehaviorSanitizer, and
# every further stage in scripts/ci/ (NN-name.sh) in order. Safe to run again.
# Usage: bash scripts/run-tests.sh
# Environment: OMBREL_JOBS (parallel jobs, default: the core count),
#              OMBREL_BUILD_ROOT (the stages' build folders, default build/).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=deps.sh
source "$ROOT/scripts/deps.sh"
ombrel_install_deps "${OMBREL_BUILD_PACKAGES[@]}" "${OMBREL_TEST_PACKAGES[@]}"

export OMBREL_ROOT="$ROOT"
export OMBREL_JOBS="${OMBREL_JOBS:-$(ombrel_jobs)}"

passed=0
failed=0
times=()
for stage in "$ROOT"/scripts/ci/[0-9]*.sh; do
  name="$(basename "$stage" .sh)"
  echo
  echo "==================== stage $name ===================="
  start=$SECONDS
  if bash "$stage"; then
    passed=$((passed + 1))
    result=passed
  else
    failed=$((failed + 1))
    result=FAILED
  fi
  echo "== stage $name $result after $((SECONDS - start)) s"
  times+=("$(printf '%-16s %-7s %5d s' "$name" "$result" $((SECONDS - start)))")
done
echo
printf '   %s\n' "${times[@]}"
echo "stages: $passed passed, $failed failed, $SECONDS s in all (OMBREL_JOBS=$OMBREL_JOBS)"
[ "$failed" -eq 0 ]
