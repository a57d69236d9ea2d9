#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "NIMB/NIMBPlatform.h"
#include "Ombrel.h"
#include "OmbrelDetail.h"

namespace Ombrel {

using detail::ErrorFromDb;
using detail::RefuseEmbeddedNul;

std::string CSQLite3Conn::m_strPassword;

// Builds the error for a failed call on `pDb` whose own result was `iResult`.
// The engine can fail a call while its connection still reports SQLITE_OK
// (sqlite3_key with an empty key does); such an error carries the call's own
// result and its generic text instead, so that no thrown error has code 0.
CSQlite3Error detail::ErrorFromDb(sqlite3* pDb, int iResult) {
  // Without a handle (an open that failed before allocating one) the engine
  // reports "out of memory" whatever the cause; the call's own result says it.
  if (pDb == nullptr && iResult != SQLITE_OK) {
    return CSQlite3Error(iResult, sqlite3_errstr(iResult));
  }
  int iCode = sqlite3_errcode(pDb);
  if (iCode == SQLITE_OK && iResult != SQLITE_OK) {
    return CSQlite3Error(iResult, sqlite3_errstr(iResult));
  }
  return CSQlite3Error(iCode, sqlite3_errmsg(pDb));
}

void detail::RefuseEmbeddedNul(const std::string& strSql) {
  const size_t nAt = strSql.find('\0');
  if (nAt == std::string::npos) return;
  char szMsg[160];
  std::snprintf(szMsg, sizeof szMsg,
                "the SQL text holds a NUL byte at offset %zu of %zu; nothing was run", nAt,
                strSql.size());
  throw CSQlite3Error(SQLITE_MISUSE, szMsg);
}

namespace {

// Overwrites every byte the string's buffer holds, its unused capacity
// included, with a write the compiler keeps, and leaves the string empty.
void WipeString(std::string& str) noexcept {
  str.resize(str.capacity());  // within the capacity: no reallocation
  NIMB::platform::SecureZero(&str[0], str.size());
  str.clear();
}

// Wipes the default key when the library is unloaded, before the string's
// own destructor frees its buffer (objects of one file are destroyed in the
// reverse order of their definition).
struct SWipeDefaultKeyAtUnload {
  ~SWipeDefaultKeyAtUnload();
} g_wipeDefaultKeyAtUnload;

// How long the destructor, Open and move assignment wait for the locks of a
// commit that found the database busy, before they roll the transaction back.
constexpr int kReleaseBusyTimeoutMs = 1000;

// The refusal of a key or an SQL text longer than the engine's int lengths.
// coverage: unreachable: only keys and SQL texts over 2 GiB come here
[[noreturn]] void ThrowTooBig() {
  // coverage: unreachable: only keys and SQL texts over 2 GiB come here
  throw CSQlite3Error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
}

// Frees a text the engine allocated.
struct SFreeText {
  void operator()(char* psz) const noexcept { sqlite3_free(psz); }
};

// The size of the main database file as the engine's own file handle sees
// it; -1 when it is not known. An in-memory or temporary database has no
// file yet and counts as empty.
sqlite3_int64 MainFileSize(sqlite3* pDb) noexcept {
  sqlite3_file* pFile = nullptr;
  // The main database of an open handle always answers.
  sqlite3_file_control(pDb, "main", SQLITE_FCNTL_FILE_POINTER, &pFile);
  if (pFile == nullptr || pFile->pMethods == nullptr) return 0;
  sqlite3_int64 iSize = 0;
  if (pFile->pMethods->xFileSize(pFile, &iSize) != SQLITE_OK) return -1;
  return iSize;
}

// Runs a pragma that yields one integer. SQLITE_OK with the value, else the
// result of the compile or the step that failed.
int PragmaInt(sqlite3* pDb, const char* pszSql, int& iValue) noexcept {
  sqlite3_stmt* pStmt = nullptr;
  int iResult = sqlite3_prepare_v2(pDb, pszSql, -1, &pStmt, nullptr);
  if (iResult == SQLITE_OK) iResult = sqlite3_step(pStmt);
  if (iResult == SQLITE_ROW) {
    iValue = sqlite3_column_int(pStmt, 0);
    iResult = SQLITE_OK;
  }
  sqlite3_finalize(pStmt);
  return iResult;
}

}  // namespace

// Setting an empty key wipes the old one and allocates nothing.
SWipeDefaultKeyAtUnload::~SWipeDefaultKeyAtUnload() { CSQLite3Conn::SetStaticKey(std::string()); }

// Commits and closes `pDb`, for the members that cannot report a failure (the
// destructor, Open and move assignment). A commit that finds the database
// busy is tried once more, waiting up to kReleaseBusyTimeoutMs for the locks.
// A transaction that still cannot be committed is rolled back, and one debug
// line with the commit's code and message says so. When statements are still
// alive the plain close refuses; the handle is then handed to
// sqlite3_close_v2, which frees it, its file and its locks once the last
// statement is finalized.
void CSQLite3Conn::SCloser::operator()(sqlite3* pDb) const noexcept {
  const bool bInTransaction = sqlite3_get_autocommit(pDb) == 0;
  int iResult = sqlite3_exec(pDb, "commit", nullptr, nullptr, nullptr);
  if (iResult != SQLITE_OK && bInTransaction) {
    if ((iResult & 0xff) == SQLITE_BUSY && sqlite3_get_autocommit(pDb) == 0) {
      sqlite3_busy_timeout(pDb, kReleaseBusyTimeoutMs);
      iResult = sqlite3_exec(pDb, "commit", nullptr, nullptr, nullptr);
    }
    if (iResult != SQLITE_OK) {
      char szMsg[512];
      std::snprintf(szMsg, sizeof szMsg, "%s (commit at close failed: transaction rolled back)",
                    sqlite3_errmsg(pDb));
      detail::WriteErrorLine(iResult, szMsg);
      if (sqlite3_get_autocommit(pDb) == 0) {
        sqlite3_exec(pDb, "rollback", nullptr, nullptr, nullptr);
      }
    }
  }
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
  OpenWith(strDbPath, bEncrypt, strKey, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

void CSQLite3Conn::Open(const std::string& strDbPath, bool bEncrypt, const std::string& strKey,
                        int iFlags) {
  OpenWith(strDbPath, bEncrypt, strKey, iFlags);
}

// sqlite3_open is sqlite3_open_v2 with "read-write, create" and the default
// file system (`pszFileSystem` null).
void CSQLite3Conn::OpenWith(const std::string& strDbPath, bool bEncrypt, const std::string& strKey,
                            int iFlags, const char* pszFileSystem) {
  Release();

  sqlite3* pDb = nullptr;
  int iResult = sqlite3_open_v2(strDbPath.c_str(), &pDb, iFlags, pszFileSystem);
  m_pDb.reset(pDb);
  if (iResult != SQLITE_OK) ThrowOpenFailure(iResult);

  if (bEncrypt) {
    const std::string& strUseKey = strKey.empty() ? m_strPassword : strKey;
    if (strUseKey.size() > static_cast<size_t>(INT_MAX)) {
      Release();      // coverage: unreachable: needs a key over 2 GiB
      ThrowTooBig();  // coverage: unreachable: needs a key over 2 GiB
    }
    iResult = sqlite3_key(m_pDb.get(), strUseKey.data(), static_cast<int>(strUseKey.size()));
    if (iResult != SQLITE_OK) ThrowOpenFailure(iResult);
    // Keying a new file sets the pager's page size to the cipher's. The engine
    // ignores an allocation failure in that change and reports success; the
    // pager would then write pages larger than the cipher's buffer. Only a
    // file without pages is affected (a file that has them sets the page size
    // again from its first page), and nothing has been written yet.
    if (MainFileSize(m_pDb.get()) <= 0) CheckNewFileKeyed();
  }

  sqlite3_extended_result_codes(m_pDb.get(), 1);
}

void CSQLite3Conn::CheckNewFileKeyed() {
  int iPageSize = 0;
  int iCipherPageSize = 0;
  int iResult = PragmaInt(m_pDb.get(), "PRAGMA page_size", iPageSize);
  if (iResult == SQLITE_OK) {
    iResult = PragmaInt(m_pDb.get(), "PRAGMA cipher_page_size", iCipherPageSize);
  }
  if (iResult != SQLITE_OK) ThrowOpenFailure(iResult);
  if (iPageSize == iCipherPageSize) return;
  char szMsg[160];
  std::snprintf(szMsg, sizeof szMsg,
                "out of memory: the key was applied in part (page size %d, cipher page size %d)",
                iPageSize, iCipherPageSize);
  Release();
  throw CSQlite3Error(SQLITE_NOMEM, szMsg);
}

bool CSQLite3Conn::Close() noexcept {
  if (m_pDb == nullptr) return true;
  const bool bInTransaction = sqlite3_get_autocommit(m_pDb.get()) == 0;
  const int iCommit = sqlite3_exec(m_pDb.get(), "commit", nullptr, nullptr, nullptr);
  // A transaction the commit could not keep is not closed away: the caller
  // learns of it from false and GetLastErrorCode.
  if (iCommit != SQLITE_OK && bInTransaction) return false;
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
  if (&strKey == &m_strPassword) return;
  WipeString(m_strPassword);
  m_strPassword = strKey;
}

void CSQLite3Conn::GetStaticKey(std::string& strKey) {
  if (&strKey != &m_strPassword) strKey = m_strPassword;
}

bool CSQLite3Conn::Execute(const std::string& strSql) {
  if (m_pDb == nullptr) return false;
  RefuseEmbeddedNul(strSql);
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
    ThrowTooBig();  // coverage: unreachable: needs an SQL text over 2 GiB
  }
  RefuseEmbeddedNul(strSql);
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

std::int64_t CSQLite3Conn::GetLastInsertRowId() const noexcept {
  return m_pDb != nullptr ? sqlite3_last_insert_rowid(m_pDb.get()) : 0;
}

int CSQLite3Conn::GetChanges() const noexcept {
  return m_pDb != nullptr ? sqlite3_changes(m_pDb.get()) : 0;
}

bool CSQLite3Conn::SetBusyTimeout(int iMilliseconds) noexcept {
  return m_pDb != nullptr && sqlite3_busy_timeout(m_pDb.get(), iMilliseconds) == SQLITE_OK;
}

namespace {

// True when the main database of `pDb` has a codec, that is, a key was
// applied: the engine answers "PRAGMA cipher_provider" only then.
bool HasCodec(sqlite3* pDb) {
  sqlite3_stmt* pStmt = nullptr;
  const int iResult = sqlite3_prepare_v2(pDb, "PRAGMA cipher_provider", -1, &pStmt, nullptr);
  if (iResult != SQLITE_OK) throw ErrorFromDb(pDb, iResult);
  const std::unique_ptr<sqlite3_stmt, detail::SFinalizeStmt> pOwned(pStmt);
  const int iStep = sqlite3_step(pStmt);
  if (iStep == SQLITE_ROW) return true;
  if (iStep != SQLITE_DONE) throw ErrorFromDb(pDb, iStep);
  return false;
}

const char kRekeyLost[] =
    "CSQLite3Conn::Rekey, the engine reported success twice, but the file does not open with the "
    "new key";

// The result of reading the schema of `pDb`'s main file through a
// connection of its own (its own page cache, read-only) keyed with `strKey`;
// SQLITE_OK for a database without a file.
int OpenWithKey(sqlite3* pDb, const std::string& strKey) noexcept {
  const char* pszFile = sqlite3_db_filename(pDb, "main");
  if (pszFile == nullptr || *pszFile == '\0') return SQLITE_OK;
  sqlite3* pCheck = nullptr;
  int iResult =
      sqlite3_open_v2(pszFile, &pCheck, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr);
  if (iResult == SQLITE_OK) {
    sqlite3_extended_result_codes(pCheck, 1);
    iResult = sqlite3_key(pCheck, strKey.data(), static_cast<int>(strKey.size()));
  }
  if (iResult == SQLITE_OK) {
    iResult = sqlite3_exec(pCheck, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(pCheck);
  return iResult;
}

}  // namespace

void CSQLite3Conn::Rekey(const std::string& strNewKey) {
  if (m_pDb == nullptr) {
    throw CSQlite3Error(SQLITE_MISUSE, "CSQLite3Conn::Rekey, the connection is not open");
  }
  if (!HasCodec(m_pDb.get())) {
    throw CSQlite3Error(SQLITE_MISUSE,
                        "CSQLite3Conn::Rekey, the database was opened without a key");
  }
  if (strNewKey.size() > static_cast<size_t>(INT_MAX)) {
    // coverage: unreachable: needs a key over 2 GiB
    throw CSQlite3Error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  // The engine's rekey can lose a failed allocation or write and report
  // success with the file still under the old key: a connection of its own
  // reads the file with the new key before success is reported, and a rekey
  // found lost is run once more.
  int iCheck = SQLITE_OK;
  for (int iTry = 0; iTry < 2; ++iTry) {
    const int iResult =
        sqlite3_rekey(m_pDb.get(), strNewKey.data(), static_cast<int>(strNewKey.size()));
    if (iResult != SQLITE_OK) throw ErrorFromDb(m_pDb.get(), iResult);
    iCheck = OpenWithKey(m_pDb.get(), strNewKey);
    if (iCheck != SQLITE_NOTADB) break;
  }
  if (iCheck == SQLITE_OK) return;
  if (iCheck == SQLITE_NOTADB) {
    // coverage: unreachable: needs the engine to lose two rekeys in a row
    throw CSQlite3Error(SQLITE_ERROR, kRekeyLost);
  }
  throw CSQlite3Error(iCheck, sqlite3_errstr(iCheck));
}

bool CSQLite3Conn::IsKeyValid() noexcept { return RunFixed("select count(*) from sqlite_master"); }

}  // namespace Ombrel
