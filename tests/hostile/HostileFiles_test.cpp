// Damaged and foreign database files. The promise these tests keep: a file
// that is not a sound database (for the key given) is refused with the
// engine's code (26 SQLITE_NOTADB or 11 SQLITE_CORRUPT, or an extended form of
// them) by the first statement that reads it, through either Execute
// overload, is left as it was, and the connection still closes cleanly.
// Opening a sound file with a wrong or missing key is tested in
// tests/conn/Key_test.cpp.
#include <Ombrel/Ombrel.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using ombrel_test::ReadFileBytes;
using ombrel_test::WriteFileBytes;

using ombrel_test::kRawKeyA;
const int kPageSize = 1024;  // what both kinds of file are created with
// Page 2, the root of table t (the first table created); pages count from 1.
const size_t kTableRootOffset = kPageSize;

const char kNotADbMessage[] = "file is encrypted or is not a database";
const char kCorruptMessage[] = "database disk image is malformed";

// A file with a table spread over many pages and an index on it.
void CreateDatabase(const std::string& strPath, const char* pszKey) {
  Ombrel::CSQLite3Conn conn;
  conn.Open(strPath, pszKey != nullptr, pszKey != nullptr ? pszKey : "");
  conn.Execute(std::string("pragma page_size=") + std::to_string(kPageSize) +
               "; create table t(id integer primary key, v text); create index tv on t(v);"
               "with recursive c(i) as (select 1 union all select i + 1 from c where i < 300)"
               " insert into t(v) select printf('row %04d ', i) || hex(randomblob(40)) from c;");
  ASSERT_TRUE(conn.Close());
}

std::string RandomBytes(size_t nSize, unsigned uSeed) {
  std::mt19937 gen(uSeed);
  std::string str(nSize, '\0');
  for (auto& c : str) c = static_cast<char>(gen() & 0xff);
  return str;
}

void FlipByte(std::string& strBytes, size_t nOffset) {
  ASSERT_LT(nOffset, strBytes.size());
  strBytes[nOffset] = static_cast<char>(strBytes[nOffset] ^ 0x5a);
}

struct SCase {
  const char* pszName;
  const char* pszCreateKey;  // null: a plain file
  const char* pszOpenKey;    // null: opened without a key
  std::function<void(std::string&)> fnDamage;
  int iPrimaryCode;
  const char* pszMessage;
};

std::vector<SCase> Cases() {
  return {
      {"random bytes, plain open", nullptr, nullptr,
       [](std::string& s) { s = RandomBytes(8 * kPageSize, 1); }, SQLITE_NOTADB, kNotADbMessage},
      {"random bytes, keyed open", nullptr, kRawKeyA,
       [](std::string& s) { s = RandomBytes(8 * kPageSize, 2); }, SQLITE_NOTADB, kNotADbMessage},
      {"truncated inside the header", nullptr, nullptr, [](std::string& s) { s.resize(50); },
       SQLITE_CORRUPT, kCorruptMessage},
      {"truncated to half, plain", nullptr, nullptr, [](std::string& s) { s.resize(s.size() / 2); },
       SQLITE_CORRUPT, kCorruptMessage},
      {"truncated to half, keyed", kRawKeyA, kRawKeyA,
       [](std::string& s) { s.resize(s.size() / 2); }, SQLITE_CORRUPT, kCorruptMessage},
      {"b-tree page header flipped, plain", nullptr, nullptr,
       [](std::string& s) { FlipByte(s, kTableRootOffset); }, SQLITE_CORRUPT, kCorruptMessage},
      {"byte flipped inside a data page, keyed", kRawKeyA, kRawKeyA,
       [](std::string& s) { FlipByte(s, kTableRootOffset + kPageSize / 2); }, SQLITE_CORRUPT,
       kCorruptMessage},
      {"byte flipped inside page 1, keyed", kRawKeyA, kRawKeyA,
       [](std::string& s) { FlipByte(s, 200); }, SQLITE_NOTADB, kNotADbMessage},
  };
}

class HostileFileTest : public ombrel_test::TempDirTest {
 protected:
  // A fresh copy of the undamaged file for the case, damaged as it says.
  std::string Prepare(const SCase& c) {
    const std::string strPath = Path("case" + std::to_string(m_nCases++) + ".db");
    std::string strBytes = Undamaged(c.pszCreateKey);
    c.fnDamage(strBytes);
    WriteFileBytes(strPath, strBytes);
    return strPath;
  }

  static void Open(Ombrel::CSQLite3Conn& conn, const std::string& strPath, const SCase& c) {
    conn.Open(strPath, c.pszOpenKey != nullptr, c.pszOpenKey != nullptr ? c.pszOpenKey : "");
  }

 private:
  // The bytes of a plain or a keyed file, created once per process (keyed
  // writes are slow under valgrind).
  std::string Undamaged(const char* pszKey) {
    static std::string s_strPlain;
    static std::string s_strKeyed;
    std::string& strBytes = pszKey != nullptr ? s_strKeyed : s_strPlain;
    if (strBytes.empty()) {
      const std::string strPath = Path(pszKey != nullptr ? "source-keyed.db" : "source-plain.db");
      CreateDatabase(strPath, pszKey);
      strBytes = ReadFileBytes(strPath);
    }
    return strBytes;
  }

  int m_nCases = 0;
};

// Reads every row of the table itself (page 2 is its root), not the index.
const char kQuery[] = "select count(*), sum(length(v)) from t not indexed";

TEST_F(HostileFileTest, FirstStatementThrowsTheEnginesCode) {
  for (const SCase& c : Cases()) {
    SCOPED_TRACE(c.pszName);
    const std::string strPath = Prepare(c);
    Ombrel::CSQLite3Conn conn;
    const std::string strBefore = ReadFileBytes(strPath);
    ASSERT_NO_THROW(Open(conn, strPath, c));  // opening reads nothing
    try {
      conn.Execute(kQuery);
      ADD_FAILURE() << "no error";
    } catch (const Ombrel::CSQlite3Error& e) {
      EXPECT_EQ(e.ErrCode() & 0xff, c.iPrimaryCode) << e.ErrCode();
      EXPECT_STREQ(e.ErrMsg(), c.pszMessage);
    }
    // An extended code of the primary one.
    EXPECT_EQ(ombrel_test::LastCode(conn) & 0xff, c.iPrimaryCode);
    EXPECT_TRUE(conn.Close());
    EXPECT_EQ(ReadFileBytes(strPath), strBefore);
  }
}

// The query overload throws when the compile reads the damage (the schema);
// damage only the rows reach ends the rows at once, and the connection then
// reports the code.
TEST_F(HostileFileTest, QueryOverloadThrowsOrEndsWithTheEnginesCode) {
  for (const SCase& c : Cases()) {
    SCOPED_TRACE(c.pszName);
    const std::string strPath = Prepare(c);
    Ombrel::CSQLite3Conn conn;
    ASSERT_NO_THROW(Open(conn, strPath, c));
    {
      Ombrel::CSQLite3Recordset rs;
      try {
        ASSERT_TRUE(conn.Execute(kQuery, rs));
        EXPECT_TRUE(rs.IsEOF());
        int iCode = 0;
        std::string strMsg;
        ASSERT_TRUE(conn.GetLastErrorCode(iCode, strMsg));
        EXPECT_EQ(iCode & 0xff, c.iPrimaryCode) << iCode;
        EXPECT_EQ(strMsg, c.pszMessage);
      } catch (const Ombrel::CSQlite3Error& e) {
        EXPECT_FALSE(rs.IsAttach());
        EXPECT_EQ(e.ErrCode() & 0xff, c.iPrimaryCode) << e.ErrCode();
        EXPECT_STREQ(e.ErrMsg(), c.pszMessage);
      }
    }
    EXPECT_TRUE(conn.Close());
  }
}

// A keyed file with the right key still reads after all this: the checks
// above do not pass merely because every keyed read fails.
TEST_F(HostileFileTest, UndamagedFilesRead) {
  for (const char* pszKey : {static_cast<const char*>(nullptr), kRawKeyA}) {
    SCOPED_TRACE(pszKey != nullptr ? "keyed" : "plain");
    const std::string strPath = Path(pszKey != nullptr ? "keyed.db" : "plain.db");
    CreateDatabase(strPath, pszKey);
    Ombrel::CSQLite3Conn conn;
    conn.Open(strPath, pszKey != nullptr, pszKey != nullptr ? pszKey : "");
    Ombrel::CSQLite3Recordset rs;
    ASSERT_TRUE(conn.Execute(kQuery, rs));
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetInt(0), 300);
    rs.Detach();
    EXPECT_TRUE(conn.Close());
  }
}

// Engine defect, kept here to show it: SQLCipher 3.4.1 crashes (a read out of
// bounds inside the engine) when a keyed connection rolls back a hot journal
// whose page size (512) is below its cipher page size (1024). The library
// cannot tell; the crash happens in the first statement. Disabled so that the
// suite stays green; run with --gtest_also_run_disabled_tests. The keyed open
// runs in a child process, so the test fails instead of crashing the runner.
TEST_F(HostileFileTest, DISABLED_KeyedOpenWithSmallPageHotJournal) {
  const std::string strPath = Path("hot.db");
  {
    Ombrel::CSQLite3Conn conn;
    conn.Open(strPath, false, "");
    ASSERT_TRUE(
        conn.Execute("pragma page_size=512; create table h(x); insert into h values('kept')"));
    ASSERT_TRUE(conn.Close());
  }
  // A child leaves a hot journal behind: it dies inside a transaction whose
  // pages have already gone to the file.
  const pid_t pidWriter = fork();
  ASSERT_GE(pidWriter, 0);
  if (pidWriter == 0) {
    Ombrel::CSQLite3Conn conn;
    conn.Open(strPath, false, "");
    conn.Execute("pragma cache_size=1");
    conn.Begin();
    conn.Execute(
        "insert into h select randomblob(600) from (select 1 union all select 2);"
        "update h set x = 'changed'");
    _exit(0);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(pidWriter, &iStatus, 0), pidWriter);
  ASSERT_GT(ombrel_test::ReadFileBytes(strPath + "-journal").size(), 512u);

  const pid_t pidReader = fork();
  ASSERT_GE(pidReader, 0);
  if (pidReader == 0) {
    try {
      Ombrel::CSQLite3Conn conn;
      conn.Open(strPath, true, kRawKeyA);
      conn.Execute("select count(*) from h");
    } catch (const Ombrel::CSQlite3Error&) {
      _exit(0);  // refused: what it should do
    }
    _exit(0);
  }
  ASSERT_EQ(waitpid(pidReader, &iStatus, 0), pidReader);
  EXPECT_TRUE(WIFEXITED(iStatus)) << "the keyed reader died of signal " << WTERMSIG(iStatus);
}

}  // namespace
