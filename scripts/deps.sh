# Installs, on Debian 12 as root, whatever of Ombrel's build and test
# dependencies is missing. Sourced by the scripts in this folder; safe to run
# again: it does nothing when everything is present.
#
# ombrel_install_deps <package>...
ombrel_install_deps() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# What building the library and running its example needs.
OMBREL_BUILD_PACKAGES=(g++ make cmake pkg-config libsqlcipher-dev sqlcipher tzdata)

# What the whole test suite needs on top.
OMBREL_TEST_PACKAGES=(libgtest-dev googletest libbenchmark-dev libsqlitecpp-dev
  clang-14 libclang-rt-14-dev valgrind doxygen clang-format clang-tidy cppcheck
  dpkg-dev file binutils python3 g++-mingw-w64-x86-64 libc++-14-dev libc++abi-14-dev gcovr)

ombrel_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo "$n"
}
