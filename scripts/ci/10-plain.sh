#!/usr/bin/env bash
# The whole CTest suite on an ordinary optimized build with GCC: the examples
# and the README's example output included (tests/consumers).
source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
BUILD="$(ombrel_plain_build)"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 900
