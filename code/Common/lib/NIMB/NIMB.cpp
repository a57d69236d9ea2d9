#include "NIMB.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "NIMBPlatform.h"

namespace {

void WriteToStderr(const char* pszLine, void* /*pContext*/) {
  // One write for the line and its newline, so concurrent lines stay whole.
  const size_t nLen = std::strlen(pszLine);
  char szStack[512];
  char* pBuf = nLen + 1 <= sizeof szStack ? szStack : static_cast<char*>(std::malloc(nLen + 1));
  if (pBuf == nullptr) return;
  // The buffer is bytes for write(2), ended by the newline and never by a NUL.
  std::memcpy(pBuf, pszLine, nLen);  // NOLINT(bugprone-not-null-terminated-result)
  pBuf[nLen] = '\n';
  NIMB::platform::WriteStandardError(pBuf, nLen + 1);
  if (pBuf != szStack) std::free(pBuf);
}

NIMB_DebugOutputFn g_pfnOutput = &WriteToStderr;
void* g_pContext = nullptr;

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
    pfnOutput(szStack, pContext);
    return nLen;
  }
  char* pHeap = static_cast<char*>(std::malloc(static_cast<size_t>(nLen) + 1));
  if (pHeap == nullptr) return -1;
  va_start(args, pszFormat);
  std::vsnprintf(pHeap, static_cast<size_t>(nLen) + 1, pszFormat, args);
  va_end(args);
  pfnOutput(pHeap, pContext);
  std::free(pHeap);
  return nLen;
}

extern "C" void NIMB_SetDebugOutput(NIMB_DebugOutputFn pfnOutput, void* pContext) {
  g_pfnOutput = pfnOutput;
  g_pContext = pContext;
}

extern "C" void NIMB_ResetDebugOutput(void) {
  g_pfnOutput = &WriteToStderr;
  g_pContext = nullptr;
}
