// Shared helpers of the Ombrel tests: a fresh temporary directory per test,
// a capture of the debug lines, a scoped TZ, checks for thrown database errors
// and for a connection's last error, and independent readers that use the
// engine's C interface directly instead of the classes under test.
#ifndef OMBREL_TESTS_TESTSUPPORT_H
#define OMBREL_TESTS_TESTSUPPORT_H

#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "TestKeys.h"

namespace ombrel_test {

// Each test gets its own directory under $TMPDIR, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The full path of `strName` inside the test's directory.
  std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }
  const std::string& Dir() const { return m_strDir; }

 private:
  std::string m_strDir;
};

// A temporary directory per test, and the process-wide default key reset to
// empty text before and after each test.
class ConnTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Reads a whole file's bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& strPath);
// Writes `strBytes` to `strPath`, replacing it.
void WriteFileBytes(const std::string& strPath, const std::string& strBytes);

// Collects the lines written through NIMB_OutputDebug while it lives, and
// restores standard error afterwards.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  const std::vector<std::string>& Lines() const { return m_vecLines; }
  void Clear() { m_vecLines.clear(); }

 private:
  static void Sink(const char* pszLine, void* pContext);
  std::vector<std::string> m_vecLines;
};

// Sets TZ (or unsets it for a null value) and calls tzset; restores the
// earlier value on destruction.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* pszZone);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  bool m_bHadOld = false;
  std::string m_strOld;
};

// The debug line an error built from `iCode` and `strMsg` writes.
std::string DebugLine(int iCode, const std::string& strMsg);

// An SQL text and the error the engine gives for it: the row of the error
// tables.
struct SSqlError {
  const char* pszSql;
  int iCode;
  const char* pszMsg;
};

// Success when `fn` throws Ombrel::CSQlite3Error with exactly `iCode` and
// `strMsg` (what() returning the same pointer as ErrMsg()); failure, with what
// happened instead, otherwise.
::testing::AssertionResult ThrowsDbError(const std::function<void()>& fn, int iCode,
                                         const std::string& strMsg);

// Success when `fn` throws exactly std::out_of_range with the index rule's
// message, and writes no debug line.
::testing::AssertionResult ThrowsBadIndex(const std::function<void()>& fn);

// Success when `fn` throws exactly std::invalid_argument with the name rule's
// message, and writes no debug line.
::testing::AssertionResult ThrowsBadName(const std::function<void()>& fn);

// Success when `conn` is open and GetLastErrorCode gives exactly `iCode` and
// `strMsg`.
::testing::AssertionResult LastErrorIs(const Ombrel::CSQLite3Conn& conn, int iCode,
                                       const std::string& strMsg);

// The code GetLastErrorCode gives for `conn`; -1 when it is closed.
int LastCode(const Ombrel::CSQLite3Conn& conn);

// Success when GetLastErrorCode on `conn` returns false and leaves both of
// its arguments as they were (a closed connection).
::testing::AssertionResult LastErrorRefused(const Ombrel::CSQLite3Conn& conn);

// Opens `strPath` (never creating it) through the C interface, applies
// `strKey` when it is not empty, and returns the integer in the first column
// of the first row of `strSql`; -1 when anything fails.
long long RawQueryInt(const std::string& strPath, const std::string& strKey,
                      const std::string& strSql);

// True when a connection of its own can take the write lock on `strPath` at
// once (begin immediate) and commit.
bool RawCanWrite(const std::string& strPath, const std::string& strKey);

// The number of file descriptors this process has open; -1 when it cannot be
// read. Allocates nothing through operator new, so that the out-of-memory
// harness may call it while armed.
int OpenFdCount();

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

// True for a class that owns a handle alone: not copyable, moves that cannot
// throw, a default constructor and a destructor that cannot throw.
template <typename T>
inline constexpr bool kIsSoleOwner =
    !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
    std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T> &&
    std::is_nothrow_destructible_v<T> && std::is_nothrow_default_constructible_v<T>;

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_TESTSUPPORT_H
