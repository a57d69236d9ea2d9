/*
 * Gives the connection tests a clean default key, a check for thrown errors and a direct view of
 * database files. The raw readers go through RawOpen and use a short-lived connection of their own
 * per call, so they report what the file holds, not what the tested connection believes.
 */
#include "ConnTestSupport.h"

#include <filesystem>

namespace ombrel_test {

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const is otherwise private to its source file.
const char kRawKeyA[] = "x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'";
const char kRawKeyB[] = "x'ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100'";
const char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                               'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

void ConnTest::SetUp() {
  TempDirTest::SetUp();
  Ombrel::CSQLite3Conn::SetStaticKey("");
}

void ConnTest::TearDown() {
  Ombrel::CSQLite3Conn::SetStaticKey("");
  TempDirTest::TearDown();
}

std::string DebugLine(int iCode, const std::string& strMsg) {
  return " ======= sqlite error, code[" + std::to_string(iCode) + "], message[" + strMsg +
         "] ======= ";
}

::testing::AssertionResult ThrowsDbError(const std::function<void()>& fn, int iCode,
                                         const std::string& strMsg) {
  try {
    fn();
  } catch (const Ombrel::CSQlite3Error& e) {
    if (e.what() != e.ErrMsg()) {
      return ::testing::AssertionFailure() << "what() and ErrMsg() differ";
    }
    if (e.ErrCode() != iCode || strMsg != e.ErrMsg()) {
      return ::testing::AssertionFailure()
             << "threw code " << e.ErrCode() << " \"" << e.ErrMsg() << "\", expected code " << iCode
             << " \"" << strMsg << "\"";
    }
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    // Exceptions not derived from std::exception pass through to the caller.
    return ::testing::AssertionFailure() << "threw another exception: " << e.what();
  }
  return ::testing::AssertionFailure() << "threw nothing";
}

namespace {

sqlite3* RawOpen(const std::string& strPath, const std::string& strKey) {
  sqlite3* pDb = nullptr;
  // Setting a key does not test it: a wrong one still yields a handle, and the failure appears at
  // the first read.
  if (sqlite3_open_v2(strPath.c_str(), &pDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      (!strKey.empty() &&
       sqlite3_key(pDb, strKey.data(), static_cast<int>(strKey.size())) != SQLITE_OK)) {
    // A failed open can still hand back a handle that must be closed; closing null does nothing.
    sqlite3_close(pDb);
    return nullptr;
  }
  return pDb;
}

}  // namespace

long long RawQueryInt(const std::string& strPath, const std::string& strKey,
                      const std::string& strSql) {
  sqlite3* pDb = RawOpen(strPath, strKey);
  if (pDb == nullptr) return -1;
  long long llValue = -1;
  sqlite3_stmt* pStmt = nullptr;
  if (sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &pStmt, nullptr) == SQLITE_OK &&
      sqlite3_step(pStmt) == SQLITE_ROW) {
    llValue = sqlite3_column_int64(pStmt, 0);
  }
  // Finalize comes first, as sqlite3_close refuses while a statement is outstanding. It accepts
  // the null left by a failed prepare.
  sqlite3_finalize(pStmt);
  sqlite3_close(pDb);
  return llValue;
}

bool RawCanWrite(const std::string& strPath, const std::string& strKey) {
  sqlite3* pDb = RawOpen(strPath, strKey);
  if (pDb == nullptr) return false;
  // When the begin fails, sqlite3_exec stops there and the commit never runs.
  const bool bOk =
      sqlite3_exec(pDb, "begin immediate; commit;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(pDb);
  return bOk;
}

std::size_t OpenFdCount() {
  std::size_t nCount = 0;
  // The iterator's own descriptor is counted too: with only 0, 1 and 2 open the result is 4.
  // Compare two counts instead of relying on one.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++nCount;
  }
  return nCount;
}

void Prepare(sqlite3* pDb, const std::string& strSql, StmtGuard& stmt) {
  // Frees the previous statement before Out() lets its pointer be overwritten.
  stmt.Reset();
  // A failed ASSERT_EQ returns from this helper only; the calling test carries on unless it checks
  // for the failure.
  ASSERT_EQ(sqlite3_prepare_v2(pDb, strSql.c_str(), -1, stmt.Out(), nullptr), SQLITE_OK)
      << strSql << ": " << sqlite3_errmsg(pDb);
}

}  // namespace ombrel_test
