#!/usr/bin/env bash
# The ordinary suite under valgrind memcheck, on the plain build (built here
# if the plain stage has not run): the ctest entries labelled "memcheck"
# (tests/CMakeLists.txt says which areas carry it). CTest's memory-check mode
# runs every entry as
#   valgrind --error-exitcode=1 --leak-check=full <test program> --gtest_filter=<case>
# so any valgrind error or leak fails that entry; a label that selects no
# test fails the stage.
source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
BUILD="$(ombrel_plain_build)"
ctest --test-dir "$BUILD" -L memcheck --no-tests=error -T memcheck -j "$JOBS" \
  --output-on-failure --timeout 900 \
  --overwrite "MemoryCheckCommand=$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--error-exitcode=1 --leak-check=full"
