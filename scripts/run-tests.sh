#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Ombrel and runs the whole
# test suite: plain, under AddressSanitizer and UndefinedBehaviorSanitizer, and
# every further stage in scripts/ci/ in order. Safe to run again.
# Usage: bash scripts/run-tests.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=deps.sh
source "$ROOT/scripts/deps.sh"
ombrel_install_deps "${OMBREL_BUILD_PACKAGES[@]}" "${OMBREL_TEST_PACKAGES[@]}"

export OMBREL_ROOT="$ROOT"
export OMBREL_JOBS
OMBREL_JOBS="$(ombrel_jobs)"

passed=0
failed=0
for stage in "$ROOT"/scripts/ci/*.sh; do
  name="$(basename "$stage" .sh)"
  echo
  echo "==================== stage $name ===================="
  start=$SECONDS
  if bash "$stage"; then
    passed=$((passed + 1))
    echo "== stage $name passed in $((SECONDS - start)) s"
  else
    failed=$((failed + 1))
    echo "== stage $name FAILED after $((SECONDS - start)) s"
  fi
done
echo
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
