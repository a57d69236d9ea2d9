#include "Ombrel.h"

#include "NIMB/NIMB.h"

namespace Ombrel {

CSQlite3Error::CSQlite3Error(int iErrCode, const char* pszErrMsg)
    : std::exception(), m_iErrCode(iErrCode), m_strErrMsg(pszErrMsg != nullptr ? pszErrMsg : "") {
  // The copy above comes first: when it runs out of memory no line is written.
  NIMB_OutputDebug(" ======= sqlite error, code[%d], message[%s] ======= ", iErrCode,
                   pszErrMsg != nullptr ? pszErrMsg : "");
}

CSQlite3Error::CSQlite3Error(const CSQlite3Error& other) = default;

CSQlite3Error& CSQlite3Error::operator=(const CSQlite3Error& other) {
  if (this != &other) {
    std::exception::operator=(other);
    m_strErrMsg = other.m_strErrMsg;
    m_iErrCode = other.m_iErrCode;
  }
  return *this;
}

CSQlite3Error::~CSQlite3Error() = default;

const char* CSQlite3Error::what() const noexcept { return m_strErrMsg.c_str(); }

}  // namespace Ombrel
