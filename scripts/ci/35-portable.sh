#!/usr/bin/env bash
# Portability: every source file of the library (code/Common/lib/, found by
# name, so new files are covered) cross-compiled for Windows x86-64 with
# MinGW-w64 against SQLCipher's header, warnings as errors (compile only: there
# is no Windows SQLCipher to link); and the library and the examples built with
# clang-14 and libc++ instead of libstdc++, the examples run.
source "$(dirname "${BASH_SOURCE[0]}")/prologue.sh"
cd "$ROOT"

# The flags of ombrel_target_settings (cmake/OmbrelWarnings.cmake) with
# -Werror, and the definitions the library's targets have.
MINGW_CXX="${OMBREL_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
SQLCIPHER_INCLUDE="$(pkg-config --variable=includedir sqlcipher)/sqlcipher"
mingw_compile() {
  "$MINGW_CXX" -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion \
    -Werror -DOMBREL_BUILDING_LIBRARY -DSQLITE_HAS_CODEC -Icode/Common/lib -I"$SQLCIPHER_INCLUDE" \
    -c "$1" -o /dev/null && echo "   compiled $1"
}
export -f mingw_compile
export MINGW_CXX SQLCIPHER_INCLUDE
mapfile -t sources < <(find code/Common/lib -name '*.cpp' | sort)
[ "${#sources[@]}" -gt 0 ] || { echo "no library sources under code/Common/lib"; exit 1; }
echo "== MinGW-w64 ($("$MINGW_CXX" -dumpversion)): ${#sources[@]} library sources for Windows x86-64"
status=0
printf '%s\0' "${sources[@]}" | xargs -0 -n 1 -P "$JOBS" bash -c 'mingw_compile "$0"' || status=1

echo "== clang-14 with libc++: the library and the examples"
BUILD="$(ombrel_build_dir libcxx)"
if cmake -S "$ROOT" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CI_CMAKE_ARGS[@]}" -DOMBREL_BUILD_TESTS=OFF \
  -DOMBREL_BUILD_BENCHMARKS=OFF -DOMBREL_BUILD_EXAMPLES=ON >/dev/null &&
  cmake --build "$BUILD" -j "$JOBS"; then
  # Linked against libc++, not libstdc++.
  if ldd "$BUILD/code/Common/lib/Ombrel/libOmbrel.so" | grep -q 'libstdc++'; then
    echo "libOmbrel.so links libstdc++ in the libc++ build"
    status=1
  fi
  bash tests/consumers/run_example.sh "$BUILD/examples/ombrel_readme_example" \
    examples/readme_example.expected || status=1
  bash tests/consumers/run_example.sh "$BUILD/examples/ombrel_example" >/dev/null || status=1
else
  status=1
fi
exit "$status"
