#include <cstring>
#include <memory>

#include "NIMB/NIMB.h"
#include "Ombrel.h"
#include "OmbrelDetail.h"

namespace Ombrel {

namespace {

// An immutable, shared copy of `pszText` up to its first NUL (null counts as
// empty). Copies of the error then share it without allocating.
std::shared_ptr<const char[]> CopyText(const char* pszText) {
  const char* pszFrom = pszText != nullptr ? pszText : "";
  const size_t nLen = std::strlen(pszFrom);
  std::unique_ptr<char[]> pCopy(new char[nLen + 1]);
  std::memcpy(pCopy.get(), pszFrom, nLen + 1);
  return std::shared_ptr<const char[]>(std::move(pCopy));
}

}  // namespace

void detail::WriteErrorLine(int iCode, const char* pszMsg) noexcept {
  NIMB_OutputDebug(" ======= sqlite error, code[%d], message[%s] ======= ", iCode,
                   pszMsg != nullptr ? pszMsg : "");
}

CSQlite3Error::CSQlite3Error(int iErrCode, const char* pszErrMsg)
    : std::exception(), m_iErrCode(iErrCode), m_pErrMsg(CopyText(pszErrMsg)) {
  // The copy above comes first: when it runs out of memory no line is written.
  detail::WriteErrorLine(iErrCode, pszErrMsg);
}

CSQlite3Error::CSQlite3Error(const CSQlite3Error& other) noexcept = default;

CSQlite3Error& CSQlite3Error::operator=(const CSQlite3Error& other) noexcept = default;

CSQlite3Error::~CSQlite3Error() = default;

const char* CSQlite3Error::what() const noexcept { return m_pErrMsg.get(); }

}  // namespace Ombrel
