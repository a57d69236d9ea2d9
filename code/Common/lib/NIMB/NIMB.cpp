#include "NIMB.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "NIMBPlatform.h"

namespace {

// Held around the write of one line, so that lines from several threads of
// the process arrive whole, whatever their length.
std::mutex g_writeLock;

void WriteToStderr(const char* pszLine, void* /*pContext*/) {
  // One write for the line and its newline.
  const size_t nLen = std::strlen(pszLine);
  char szStack[512];
  char* pBuf = nLen + 1 <= sizeof szStack ? szStack : static_cast<char*>(std::malloc(nLen + 1));
  if (pBuf == nullptr) return;
  // The buffer is bytes for write(2), ended by the newline and never by a NUL.
  std::memcpy(pBuf, pszLine, nLen);  // NOLINT(bugprone-not-null-terminated-result)
  pBuf[nLen] = '\n';
  {
    const std::lock_guard<std::mutex> lock(g_writeLock);
    NIMB::platform::WriteStandardError(pBuf, nLen + 1);
  }
  if (pBuf != szStack) std::free(pBuf);
}

NIMB_DebugOutputFn g_pfnOutput = &WriteToStderr;
void* g_pContext = nullptr;

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Hands the formatted line `pszLine` (`nLen` bytes) to the sink, every line
// break inside it written as the two characters \n or \r, so that one call
// stays one line. False, and nothing written, when the longer copy does not
// fit in memory.
bool Deliver(NIMB_DebugOutputFn pfnOutput, void* pContext, const char* pszLine, size_t nLen) {
  size_t nBreaks = 0;
  for (size_t i = 0; i < nLen; ++i) nBreaks += IsLineBreak(pszLine[i]) ? 1 : 0;
  if (nBreaks == 0) {
    pfnOutput(pszLine, pContext);
    return true;
  }
  char szStack[512];
  const size_t nOut = nLen + nBreaks;
  char* pOut = nOut < sizeof szStack ? szStack : static_cast<char*>(std::malloc(nOut + 1));
  if (pOut == nullptr) return false;
  char* p = pOut;
  for (size_t i = 0; i < nLen; ++i) {
    if (IsLineBreak(pszLine[i])) {
      *p++ = '\\';
      *p++ = pszLine[i] == '\n' ? 'n' : 'r';
    } else {
      *p++ = pszLine[i];
    }
  }
  *p = '\0';
  pfnOutput(pOut, pContext);
  if (pOut != szStack) std::free(pOut);
  return true;
}

}  // namespace

extern "C" int NIMB_OutputDebug(const char* pszFormat, ...) {
  if (pszFormat == nullptr) return -1;
  NIMB_DebugOutputFn pfnOutput = g_pfnOutput;
  void* pContext = g_pContext;

  char szStack[512];
  va_list args;
  va_start(args, pszFormat);
  const int nLen = std::vsnprintf(szStack, sizeof szStack, pszFormat, args);
  va_end(args);
  if (nLen < 0) return -1;
  if (pfnOutput == nullptr) return nLen;

  if (static_cast<size_t>(nLen) < sizeof szStack) {
    return Deliver(pfnOutput, pContext, szStack, static_cast<size_t>(nLen)) ? nLen : -1;
  }
  char* pHeap = static_cast<char*>(std::malloc(static_cast<size_t>(nLen) + 1));
  if (pHeap == nullptr) return -1;
  va_start(args, pszFormat);
  std::vsnprintf(pHeap, static_cast<size_t>(nLen) + 1, pszFormat, args);
  va_end(args);
  const bool bWritten = Deliver(pfnOutput, pContext, pHeap, static_cast<size_t>(nLen));
  std::free(pHeap);
  return bWritten ? nLen : -1;
}

extern "C" void NIMB_SetDebugOutput(NIMB_DebugOutputFn pfnOutput, void* pContext) {
  g_pfnOutput = pfnOutput;
  g_pContext = pContext;
}

extern "C" void NIMB_ResetDebugOutput(void) {
  g_pfnOutput = &WriteToStderr;
  g_pContext = nullptr;
}
