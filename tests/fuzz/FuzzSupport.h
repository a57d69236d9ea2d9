// Helpers shared by the fuzz targets: a scratch directory per process, a check
// that stops the process with a readable message, and a capture of the debug
// lines so that each target can check them.
#ifndef OMBREL_TESTS_FUZZ_FUZZSUPPORT_H
#define OMBREL_TESTS_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "TestKeys.h"

namespace ombrel_fuzz {

// A raw 256-bit key: SQLCipher uses it as it stands, without the slow key
// derivation, so a target can open keyed databases thousands of times.
using ombrel_test::kRawKeyA;

// A directory of this process's own under $TMPDIR (or /tmp), created on first
// use and removed when the process exits normally.
const std::string& ScratchDir();

// Writes `strWhat` and `strDetail` to standard error and aborts, so that
// libFuzzer records the input as a finding.
[[noreturn]] void Fail(const std::string& strWhat, const std::string& strDetail);

// Printable form of arbitrary bytes for failure messages.
std::string Escape(const std::string& strBytes);

// Routes NIMB's debug lines to a counter that keeps the last line, instead of
// standard error (a fuzzer provokes errors by the thousand).
void CaptureDebugLines();
std::uint64_t DebugLineCount();
const std::string& LastDebugLine();

}  // namespace ombrel_fuzz

#define OMBREL_FUZZ_CHECK(cond, detail)                                 \
  do {                                                                  \
    if (!(cond)) ::ombrel_fuzz::Fail("check failed: " #cond, (detail)); \
  } while (0)

#endif  // OMBREL_TESTS_FUZZ_FUZZSUPPORT_H
