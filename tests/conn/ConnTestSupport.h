// Helpers shared by the connection tests: a fixture that keeps the default
// key clean, checks for thrown database errors, and independent readers that
// use the engine's C interface directly instead of the class under test.
#ifndef OMBREL_TESTS_CONN_CONNTESTSUPPORT_H
#define OMBREL_TESTS_CONN_CONNTESTSUPPORT_H

#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "TestSupport.h"

namespace ombrel_test {

// Raw 256-bit keys: they skip the passphrase derivation, so opening with them
// is fast.
extern const char kRawKeyA[];
extern const char kRawKeyB[];

// The plain database header, NUL included.
extern const char kPlainHeader[16];

// A temporary directory per test, and the process-wide default key reset to
// empty text before and after each test.
class ConnTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The debug line an error built from `iCode` and `strMsg` writes.
std::string DebugLine(int iCode, const std::string& strMsg);

// Success when `fn` throws Ombrel::CSQlite3Error with exactly `iCode` and
// `strMsg` (what() returning the same pointer as ErrMsg()); failure, with what
// happened instead, otherwise.
::testing::AssertionResult ThrowsDbError(const std::function<void()>& fn, int iCode,
                                         const std::string& strMsg);

// Opens `strPath` (never creating it) through the C interface, applies
// `strKey` when it is not empty, and returns the integer in the first column
// of the first row of `strSql`; -1 when anything fails.
long long RawQueryInt(const std::string& strPath, const std::string& strKey,
                      const std::string& strSql);

// True when a connection of its own can take the write lock on `strPath` at
// once (begin immediate) and commit.
bool RawCanWrite(const std::string& strPath, const std::string& strKey);

// The number of file descriptors this process has open.
std::size_t OpenFdCount();

// Finalizes a statement when it goes out of scope.
class StmtGuard {
 public:
  StmtGuard() = default;
  ~StmtGuard() { Reset(); }
  StmtGuard(const StmtGuard&) = delete;
  StmtGuard& operator=(const StmtGuard&) = delete;

  sqlite3_stmt** Out() { return &m_pStmt; }
  sqlite3_stmt* Get() const { return m_pStmt; }
  void Reset() {
    sqlite3_finalize(m_pStmt);
    m_pStmt = nullptr;
  }

 private:
  sqlite3_stmt* m_pStmt = nullptr;
};

// Prepares `strSql` on `pDb` into `stmt`; fails the test when it does not
// compile.
void Prepare(sqlite3* pDb, const std::string& strSql, StmtGuard& stmt);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_CONN_CONNTESTSUPPORT_H
