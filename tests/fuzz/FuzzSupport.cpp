/*
 * Holds the state behind the fuzz helpers in file-level globals: the scratch path, the debug line
 * count and the last line. A failed check aborts, which skips exit handlers, so the scratch
 * directory then stays on disk.
 */
#include "FuzzSupport.h"

#include <NIMB/NIMB.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace ombrel_fuzz {

namespace {

std::string g_strScratch;
std::uint64_t g_nDebugLines = 0;
std::string g_strLastDebugLine;

void RemoveScratch() {
  // With an error_code a failed removal doesn't throw, which in an exit handler would call
  // std::terminate.
  std::error_code ec;
  if (!g_strScratch.empty()) std::filesystem::remove_all(g_strScratch, ec);
}

void CountLine(const char* pszLine, void* /*pContext*/) {
  ++g_nDebugLines;
  g_strLastDebugLine = pszLine;
}

}  // namespace

const std::string& ScratchDir() {
  if (g_strScratch.empty()) {
    const char* pszBase = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
        "/ombrel-fuzz-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it gets a writable, NUL-terminated
    // copy.
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) Fail("mkdtemp failed", strTemplate);
    g_strScratch = buf.data();
    std::atexit(&RemoveScratch);
  }
  return g_strScratch;
}

void Fail(const std::string& strWhat, const std::string& strDetail) {
  std::fprintf(stderr, "\n*** ombrel fuzz finding: %s\n*** %s\n", strWhat.c_str(),
               strDetail.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string Escape(const std::string& strBytes) {
  std::string strOut;
  for (const char c : strBytes) {
    const auto uc = static_cast<unsigned char>(c);
    // The backslash is escaped too, which keeps the output unambiguous: a newline gives \x0a, a
    // literal backslash \x5c.
    if (uc >= 0x20 && uc < 0x7f && uc != '\\') {
      strOut += c;
    } else {
      char szHex[8];
      std::snprintf(szHex, sizeof szHex, "\\x%02x", uc);
      strOut += szHex;
    }
  }
  return strOut;
}

void CaptureDebugLines() { NIMB_SetDebugOutput(&CountLine, nullptr); }

std::uint64_t DebugLineCount() { return g_nDebugLines; }

const std::string& LastDebugLine() { return g_strLastDebugLine; }

}  // namespace ombrel_fuzz
