# Resolves OMBREL_BUILD_TESTS and OMBREL_BUILD_BENCHMARKS (ON, OFF or AUTO)
# into OMBREL_TESTS_ENABLED and OMBREL_BENCHMARKS_ENABLED, finding the packages
# they need, and checks OMBREL_BUILD_FUZZERS.
#
#   AUTO  on when the packages are found; otherwise off, with one message that
#         names the missing package and the option;
#   ON    the packages are required: a missing one stops the configure step;
#   OFF   off, nothing is looked for.

# _ombrel_part(<option> <result-var> <what> <packages> <found-var>): sets
# <result-var> from <option> and <found-var>, which the caller computed after
# a QUIET (AUTO) or REQUIRED (ON) search.
macro(_ombrel_part option result what packages found)
  if(${found})
    set(${result} ON)
  else()
    set(${result} OFF)
    message(STATUS "Ombrel: ${what} off: ${packages} not found (install it, or set "
                   "-D${option}=OFF to silence this)")
  endif()
endmacro()

macro(ombrel_resolve_optional_parts)
  # Tests: GoogleTest.
  set(OMBREL_TESTS_ENABLED OFF)
  if(OMBREL_BUILD_TESTS STREQUAL "AUTO")
    find_package(GTest QUIET)
    _ombrel_part(OMBREL_BUILD_TESTS OMBREL_TESTS_ENABLED "tests"
                 "GoogleTest (Debian: libgtest-dev)" GTest_FOUND)
  elseif(OMBREL_BUILD_TESTS)
    find_package(GTest REQUIRED)
    set(OMBREL_TESTS_ENABLED ON)
  endif()

  # The benchmark: Google Benchmark and SQLiteCpp's static library (a peer to
  # measure against, never a dependency of the library).
  set(OMBREL_BENCHMARKS_ENABLED OFF)
  set(_ombrel_how)
  if(OMBREL_BUILD_BENCHMARKS STREQUAL "AUTO")
    set(_ombrel_how QUIET)
  elseif(OMBREL_BUILD_BENCHMARKS)
    set(_ombrel_how REQUIRED)
  endif()
  if(_ombrel_how)
    find_package(benchmark ${_ombrel_how})
    find_package(Threads ${_ombrel_how})
    find_path(OMBREL_SQLITECPP_INCLUDE_DIR SQLiteCpp/SQLiteCpp.h)
    find_library(OMBREL_SQLITECPP_LIBRARY NAMES libSQLiteCpp.a)
    set(_ombrel_missing)
    if(NOT benchmark_FOUND)
      list(APPEND _ombrel_missing "Google Benchmark (Debian: libbenchmark-dev)")
    endif()
    if(NOT OMBREL_SQLITECPP_INCLUDE_DIR OR NOT OMBREL_SQLITECPP_LIBRARY)
      list(APPEND _ombrel_missing "SQLiteCpp's static library (Debian: libsqlitecpp-dev)")
    endif()
    if(NOT Threads_FOUND)
      list(APPEND _ombrel_missing "a threads library")
    endif()
    list(JOIN _ombrel_missing " and " _ombrel_missing_text)
    if(_ombrel_missing AND _ombrel_how STREQUAL "REQUIRED")
      message(FATAL_ERROR "OMBREL_BUILD_BENCHMARKS is ON but ${_ombrel_missing_text} "
                          "not found")
    endif()
    if(_ombrel_missing)
      set(_ombrel_found OFF)
    else()
      set(_ombrel_found ON)
    endif()
    _ombrel_part(OMBREL_BUILD_BENCHMARKS OMBREL_BENCHMARKS_ENABLED "the benchmark"
                 "${_ombrel_missing_text}" _ombrel_found)
    unset(_ombrel_how)
    unset(_ombrel_missing)
    unset(_ombrel_missing_text)
    unset(_ombrel_found)
  endif()

  if(OMBREL_BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "OMBREL_BUILD_FUZZERS needs clang "
                          "(for example -DCMAKE_CXX_COMPILER=clang++-14)")
    endif()
    if(NOT OMBREL_TESTS_ENABLED)
      message(FATAL_ERROR "OMBREL_BUILD_FUZZERS needs the tests (OMBREL_BUILD_TESTS)")
    endif()
  endif()
endmacro()
