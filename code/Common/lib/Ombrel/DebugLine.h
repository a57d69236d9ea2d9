// The library's one kind of debug line, written for errors. Internal to the
// library: not installed, not exported.
#ifndef OMBREL_DEBUGLINE_H
#define OMBREL_DEBUGLINE_H

namespace Ombrel {
namespace detail {

// Writes " ======= sqlite error, code[<iCode>], message[<pszMsg>] ======= "
// through NIMB_OutputDebug; a null `pszMsg` is written as empty text. Never
// throws.
void WriteErrorLine(int iCode, const char* pszMsg) noexcept;

}  // namespace detail
}  // namespace Ombrel

#endif  // OMBREL_DEBUGLINE_H
