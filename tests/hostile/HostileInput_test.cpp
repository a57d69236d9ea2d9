// Hostile input: very long SQL texts, names and values, texts past the
// engine's limits, embedded NUL bytes and invalid UTF-8. Each must give a
// clear result or a CSQlite3Error with the engine's code and message.
#include <Ombrel/Ombrel.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

class HostileInputTest : public ombrel_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_conn.Open(Path("input.db"), false, "");
  }
  void TearDown() override {
    EXPECT_TRUE(m_conn.Close());
    TempDirTest::TearDown();
  }

  // Runs `strSql` through Execute(text) and expects an error with `iCode`
  // and `strMessage`.
  void ExpectExecuteError(const std::string& strSql, int iCode, const std::string& strMessage) {
    EXPECT_TRUE(ombrel_test::ThrowsDbError([&] { m_conn.Execute(strSql); }, iCode, strMessage));
  }

  // The same through the query overload: the compile must fail, leaving the
  // recordset detached.
  void ExpectCompileError(const std::string& strSql, int iCode, const std::string& strMessage) {
    Ombrel::CSQLite3Recordset rs;
    EXPECT_TRUE(ombrel_test::ThrowsDbError([&] { m_conn.Execute(strSql, rs); }, iCode, strMessage));
    EXPECT_FALSE(rs.IsAttach());
  }

  Ombrel::CSQLite3Conn m_conn;
};

TEST_F(HostileInputTest, TensOfMiBOfSqlAndValueRoundTrip) {
  std::string strValue(20 * kMiB, 'v');
  strValue.front() = '<';
  strValue.back() = '>';
  ASSERT_TRUE(m_conn.Execute("create table t(v text); insert into t values('" + strValue + "')"));

  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select v, length(v) as n from t", rs));
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.GetInt64("n"), static_cast<std::int64_t>(strValue.size()));
  EXPECT_EQ(rs.GetFieldBytes("v"), static_cast<int>(strValue.size()));
  EXPECT_TRUE(rs.GetString("v") == strValue);  // not EXPECT_EQ: no 20 MiB in a message

  // The same text as a literal of a query: compiled whole, read back whole.
  ASSERT_TRUE(m_conn.Execute("select '" + strValue + "' as w", rs));
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_TRUE(rs.GetString("w") == strValue);
}

TEST_F(HostileInputTest, MiBLongNamesResolve) {
  const std::string strColumn = "c" + std::string(8 * kMiB, 'n');
  const std::string strTable = "t" + std::string(4 * kMiB, 'm');
  ASSERT_TRUE(m_conn.Execute("create table \"" + strTable + "\"(\"" + strColumn +
                             "\" integer);"
                             "insert into \"" +
                             strTable + "\" values(42)"));
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select * from \"" + strTable + "\"", rs));
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.GetFieldIndex(strColumn), 0);
  EXPECT_TRUE(rs.GetFieldName(0) == strColumn);
  EXPECT_EQ(rs.GetInt(strColumn), 42);
  // One byte short or long is another name.
  EXPECT_EQ(rs.GetFieldIndex(strColumn.substr(1)), -1);
  EXPECT_THROW(rs.GetInt(strColumn + "n"), std::invalid_argument);
}

// Texts past the engine's limits (some lowered through the handle so that the
// test stays small) fail with the engine's code and message.
TEST_F(HostileInputTest, TextsPastTheLimitsFailClearly) {
  sqlite3_limit(m_conn.GetConnectPtr(), SQLITE_LIMIT_LENGTH, static_cast<int>(kMiB));
  sqlite3_limit(m_conn.GetConnectPtr(), SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMiB));
  std::string strDeepSum = "select 1";
  for (int i = 0; i < 2000; ++i) strDeepSum += "+1";
  const std::string strNested = "select " + std::string(5000, '(') + "1" + std::string(5000, ')');
  struct SCase {
    const char* pszName;
    std::string strSql;
    int iCode;
    const char* pszMessage;       // from Execute(text)
    const char* pszQueryMessage;  // from the query overload
    bool bAtCompile;              // the query overload fails at its compile
  };
  const std::vector<SCase> vecCases = {
      {"value longer than the length limit", "select zeroblob(2000000)", SQLITE_TOOBIG,
       "string or blob too big", "string or blob too big", false},
      // The query overload passes the text's length, which the engine checks
      // first; Execute(text) passes none, and the literal is too long.
      {"text longer than the SQL length limit", "select '" + std::string(2 * kMiB, 'x') + "'",
       SQLITE_TOOBIG, "string or blob too big", "statement too long", true},
      {"expression too deep", strDeepSum, SQLITE_ERROR,
       "Expression tree is too large (maximum depth 1000)",
       "Expression tree is too large (maximum depth 1000)", true},
      {"parentheses too deep", strNested, SQLITE_ERROR, "parser stack overflow",
       "parser stack overflow", true},
  };
  for (const auto& c : vecCases) {
    SCOPED_TRACE(c.pszName);
    ExpectExecuteError(c.strSql, c.iCode, c.pszMessage);
    if (c.bAtCompile) {
      ExpectCompileError(c.strSql, c.iCode, c.pszQueryMessage);
    } else {
      // Compiles; the first step fails, which ends the rows.
      Ombrel::CSQLite3Recordset rs;
      ASSERT_TRUE(m_conn.Execute(c.strSql, rs));
      EXPECT_TRUE(rs.IsEOF());
      EXPECT_TRUE(ombrel_test::LastErrorIs(m_conn, c.iCode, c.pszQueryMessage));
    }
  }
}

// An SQL text holding a NUL byte is refused whole: the engine would stop at
// the byte and run only the part before it. Nothing runs, the recordset keeps
// what it had, and the message says why.
TEST_F(HostileInputTest, NulInSqlIsRefusedAndNothingRuns) {
  const std::string strMessage =
      "the SQL text holds a NUL byte at offset 18 of 36; nothing was run";
  const std::string strTwoCreates("create table a(x);\0create table b(x)", 36);
  ExpectExecuteError(strTwoCreates, SQLITE_MISUSE, strMessage);
  ExpectCompileError(strTwoCreates, SQLITE_MISUSE, strMessage);
  ExpectExecuteError(std::string("\0", 1), SQLITE_MISUSE,
                     "the SQL text holds a NUL byte at offset 0 of 1; nothing was run");

  ASSERT_TRUE(m_conn.Execute("create table kept(x); insert into kept values(1)"));
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select count(*) as tables from sqlite_master", rs));
  EXPECT_THROW(m_conn.Execute(std::string("select 'ab\0cd'", 15), rs), Ombrel::CSQlite3Error);
  EXPECT_EQ(rs.GetFieldName(0), "tables") << "the refused query replaced the recordset's";
  EXPECT_EQ(rs.GetInt(0), 1) << "a statement before or after the NUL byte ran";

  Ombrel::CSQLite3Statement stmt;
  try {
    stmt.Prepare(m_conn, std::string("select 1;\0select 2", 18));
    ADD_FAILURE() << "Prepare compiled a text with a NUL byte";
  } catch (const Ombrel::CSQlite3Error& e) {
    EXPECT_EQ(e.ErrCode(), SQLITE_MISUSE);
    EXPECT_STREQ(e.ErrMsg(), "the SQL text holds a NUL byte at offset 9 of 18; nothing was run");
  }
  EXPECT_FALSE(stmt.IsPrepared());
}

// Values holding NUL bytes: GetString stops at the first one, the length and
// the blob see every byte.
TEST_F(HostileInputTest, NulInValues) {
  ASSERT_TRUE(m_conn.Execute("create table t(v)"));
  const std::string strBytes("ab\0cd\0", 6);
  sqlite3_stmt* pInsert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(m_conn.GetConnectPtr(), "insert into t values(?1), (?2)", -1,
                               &pInsert, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(pInsert, 1, strBytes.data(), static_cast<int>(strBytes.size()), SQLITE_STATIC);
  sqlite3_bind_blob(pInsert, 2, strBytes.data(), static_cast<int>(strBytes.size()), SQLITE_STATIC);
  EXPECT_TRUE(m_conn.Execute(pInsert));
  sqlite3_finalize(pInsert);

  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select v from t order by rowid", rs));
  for (const int iType : {SQLITE_TEXT, SQLITE_BLOB}) {
    SCOPED_TRACE(iType);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetFieldType(0), iType);
    const void* pBlob = rs.GetBlob(0);
    ASSERT_EQ(rs.GetFieldBytes(0), 6);
    EXPECT_EQ(std::memcmp(pBlob, strBytes.data(), 6), 0);
    EXPECT_EQ(rs.GetString(0), "ab");
    rs.Next();
  }
  EXPECT_TRUE(rs.IsEOF());
}

// Names are compared as C strings: a name with a NUL inside counts up to the
// NUL, so it finds the column named by its first part, and a name that starts
// with NUL finds a column with an empty name.
TEST_F(HostileInputTest, NulInNamesComparesAsCString) {
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select 1 as x, 2 as \"\", 3 as xy", rs));
  struct SCase {
    std::string strName;
    int iIndex;
  };
  const std::vector<SCase> vecCases = {
      {std::string("x\0y", 3), 0},  {std::string("xy\0", 3), 2},
      {std::string("\0x", 2), 1},   {std::string("", 0), -1},  // empty text never matches
      {std::string("y\0x", 3), -1},
  };
  for (const auto& c : vecCases) {
    SCOPED_TRACE(testing::PrintToString(c.strName));
    EXPECT_EQ(rs.GetFieldIndex(c.strName), c.iIndex);
    if (c.iIndex >= 0) {
      EXPECT_EQ(rs.GetInt(c.strName), c.iIndex + 1);
    } else {
      EXPECT_THROW(rs.GetInt(c.strName), std::invalid_argument);
    }
  }
}

// A path is a C string for the engine: the part before a NUL names the file.
TEST_F(HostileInputTest, NulInPathOpensThePartBeforeIt) {
  Ombrel::CSQLite3Conn conn;
  conn.Open(Path("before.db") + std::string("\0after.db", 9), false, "");
  ASSERT_TRUE(conn.Execute("create table t(x)"));
  EXPECT_TRUE(conn.Close());
  EXPECT_TRUE(std::filesystem::exists(Path("before.db")));
  EXPECT_FALSE(std::filesystem::exists(Path("before.db") + "after.db"));
}

// Invalid UTF-8 passes through unchanged: values, names, table names, paths.
TEST_F(HostileInputTest, InvalidUtf8PassesThrough) {
  const std::string strBad = "\xff\xfe\xc0\x80\xed\xa0\x80\x80z";
  ASSERT_TRUE(m_conn.Execute("create table \"t" + strBad + "\"(\"c" + strBad +
                             "\" text); insert into \"t" + strBad + "\" values('" + strBad + "')"));
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select \"c" + strBad + "\", \"c" + strBad + "\" as \"" + strBad +
                                 "\" from \"t" + strBad + "\"",
                             rs));
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.GetString("c" + strBad), strBad);
  EXPECT_EQ(rs.GetFieldIndex(strBad), 1);
  EXPECT_EQ(rs.GetString(strBad), strBad);
  EXPECT_EQ(rs.GetFieldBytes(0), static_cast<int>(strBad.size()));
  rs.Detach();

  const std::string strPath = Path("file" + strBad + ".db");
  Ombrel::CSQLite3Conn conn;
  conn.Open(strPath, false, "");
  ASSERT_TRUE(conn.Execute("create table t(x)"));
  EXPECT_TRUE(conn.Close());
  EXPECT_TRUE(std::filesystem::exists(strPath));
}

}  // namespace
