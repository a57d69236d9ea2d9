// What the library's source files share and its users never see.
// Internal to the library: not installed, not exported.
#ifndef OMBREL_OMBRELDETAIL_H
#define OMBREL_OMBRELDETAIL_H

#include "Ombrel.h"

namespace Ombrel {
namespace detail {

// The error for a failed call on `pDb` whose own result was `iResult`: the
// connection's code and message, or the call's own result and the engine's
// text for it when the connection reports none (code 0) or there is no
// handle.
CSQlite3Error ErrorFromDb(sqlite3* pDb, int iResult);

// Throws CSQlite3Error(SQLITE_MISUSE) when `strSql` holds a NUL byte: the
// engine would stop reading there and run only the part before it.
void RefuseEmbeddedNul(const std::string& strSql);

// Writes " ======= sqlite error, code[<iCode>], message[<pszMsg>] ======= "
// through NIMB_OutputDebug; a null `pszMsg` is written as empty text. Never
// throws.
void WriteErrorLine(int iCode, const char* pszMsg) noexcept;

}  // namespace detail
}  // namespace Ombrel

#endif  // OMBREL_OMBRELDETAIL_H
