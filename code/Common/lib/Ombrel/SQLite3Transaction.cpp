/*
 * Keeps a write transaction tied to a scope: construction begins it, Commit or Rollback ends it,
 * and destruction while still active rolls it back. m_bActive turns true only after the begin
 * succeeds and false only after the engine accepts the commit or rollback, so a failed commit
 * still leaves the destructor something to undo.
 */
#include "Ombrel.h"
#include "OmbrelDetail.h"

namespace Ombrel {

using detail::ErrorFromDb;

namespace {

// Runs a fixed text on `pDb`; throws the engine's error when it fails.
void RunOrThrow(sqlite3* pDb, const char* pszSql, const char* pszClosed) {
  if (pDb == nullptr) throw CSQlite3Error(SQLITE_MISUSE, pszClosed);
  const int iResult = sqlite3_exec(pDb, pszSql, nullptr, nullptr, nullptr);
  if (iResult != SQLITE_OK) throw ErrorFromDb(pDb, iResult);
}

}  // namespace

CSQLite3Transaction::CSQLite3Transaction(CSQLite3Conn& conn) : m_conn(conn) {
  // Immediate takes the write lock now, so a competing writer shows up as an error here, not at
  // the first insert.
  RunOrThrow(m_conn.GetConnectPtr(), "begin immediate;",
             "CSQLite3Transaction, the connection is not open");
  m_bActive = true;
}

CSQLite3Transaction::~CSQLite3Transaction() {
  if (!m_bActive) return;
  sqlite3* pDb = m_conn.GetConnectPtr();
  // The result is ignored because a destructor must not throw.
  if (pDb != nullptr) sqlite3_exec(pDb, "rollback", nullptr, nullptr, nullptr);
}

void CSQLite3Transaction::Commit() {
  if (!m_bActive) {
    throw CSQlite3Error(SQLITE_MISUSE, "CSQLite3Transaction::Commit, the transaction has ended");
  }
  RunOrThrow(m_conn.GetConnectPtr(), "commit", "CSQLite3Transaction, the connection is not open");
  m_bActive = false;
}

void CSQLite3Transaction::Rollback() {
  if (!m_bActive) return;
  RunOrThrow(m_conn.GetConnectPtr(), "rollback", "CSQLite3Transaction, the connection is not open");
  m_bActive = false;
}

}  // namespace Ombrel
