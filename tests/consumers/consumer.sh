#!/usr/bin/env bash
# Builds a program against Ombrel the way a user would, runs it and compares its
# output with the expected text. Every build and install happens in a fresh
# temporary directory, removed afterwards; nothing is installed on the machine.
#
# Usage: consumer.sh <find_package|add_subdirectory|pkg_config|deb>
# Environment (set by tests/consumers/CMakeLists.txt):
#   OMBREL_SOURCE_DIR, OMBREL_BINARY_DIR  the source tree and the built tree
#   OMBREL_CXX                            the C++ compiler of the build
#   OMBREL_EXAMPLE_SOURCE                 the example program to build
#   OMBREL_EXAMPLE_EXPECTED               its expected standard output
#   OMBREL_EXAMPLE2_SOURCE, _EXPECTED     a second one, and its output
#   OMBREL_JOBS                           parallel jobs for the builds (2)
#   OMBREL_VERSION                        the project's version (1.1.0)
set -euo pipefail

mode="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
jobs="${OMBREL_JOBS:-2}"
version="${OMBREL_VERSION:?OMBREL_VERSION is not set}"
version_re="${version//./\\.}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-consumer-$mode-XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL ($mode): $*" >&2
  exit 1
}

# Runs a command quietly; shows its output only when it fails.
quiet() {
  local log="$work/last.log"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "command failed: $*"
  fi
}

# run_and_compare <program> <expected-file>: runs the program in a fresh
# directory (where it may create its database) and compares its standard output.
run_and_compare() {
  local program="$1" expected="$2" run
  run="$(mktemp -d "$work/run-XXXXXX")"
  local out="$run.out"
  (cd "$run" && "$program" "$run") >"$out" 2>"$run.err" ||
    { cat "$out" "$run.err" >&2; fail "$(basename "$program") exited with $?"; }
  if ! diff -u "$expected" "$out" >&2; then
    fail "$(basename "$program") printed something else than $(basename "$expected")"
  fi
  echo "ok: $(basename "$program") printed the expected output"
}

# cmake_consumer <project-dir> <build-dir> <cmake-options>...
cmake_consumer() {
  local src="$1" bin="$2"
  shift 2
  quiet cmake -S "$src" -B "$bin" -DCMAKE_CXX_COMPILER="$OMBREL_CXX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DOMBREL_EXAMPLE_SOURCE="$OMBREL_EXAMPLE_SOURCE" \
    -DOMBREL_EXAMPLE2_SOURCE="$OMBREL_EXAMPLE2_SOURCE" "$@"
  quiet cmake --build "$bin" -j "$jobs"
  run_and_compare "$bin/example" "$OMBREL_EXAMPLE_EXPECTED"
  run_and_compare "$bin/example2" "$OMBREL_EXAMPLE2_EXPECTED"
  run_and_compare "$bin/debug_sink" "$here/debug_sink.expected"
}

# pkg_config_consumer <dir-holding-ombrel.pc>: a plain compiler command line.
pkg_config_consumer() {
  local pcdir="$1" flags libdir
  export PKG_CONFIG_PATH="$pcdir"
  flags="$(pkg-config --cflags --libs ombrel)" || fail "pkg-config does not know ombrel"
  libdir="$(pkg-config --variable=libdir ombrel)"
  echo "pkg-config --cflags --libs ombrel: $flags"
  # shellcheck disable=SC2086  # the flags are a list of words
  quiet "$OMBREL_CXX" -std=c++17 -Wall -Wextra -Wpedantic -Werror -o "$work/example" \
    "$OMBREL_EXAMPLE_SOURCE" $flags
  # shellcheck disable=SC2086
  quiet "$OMBREL_CXX" -std=c++17 -Wall -Wextra -Wpedantic -Werror -o "$work/example2" \
    "$OMBREL_EXAMPLE2_SOURCE" $flags
  # shellcheck disable=SC2086
  quiet "$OMBREL_CXX" -std=c++17 -Wall -Wextra -Wpedantic -Werror -o "$work/debug_sink" \
    "$here/debug_sink.cpp" $flags
  LD_LIBRARY_PATH="$libdir" run_and_compare "$work/example" "$OMBREL_EXAMPLE_EXPECTED"
  LD_LIBRARY_PATH="$libdir" run_and_compare "$work/example2" "$OMBREL_EXAMPLE2_EXPECTED"
  LD_LIBRARY_PATH="$libdir" run_and_compare "$work/debug_sink" "$here/debug_sink.expected"
}

# The single file of that name below a directory (at most <depth> deep).
find_one() {
  local found
  found="$(find "$1" -maxdepth "${3:-20}" -name "$2")"
  [ -n "$found" ] && [ "$(echo "$found" | wc -l)" -eq 1 ] || fail "no single $2 below $1: $found"
  echo "$found"
}

case "$mode" in
  find_package)
    quiet cmake --install "$OMBREL_BINARY_DIR" --prefix "$work/prefix"
    cmake_consumer "$here/find_package" "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix"
    # Without SQLCipher's pkg-config module the package refuses, with a reason,
    # rather than settling for some other SQLite.
    mkdir "$work/no-pc"
    if PKG_CONFIG_LIBDIR="$work/no-pc" PKG_CONFIG_PATH="" cmake -S "$here/find_package" \
      -B "$work/build-no-sqlcipher" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DOMBREL_EXAMPLE_SOURCE="$OMBREL_EXAMPLE_SOURCE" >"$work/no-pc.log" 2>&1; then
      fail "find_package(Ombrel) succeeded without SQLCipher's pkg-config module"
    fi
    grep -q 'Ombrel needs SQLCipher' "$work/no-pc.log" || {
      cat "$work/no-pc.log" >&2
      fail "find_package(Ombrel) failed without saying that SQLCipher is missing"
    }
    echo "ok: without SQLCipher's pkg-config module find_package(Ombrel) fails and says why"
    ;;
  add_subdirectory)
    cmake_consumer "$here/add_subdirectory" "$work/build" -DOMBREL_SOURCE_DIR="$OMBREL_SOURCE_DIR"
    ;;
  pkg_config)
    quiet cmake --install "$OMBREL_BINARY_DIR" --prefix "$work/prefix"
    pkg_config_consumer "$(dirname "$(find_one "$work/prefix" ombrel.pc)")"
    ;;
  deb)
    # The packages install under /usr, which the tree must be configured for:
    # a library-only tree of the same sources and compiler.
    quiet cmake -S "$OMBREL_SOURCE_DIR" -B "$work/usr-build" -DCMAKE_CXX_COMPILER="$OMBREL_CXX" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DOMBREL_BUILD_TESTS=OFF \
      -DOMBREL_BUILD_EXAMPLES=OFF -DOMBREL_BUILD_BENCHMARKS=OFF
    quiet cmake --build "$work/usr-build" -j "$jobs"
    quiet cpack --config "$work/usr-build/CPackConfig.cmake" -G DEB -B "$work/pkg"
    multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
    runtime="$(find_one "$work/pkg" 'libombrel1_*.deb' 1)"
    dev="$(find_one "$work/pkg" 'libombrel-dev_*.deb' 1)"
    # The package's paths, with " -> target" after a link.
    contents() { dpkg-deb -c "$1" | sed -E 's/^([^ ]+ +){5}//'; }
    for deb in "$runtime" "$dev"; do
      echo "== $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
      contents "$deb" | sed 's/^/   /'
    done
    dpkg-deb -f "$runtime" Depends | grep -Eq '(^|, )libsqlcipher0( |,|$)' ||
      fail "the runtime package does not depend on libsqlcipher0"
    dpkg-deb -f "$dev" Depends | grep -Eq '(^|, )libsqlcipher-dev( |,|$)' ||
      fail "the development package does not depend on libsqlcipher-dev"
    dpkg-deb -f "$dev" Depends | grep -Eq '(^|, )pkg-config( |,|$)' ||
      fail "the development package does not depend on pkg-config"
    dpkg-deb -f "$dev" Depends | grep -Eq "(^|, )libombrel1 \\(= $version_re\\)" ||
      fail "the development package does not depend on libombrel1 (= $version)"
    for deb in "$runtime" "$dev"; do
      dpkg-deb -f "$deb" Maintainer | grep -Eq '^[^<>]+ <[^@<>]+@[^@<>.]+\.[^@<>]+>$' ||
        fail "$(basename "$deb"): no maintainer address"
      dpkg-deb -f "$deb" Maintainer | grep -Eqv '@localhost|@example\.' ||
        fail "$(basename "$deb"): a placeholder maintainer address"
    done
    # The runtime package holds the versioned shared object and its SONAME link
    # only; the unversioned link belongs to the development package.
    if contents "$runtime" | grep -Ev '/$' |
      grep -Ev "^\./usr/lib/$multiarch/libOmbrel\.so\.($version_re|1 -> libOmbrel\.so\.$version_re)\$"; then
      fail "unexpected files in the runtime package (the library belongs in /usr/lib/$multiarch)"
    fi
    contents "$runtime" | grep -q 'libOmbrel\.so\.1 -> ' || fail "no libOmbrel.so.1 link"
    contents "$dev" | grep -q 'libOmbrel\.so -> libOmbrel\.so\.1$' || fail "no libOmbrel.so link"
    if contents "$dev" | cut -d' ' -f1 | grep -q 'libOmbrel\.so\.'; then
      fail "the development package holds the runtime library"
    fi
    for f in include/Ombrel/Ombrel.h include/Ombrel/OmbrelExport.h include/NIMB/NIMB.h \
      include/NIMB/NIMBExport.h OmbrelConfig.cmake OmbrelConfigVersion.cmake ombrel.pc; do
      contents "$dev" | grep -q "/$f\$" || fail "$f missing from the development package"
    done
    dpkg -x "$runtime" "$work/root"
    dpkg -x "$dev" "$work/root"
    cmake_consumer "$here/find_package" "$work/build" -DCMAKE_PREFIX_PATH="$work/root/usr"
    pkg_config_consumer "$(dirname "$(find_one "$work/root" ombrel.pc)")"
    ;;
  *)
    fail "unknown mode"
    ;;
esac
