#include <climits>
#include <memory>
#include <string>

#include "Ombrel.h"

namespace Ombrel {

std::string CSQLite3Conn::m_strPassword;

namespace {

// Builds the error for a failed call on `pDb` whose own result was `iResult`.
// The engine can fail a call while its connection still reports SQLITE_OK
// (sqlite3_key with an empty key does); such an error carries the call's own
// result and its generic text instead, so that no thrown error has code 0.
CSQlite3Error ErrorFromDb(sqlite3* pDb, int iResult) {
  int iCode = sqlite3_errcode(pDb);
  if (iCode == SQLITE_OK && iResult != SQLITE_OK) {
    return CSQlite3Error(iResult, sqlite3_errstr(iResult));
  }
  return CSQlite3Error(iCode, sqlite3_errmsg(pDb));
}

// Frees a text the engine allocated.
struct SFreeText {
  void operator()(char* psz) const noexcept { sqlite3_free(psz); }
};

}  // namespace

// Commits (ignoring the result) and closes `pDb`. When statements are still
// alive the plain close refuses; the handle is then handed to
// sqlite3_close_v2, which frees it, its file and its locks once the last
// statement is finalized.
void CSQLite3Conn::SCloser::operator()(sqlite3* pDb) const noexcept {
  sqlite3_exec(pDb, "commit", nullptr, nullptr, nullptr);
  if (sqlite3_close(pDb) != SQLITE_OK) sqlite3_close_v2(pDb);
}

CSQLite3Conn::~CSQLite3Conn() = default;

CSQLite3Conn::CSQLite3Conn(CSQLite3Conn&& other) noexcept = default;

CSQLite3Conn& CSQLite3Conn::operator=(CSQLite3Conn&& other) noexcept = default;

void CSQLite3Conn::Release() noexcept { m_pDb.reset(); }

void CSQLite3Conn::ThrowOpenFailure(int iResult) {
  // Code and message are copied before the handle goes away; the handle goes
  // while the error propagates, also when that copy runs out of memory, so a
  // failed Open never leaves the object open.
  struct SReleaseOnExit {
    CSQLite3Conn& conn;
    ~SReleaseOnExit() { conn.Release(); }
  } release{*this};
  throw ErrorFromDb(m_pDb.get(), iResult);
}

void CSQLite3Conn::Open(const std::string& strDbPath, bool bEncrypt, const std::string& strKey) {
  Release();

  sqlite3* pDb = nullptr;
  int iResult = sqlite3_open(strDbPath.c_str(), &pDb);
  m_pDb.reset(pDb);
  if (iResult != SQLITE_OK) ThrowOpenFailure(iResult);

  if (bEncrypt) {
    const std::string& strUseKey = strKey.empty() ? m_strPassword : strKey;
    if (strUseKey.size() > static_cast<size_t>(INT_MAX)) {
      Release();
      throw CSQlite3Error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
    }
    iResult = sqlite3_key(m_pDb.get(), strUseKey.data(), static_cast<int>(strUseKey.size()));
    if (iResult != SQLITE_OK) ThrowOpenFailure(iResult);
  }

  sqlite3_extended_result_codes(m_pDb.get(), 1);
}

bool CSQLite3Conn::Close() noexcept {
  if (m_pDb == nullptr) return true;
  sqlite3_exec(m_pDb.get(), "commit", nullptr, nullptr, nullptr);
  if (sqlite3_close(m_pDb.get()) != SQLITE_OK) return false;
  static_cast<void>(m_pDb.release());  // closed above
  return true;
}

bool CSQLite3Conn::GetLastErrorCode(int& iErrCode, std::string& strErrMsg) const {
  if (m_pDb == nullptr) return false;
  const char* pszMsg = sqlite3_errmsg(m_pDb.get());
  strErrMsg = pszMsg != nullptr ? pszMsg : "";
  iErrCode = sqlite3_errcode(m_pDb.get());
  return true;
}

void CSQLite3Conn::SetStaticKey(const std::string& strKey) {
  if (&strKey != &m_strPassword) m_strPassword = strKey;
}

void CSQLite3Conn::GetStaticKey(std::string& strKey) {
  if (&strKey != &m_strPassword) strKey = m_strPassword;
}

bool CSQLite3Conn::Execute(const std::string& strSql) {
  if (m_pDb == nullptr) return false;
  char* pszErr = nullptr;
  const int iResult = sqlite3_exec(m_pDb.get(), strSql.c_str(), nullptr, nullptr, &pszErr);
  // The engine's text is freed when this scope ends: after the error has
  // copied it, and also when that copy runs out of memory.
  const std::unique_ptr<char, SFreeText> pErrText(pszErr);
  if (iResult == SQLITE_OK) return true;
  throw CSQlite3Error(iResult, pszErr);
}

bool CSQLite3Conn::Execute(sqlite3_stmt* pStmt) {
  if (pStmt == nullptr) return false;
  const int iResult = sqlite3_step(pStmt);
  if (iResult == SQLITE_DONE) return true;
  throw ErrorFromDb(sqlite3_db_handle(pStmt), iResult);
}

bool CSQLite3Conn::Execute(const std::string& strSql, CSQLite3Recordset& rs) {
  if (m_pDb == nullptr) return false;
  if (strSql.size() > static_cast<size_t>(INT_MAX)) {
    throw CSQlite3Error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  sqlite3_stmt* pStmt = nullptr;
  const int iResult = sqlite3_prepare_v2(m_pDb.get(), strSql.data(),
                                         static_cast<int>(strSql.size()), &pStmt, nullptr);
  if (iResult != SQLITE_OK) throw ErrorFromDb(m_pDb.get(), iResult);
  if (pStmt == nullptr) return true;  // no statement in the text: rs keeps what it had
  rs.Attach(m_pDb.get(), pStmt);
  return true;
}

bool CSQLite3Conn::RunFixed(const char* pszSql) const noexcept {
  if (m_pDb == nullptr) return false;
  return sqlite3_exec(m_pDb.get(), pszSql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool CSQLite3Conn::Begin() const noexcept { return RunFixed("begin immediate;"); }

bool CSQLite3Conn::Commit() const noexcept { return RunFixed("commit"); }

bool CSQLite3Conn::Rollback() const noexcept { return RunFixed("rollback"); }

}  // namespace Ombrel
