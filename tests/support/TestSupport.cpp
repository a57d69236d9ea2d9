/*
 * Gives the tests their fixtures, scoped changes of process-wide state and checks that explain
 * their failures. The checks return an AssertionResult rather than asserting themselves, so the
 * caller's EXPECT or ASSERT decides whether the test goes on. The Raw functions open a connection
 * of their own for each call and close it before returning, so they see only what has been
 * committed to the file. The debug output, TZ and the static key belong to the whole process, so
 * the objects and fixtures that change them must not overlap across threads.
 */
#include "TestSupport.h"

#include <NIMB/NIMB.h>
#include <dirent.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <typeinfo>

namespace ombrel_test {

void TempDirTest::SetUp() {
  const char* pszBase = std::getenv("TMPDIR");
  std::string strTemplate =
      std::string(pszBase != nullptr && *pszBase ? pszBase : "/tmp") + "/ombrel-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
  // terminating NUL.
  std::vector<char> buf(strTemplate.begin(), strTemplate.end());
  buf.push_back('\0');
  ASSERT_NE(::mkdtemp(buf.data()), nullptr) << "mkdtemp failed";
  m_strDir = buf.data();
}

void TempDirTest::TearDown() {
  // Still empty when mkdtemp failed, as the assertion leaves SetUp before the assignment while
  // TearDown runs all the same.
  if (!m_strDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_strDir, ec);
  }
}

void ConnTest::SetUp() {
  // Comes first because Path works only once the directory exists. A derived fixture must likewise
  // call this SetUp before it opens a file, as TransactionTest does.
  TempDirTest::SetUp();
  Ombrel::CSQLite3Conn::SetStaticKey("");
}

void ConnTest::TearDown() {
  Ombrel::CSQLite3Conn::SetStaticKey("");
  TempDirTest::TearDown();
}

std::string ReadFileBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  // A stream that did not open is at its end at once, so a missing file and an empty one both give
  // an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& strPath, const std::string& strBytes) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}

// The sink is handed this object's address, so the object must stay where it is while it captures;
// that is why copying is deleted.
DebugCapture::DebugCapture() { NIMB_SetDebugOutput(&DebugCapture::Sink, this); }

// No earlier sink is saved, so captures should not be nested. ThrowsBadIndex and ThrowsBadName
// make one of their own.
DebugCapture::~DebugCapture() { NIMB_ResetDebugOutput(); }

void DebugCapture::Sink(const char* pszLine, void* pContext) {
  static_cast<DebugCapture*>(pContext)->m_vecLines.emplace_back(pszLine);
}

ScopedTZ::ScopedTZ(const char* pszZone) {
  const char* pszOld = std::getenv("TZ");
  if (pszOld != nullptr) {
    m_bHadOld = true;
    // Copied before TZ changes, since setenv may invalidate the pointer getenv returned. The flag
    // keeps an unset TZ apart from one set to empty text.
    m_strOld = pszOld;
  }
  if (pszZone != nullptr) {
    ::setenv("TZ", pszZone, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

ScopedTZ::~ScopedTZ() {
  if (m_bHadOld) {
    ::setenv("TZ", m_strOld.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

std::string DebugLine(int iCode, const std::string& strMsg) {
  // The spaces at both ends belong to the line: code 5 with "database is locked" gives " =======
  // sqlite error, code[5], message[database is locked] ======= ".
  return " ======= sqlite error, code[" + std::to_string(iCode) + "], message[" + strMsg +
         "] ======= ";
}

::testing::AssertionResult ThrowsDbError(const std::function<void()>& fn, int iCode,
                                         const std::string& strMsg) {
  try {
    fn();
  } catch (const Ombrel::CSQlite3Error& e) {
    // Compares the pointers, not the text: both calls must return the same buffer.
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
    return ::testing::AssertionFailure() << "threw another exception: " << e.what();
  }
  return ::testing::AssertionFailure() << "threw nothing";
}

namespace {

template <typename TException>
::testing::AssertionResult ThrowsExactly(const std::function<void()>& fn,
                                         const std::string& strMessage) {
  // Starts before fn runs and is still alive in the handlers, so a line written while the
  // exception was being built is seen as well.
  DebugCapture capture;
  try {
    fn();
  } catch (const TException& e) {
    // The handler also accepts derived types; typeid gives the type actually thrown, so only an
    // exact match passes.
    if (typeid(e) != typeid(TException)) {
      return ::testing::AssertionFailure() << "threw a type derived from the expected one";
    }
    if (strMessage != e.what()) {
      return ::testing::AssertionFailure() << "threw with message \"" << e.what() << "\"";
    }
    if (!capture.Lines().empty()) {
      return ::testing::AssertionFailure() << "wrote a debug line: " << capture.Lines().front();
    }
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure()
           << "threw another exception (" << typeid(e).name() << "): " << e.what();
  }
  return ::testing::AssertionFailure() << "threw nothing";
}

}  // namespace

::testing::AssertionResult ThrowsBadIndex(const std::function<void()>& fn) {
  return ThrowsExactly<std::out_of_range>(fn, "CSQLite3Recordset, iIndex out of range");
}

::testing::AssertionResult ThrowsBadName(const std::function<void()>& fn) {
  // The message is compared letter for letter, spelling included, so it has to change together
  // with the text that is thrown.
  return ThrowsExactly<std::invalid_argument>(fn, "Invalid filed name");
}

::testing::AssertionResult LastErrorIs(const Ombrel::CSQLite3Conn& conn, int iCode,
                                       const std::string& strMsg) {
  int iGot = 0;
  std::string strGot;
  if (!conn.GetLastErrorCode(iGot, strGot)) {
    return ::testing::AssertionFailure() << "GetLastErrorCode false: the connection is closed";
  }
  if (iGot == iCode && strGot == strMsg) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "last error " << iGot << " \"" << strGot
                                       << "\", expected " << iCode << " \"" << strMsg << "\"";
}

int LastCode(const Ombrel::CSQLite3Conn& conn) {
  int iCode = 0;
  std::string strMsg;
  return conn.GetLastErrorCode(iCode, strMsg) ? iCode : -1;
}

::testing::AssertionResult LastErrorRefused(const Ombrel::CSQLite3Conn& conn) {
  // Starting values that a stray write of 0 or empty text would change, so that it cannot go
  // unnoticed.
  int iCode = 77;
  std::string strMsg = "kept";
  if (conn.GetLastErrorCode(iCode, strMsg)) {
    return ::testing::AssertionFailure()
           << "GetLastErrorCode true: " << iCode << " \"" << strMsg << "\"";
  }
  if (iCode != 77 || strMsg != "kept") {
    return ::testing::AssertionFailure()
           << "GetLastErrorCode false but wrote " << iCode << " \"" << strMsg << "\"";
  }
  return ::testing::AssertionSuccess();
}

namespace {

sqlite3* RawOpen(const std::string& strPath, const std::string& strKey) {
  sqlite3* pDb = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error. The key has to be set before anything
  // is read, and a wrong one may show only at the first read, so a handle returned here does not
  // prove the key right.
  if (sqlite3_open_v2(strPath.c_str(), &pDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      (!strKey.empty() &&
       sqlite3_key(pDb, strKey.data(), static_cast<int>(strKey.size())) != SQLITE_OK)) {
    // sqlite3_open_v2 can hand back a handle even when it fails, and that one needs closing too;
    // closing a null handle does nothing.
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
  // Finalized before the close, since sqlite3_close refuses a connection that still has
  // statements. A null statement, left by a failed prepare, is allowed.
  sqlite3_finalize(pStmt);
  sqlite3_close(pDb);
  return llValue;
}

bool RawCanWrite(const std::string& strPath, const std::string& strKey) {
  sqlite3* pDb = RawOpen(strPath, strKey);
  if (pDb == nullptr) return false;
  const bool bOk =
      sqlite3_exec(pDb, "begin immediate; commit;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(pDb);
  return bOk;
}

int OpenFdCount() {
  DIR* pDir = ::opendir("/proc/self/fd");
  if (pDir == nullptr) return -1;
  int n = 0;
  while (const dirent* pEntry = ::readdir(pDir)) {
    if (pEntry->d_name[0] != '.') ++n;
  }
  ::closedir(pDir);
  // With descriptors 0, 1 and 2 open, the listing also shows the one opendir added: 4 - 1 = 3.
  return n - 1;  // the directory stream itself
}

void Prepare(sqlite3* pDb, const std::string& strSql, StmtGuard& stmt) {
  // Frees the earlier statement first, as writing through Out() would lose its pointer. A failed
  // assertion leaves only this function, so the caller goes on with a null statement unless it
  // checks.
  stmt.Reset();
  ASSERT_EQ(sqlite3_prepare_v2(pDb, strSql.c_str(), -1, stmt.Out(), nullptr), SQLITE_OK)
      << strSql << ": " << sqlite3_errmsg(pDb);
}

}  // namespace ombrel_test
