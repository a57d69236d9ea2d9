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

}  // namespace detail
}  // namespace Ombrel

#endif  // OMBREL_OMBRELDETAIL_H
