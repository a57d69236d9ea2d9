// NIMB: the small portable-runtime layer Ombrel writes its debug lines through.
//
// Only the debug-output function is provided. By default every call writes the
// formatted text and a newline to standard error with a single write(2), under
// a lock of the process, so that lines from several threads of one process
// arrive whole, whatever their length. Lines from several processes sharing
// one standard error arrive whole up to PIPE_BUF bytes (4096 on Linux) for a
// pipe; longer ones may interleave there. A process may redirect the lines to
// a callback of its own, or silence them.
//
// One call is one line: a line break inside the formatted text (a message
// that holds one) is written as the two characters \n, a carriage return as
// \r; backslashes themselves are left as they are.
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

// Formats `pszFormat` and its arguments as printf does and hands the line, its
// line breaks escaped, to the current sink (standard error by default). Returns
// the length of the formatted line before escaping, or -1 when formatting
// fails or the line does not fit in memory (nothing is written then). Never throws; safe to call
// from any thread while the sink is not being changed. The default sink serializes its writes; a
// callback is called on the caller's thread, concurrently when several threads log.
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
