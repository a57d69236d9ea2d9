// NIMB: the small portable-runtime layer Ombrel writes its debug lines through.
//
// Only the debug-output function is provided. By default every call writes the
// formatted text and a newline to standard error with a single write(2), so
// lines from several threads or processes do not interleave. A process may
// redirect the lines to a callback of its own, or silence them.
#ifndef NIMB_NIMB_H
#define NIMB_NIMB_H

#include "NIMBExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// Receives one formatted debug line, without a trailing newline. `pszLine` is
// NUL-terminated and valid only for the duration of the call. `pContext` is the
// pointer given to NIMB_SetDebugOutput.
typedef void (*NIMB_DebugOutputFn)(const char* pszLine, void* pContext);

// Formats `pszFormat` and its arguments as printf does and hands the line to the
// current sink (standard error by default). Returns the length of the formatted
// line, or -1 when formatting fails. Never throws; safe to call from any thread
// while the sink is not being changed.
NIMB_EXPORT int NIMB_OutputDebug(const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Replaces the sink. A null `pfnOutput` silences all lines; call
// NIMB_ResetDebugOutput to return to standard error. Not synchronised with
// concurrent NIMB_OutputDebug calls: set the sink before other threads log.
NIMB_EXPORT void NIMB_SetDebugOutput(NIMB_DebugOutputFn pfnOutput, void* pContext);

// Restores the default sink (standard error).
NIMB_EXPORT void NIMB_ResetDebugOutput(void);

#ifdef __cplusplus
}
#endif

#endif  // NIMB_NIMB_H
