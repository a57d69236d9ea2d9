#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include "LocalTime.h"
#include "NIMB/NIMBPlatform.h"
#include "Ombrel.h"
#include "OmbrelDetail.h"

namespace Ombrel {

using detail::ErrorFromDb;

namespace {

[[noreturn]] void ThrowMisuse(const char* pszWhat) { throw CSQlite3Error(SQLITE_MISUSE, pszWhat); }

[[noreturn]] void ThrowBadParamIndex(int iIndex, int iCount) {
  std::string strMsg = "CSQLite3Statement, parameter index " + std::to_string(iIndex);
  strMsg += iCount > 0 ? " out of range 1.." + std::to_string(iCount)
                       : " out of range: the statement has no parameters";
  throw std::out_of_range(strMsg);
}

[[noreturn]] void ThrowBadParamName(const std::string& strName) {
  throw std::invalid_argument("CSQLite3Statement, no parameter named \"" + strName + "\"");
}

// True when `psz` .. `pszEnd` holds nothing but blanks.
bool OnlyBlanks(const char* psz, const char* pszEnd) noexcept {
  for (; psz < pszEnd; ++psz) {
    if (std::isspace(static_cast<unsigned char>(*psz)) == 0) return false;
  }
  return true;
}

// The local "YYYY-MM-DD hh:mm:ss" (19 bytes) or "YYYY-MM-DD" (10 bytes) of
// `iTime` into `szOut`; its length.
int LocalText(std::int64_t iTime, bool bWithTime, char (&szOut)[32]) {
  std::tm tmLocal{};
  if (iTime < detail::kMinTime || iTime > detail::kMaxTime ||
      !NIMB::platform::LocalTime(iTime, tmLocal)) {
    throw std::out_of_range("CSQLite3Statement, iTime " + std::to_string(iTime) +
                            " outside 1970-01-01 00:00:00 .. 3000-12-31 23:59:59 UTC");
  }
  const int iLen = bWithTime
                       ? std::snprintf(szOut, sizeof szOut, "%04d-%02d-%02d %02d:%02d:%02d",
                                       tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday,
                                       tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec)
                       : std::snprintf(szOut, sizeof szOut, "%04d-%02d-%02d",
                                       tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday);
  return iLen;
}

}  // namespace

CSQLite3Statement::CSQLite3Statement() noexcept = default;

CSQLite3Statement::~CSQLite3Statement() { Finalize(); }

CSQLite3Statement::CSQLite3Statement(CSQLite3Statement&& other) noexcept {
  other.EndBorrow();
  m_pStmt = std::move(other.m_pStmt);
  m_bRun = std::exchange(other.m_bRun, false);
}

CSQLite3Statement& CSQLite3Statement::operator=(CSQLite3Statement&& other) noexcept {
  if (this != &other) {
    Finalize();
    other.EndBorrow();
    m_pStmt = std::move(other.m_pStmt);
    m_bRun = std::exchange(other.m_bRun, false);
  }
  return *this;
}

void CSQLite3Statement::EndBorrow() noexcept {
  if (m_pBorrower != nullptr) m_pBorrower->Detach();  // clears m_pBorrower
}

void CSQLite3Statement::Finalize() noexcept {
  EndBorrow();
  m_pStmt.reset();
  m_bRun = false;
}

bool CSQLite3Statement::Prepare(CSQLite3Conn& conn, const std::string& strSql) {
  Finalize();
  sqlite3* pDb = conn.GetConnectPtr();
  if (pDb == nullptr) return false;
  if (strSql.size() > static_cast<size_t>(INT_MAX)) {
    // coverage: unreachable: needs an SQL text over 2 GiB
    throw CSQlite3Error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  detail::RefuseEmbeddedNul(strSql);
  const char* pszSql = strSql.data();
  const char* pszEnd = pszSql + strSql.size();
  sqlite3_stmt* pStmt = nullptr;
  const char* pszTail = nullptr;
  const int iResult =
      sqlite3_prepare_v2(pDb, pszSql, static_cast<int>(strSql.size()), &pStmt, &pszTail);
  if (iResult != SQLITE_OK) throw ErrorFromDb(pDb, iResult);
  if (pStmt == nullptr) ThrowMisuse("CSQLite3Statement::Prepare, the SQL text holds no statement");
  m_pStmt.reset(pStmt);
  if (pszTail != nullptr && !OnlyBlanks(pszTail, pszEnd)) {
    // Comments and semicolons may follow; whatever else does is a second
    // statement (whether or not it would compile on its own), never dropped.
    sqlite3_stmt* pNext = nullptr;
    const int iNext =
        sqlite3_prepare_v2(pDb, pszTail, static_cast<int>(pszEnd - pszTail), &pNext, nullptr);
    sqlite3_finalize(pNext);
    if (iNext != SQLITE_OK || pNext != nullptr) {
      m_pStmt.reset();
      ThrowMisuse("CSQLite3Statement::Prepare, the SQL text holds more than one statement");
    }
  }
  return true;
}

int CSQLite3Statement::GetParamCount() const noexcept {
  return sqlite3_bind_parameter_count(m_pStmt.get());
}

int CSQLite3Statement::GetParamIndex(const std::string& strName) const noexcept {
  if (m_pStmt == nullptr || strName.empty()) return 0;
  // The engine compares C strings: a name with a NUL inside names nothing.
  if (std::strlen(strName.c_str()) != strName.size()) return 0;
  return sqlite3_bind_parameter_index(m_pStmt.get(), strName.c_str());
}

// A statement that has run must be reset before the engine lets it be bound
// or run again; a recordset walking it stands at the end from then on.
sqlite3_stmt* CSQLite3Statement::Ready() noexcept {
  sqlite3_stmt* pStmt = m_pStmt.get();
  if (m_bRun) {
    sqlite3_reset(pStmt);
    m_bRun = false;
    if (m_pBorrower != nullptr) m_pBorrower->EndWalk();
  }
  return pStmt;
}

int CSQLite3Statement::CheckedIndex(int iIndex) const {
  const int iCount = sqlite3_bind_parameter_count(m_pStmt.get());
  if (iIndex < 1 || iIndex > iCount) ThrowBadParamIndex(iIndex, iCount);
  return iIndex;
}

int CSQLite3Statement::NamedIndex(const std::string& strName) const {
  const int iIndex = GetParamIndex(strName);
  if (iIndex == 0) ThrowBadParamName(strName);
  return iIndex;
}

void CSQLite3Statement::Check(int iResult) const {
  if (iResult != SQLITE_OK) throw ErrorFromDb(sqlite3_db_handle(m_pStmt.get()), iResult);
}

// The index check, the reset of a statement that has run, `bind(pStmt, i)`
// and the check of its result, written out in each Bind so that a bind of a
// number costs no call beyond the engine's own.
template <class FBind>
void CSQLite3Statement::BindChecked(int iIndex, FBind&& bind) {
  sqlite3_stmt* pStmt = m_pStmt.get();
  const int iCount = sqlite3_bind_parameter_count(pStmt);
  if (iIndex < 1 || iIndex > iCount) ThrowBadParamIndex(iIndex, iCount);
  if (m_bRun) Ready();
  const int iResult = bind(pStmt, iIndex);
  if (iResult != SQLITE_OK) Check(iResult);
}

void CSQLite3Statement::Bind(int iIndex, int iValue) {
  BindChecked(iIndex, [=](sqlite3_stmt* p, int i) { return sqlite3_bind_int(p, i, iValue); });
}

void CSQLite3Statement::Bind(int iIndex, std::int64_t iValue) {
  BindChecked(iIndex, [=](sqlite3_stmt* p, int i) { return sqlite3_bind_int64(p, i, iValue); });
}

void CSQLite3Statement::Bind(int iIndex, double dValue) {
  BindChecked(iIndex, [=](sqlite3_stmt* p, int i) { return sqlite3_bind_double(p, i, dValue); });
}

void CSQLite3Statement::Bind(int iIndex, const std::string& strValue) {
  BindChecked(iIndex, [&](sqlite3_stmt* p, int i) {
    return sqlite3_bind_text64(p, i, strValue.data(), strValue.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  });
}

void CSQLite3Statement::BindNull(int iIndex) {
  BindChecked(iIndex, [](sqlite3_stmt* p, int i) { return sqlite3_bind_null(p, i); });
}

void CSQLite3Statement::BindBlob(int iIndex, const void* pData, int iBytes) {
  const int i = CheckedIndex(iIndex);
  if (iBytes < 0 || (pData == nullptr && iBytes > 0)) {
    throw std::invalid_argument(
        "CSQLite3Statement::BindBlob, " +
        std::string(iBytes < 0 ? "iBytes is negative" : "pData is null with iBytes above 0"));
  }
  // The engine binds NULL for a null pointer: an empty blob is bound as one.
  Check(iBytes == 0 ? sqlite3_bind_zeroblob(Ready(), i, 0)
                    : sqlite3_bind_blob(Ready(), i, pData, iBytes, SQLITE_TRANSIENT));
}

void CSQLite3Statement::BindDateTime(int iIndex, std::int64_t iTime) {
  const int i = CheckedIndex(iIndex);
  char szText[32];
  const int iLen = LocalText(iTime, true, szText);
  Check(sqlite3_bind_text(Ready(), i, szText, iLen, SQLITE_TRANSIENT));
}

void CSQLite3Statement::BindDate(int iIndex, std::int64_t iTime) {
  const int i = CheckedIndex(iIndex);
  char szText[32];
  const int iLen = LocalText(iTime, false, szText);
  Check(sqlite3_bind_text(Ready(), i, szText, iLen, SQLITE_TRANSIENT));
}

void CSQLite3Statement::Bind(const std::string& strName, int iValue) {
  Bind(NamedIndex(strName), iValue);
}

void CSQLite3Statement::Bind(const std::string& strName, std::int64_t iValue) {
  Bind(NamedIndex(strName), iValue);
}

void CSQLite3Statement::Bind(const std::string& strName, double dValue) {
  Bind(NamedIndex(strName), dValue);
}

void CSQLite3Statement::Bind(const std::string& strName, const std::string& strValue) {
  Bind(NamedIndex(strName), strValue);
}

void CSQLite3Statement::BindNull(const std::string& strName) { BindNull(NamedIndex(strName)); }

void CSQLite3Statement::BindBlob(const std::string& strName, const void* pData, int iBytes) {
  BindBlob(NamedIndex(strName), pData, iBytes);
}

void CSQLite3Statement::BindDateTime(const std::string& strName, std::int64_t iTime) {
  BindDateTime(NamedIndex(strName), iTime);
}

void CSQLite3Statement::BindDate(const std::string& strName, std::int64_t iTime) {
  BindDate(NamedIndex(strName), iTime);
}

void CSQLite3Statement::ClearBindings() noexcept {
  if (m_pStmt == nullptr) return;
  sqlite3_clear_bindings(Ready());
}

int CSQLite3Statement::Execute() {
  if (m_pStmt == nullptr) return -1;
  sqlite3_stmt* pStmt = m_bRun ? Ready() : m_pStmt.get();
  sqlite3* pDb = sqlite3_db_handle(pStmt);
  // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE: a
  // statement that changed nothing at all reports 0 instead.
  const int iTotalBefore = sqlite3_total_changes(pDb);
  // Reset on every way out, keeping the bindings; a failure's code and
  // message are copied into the error before.
  struct SResetOnExit {
    CSQLite3Statement& stmt;
    ~SResetOnExit() {
      sqlite3_reset(stmt.m_pStmt.get());
      stmt.m_bRun = false;
    }
  } reset{*this};
  m_bRun = true;
  int iResult;
  do {
    iResult = sqlite3_step(pStmt);
  } while (iResult == SQLITE_ROW);
  if (iResult != SQLITE_DONE) throw ErrorFromDb(pDb, iResult);
  return sqlite3_total_changes(pDb) != iTotalBefore ? sqlite3_changes(pDb) : 0;
}

bool CSQLite3Statement::Query(CSQLite3Recordset& rs) {
  if (m_pStmt == nullptr) return false;
  if (m_pBorrower == &rs) {
    // Run again: a reset (when it has run) and the first step, the columns
    // read again as First() reads them.
    Ready();
    m_bRun = true;
    rs.ResetCaches();
    rs.Step(true);
  } else {
    rs.Borrow(*this);
  }
  return true;
}

}  // namespace Ombrel
