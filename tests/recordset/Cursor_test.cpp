// The cursor: queries into a recordset, walking and restarting, Attach and
// Detach, texts that hold no statement or fail to compile, the refused Close,
// schema changes by another connection, and step failures taken as the end.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordsetTestSupport.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;
using ombrel_test::DebugCapture;
using ombrel_test::Integer;
using ombrel_test::kRawKeyA;
using ombrel_test::LastErrorIs;
using ombrel_test::LiveStatements;
using ombrel_test::SSqlError;
using ombrel_test::ThrowsBadIndex;
using ombrel_test::ThrowsDbError;

class CursorTest : public ombrel_test::RecordsetTest {
 protected:
  void SetUp() override {
    RecordsetTest::SetUp();
    Exec("create table t(id integer primary key, name text, qty integer)");
  }

  // Fills t with ids 1..iRows, names "n<id>" and qty id*10.
  void FillT(int iRows) {
    Exec("begin");
    for (int i = 1; i <= iRows; ++i) {
      Exec("insert into t values(" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
           std::to_string(i * 10) + ")");
    }
    Exec("commit");
  }

  // The ids from the current row to the end, walked with Next.
  static std::vector<int> RestIds(CSQLite3Recordset& rs) {
    std::vector<int> vecIds;
    while (!rs.IsEOF()) {
      vecIds.push_back(rs.GetInt(0));
      if (!rs.Next()) break;
    }
    return vecIds;
  }

  sqlite3_stmt* PrepareRaw(const std::string& strSql) {
    sqlite3_stmt* pStmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(m_conn.GetConnectPtr(), strSql.c_str(), -1, &pStmt, nullptr),
              SQLITE_OK)
        << strSql;
    return pStmt;
  }
};

TEST_F(CursorTest, EmptyResultStandsAtTheEndWithItsColumns) {
  CSQLite3Recordset rs;
  Query("select id, name, qty from t", rs);
  EXPECT_TRUE(rs.IsAttach());
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_EQ(rs.GetFieldCount(), 3);
  std::vector<std::string> vecNames;
  ASSERT_TRUE(rs.GetFieldNames(vecNames));
  EXPECT_EQ(vecNames, (std::vector<std::string>{"id", "name", "qty"}));
  EXPECT_FALSE(rs.Next());
  EXPECT_FALSE(rs.First());
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_TRUE(rs.IsAttach());
}

TEST_F(CursorTest, RowsWalkedWithNextToTheEndThenRestartedWithFirst) {
  FillT(3);
  CSQLite3Recordset rs;
  Query("select id, name, qty from t order by id", rs);
  // The first row is current without First or Next.
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.GetInt("id"), 1);
  EXPECT_EQ(rs.GetString("name"), "n1");
  EXPECT_TRUE(rs.Next());
  EXPECT_EQ(rs.GetInt(0), 2);
  EXPECT_FALSE(rs.IsEOF());
  EXPECT_TRUE(rs.Next());
  EXPECT_EQ(rs.GetInt(0), 3);
  EXPECT_EQ(rs.GetInt("qty"), 30);
  EXPECT_FALSE(rs.Next());
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_FALSE(rs.Next());  // past the end stays at the end
  EXPECT_TRUE(rs.IsEOF());

  EXPECT_TRUE(rs.First());
  EXPECT_FALSE(rs.IsEOF());
  EXPECT_EQ(RestIds(rs), (std::vector<int>{1, 2, 3}));

  // First in the middle restarts as well, and sees rows written meanwhile.
  ASSERT_TRUE(rs.First());
  ASSERT_TRUE(rs.Next());
  EXPECT_EQ(rs.GetInt(0), 2);
  ASSERT_TRUE(rs.Next());
  ASSERT_FALSE(rs.Next());  // at the end: the read lock is released
  Exec("insert into t values(4, 'n4', 40)");
  ASSERT_TRUE(rs.First());
  EXPECT_EQ(RestIds(rs), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(CursorTest, NextAtTheEndNeitherRestartsNorRunsTheStatementAgain) {
  FillT(2);
  CSQLite3Recordset rs;
  Query("select id from t order by id", rs);
  ASSERT_EQ(RestIds(rs), (std::vector<int>{1, 2}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rs.Next());
    EXPECT_TRUE(rs.IsEOF());
  }
  // A statement that writes runs once, when it is attached.
  CSQLite3Recordset rsInsert;
  Query("insert into t(name, qty) values('added', 0)", rsInsert);
  EXPECT_TRUE(rsInsert.IsEOF());
  EXPECT_FALSE(rsInsert.Next());
  EXPECT_FALSE(rsInsert.Next());
  rsInsert.Detach();
  ASSERT_TRUE(rs.First());
  EXPECT_EQ(RestIds(rs), (std::vector<int>{1, 2, 3}));
}

TEST_F(CursorTest, DetachForgetsTheStatement) {
  FillT(2);
  CSQLite3Recordset rs;
  Query("select id, name from t", rs);
  ASSERT_EQ(LiveStatements(m_conn.GetConnectPtr()), 1);
  rs.Detach();
  EXPECT_EQ(LiveStatements(m_conn.GetConnectPtr()), 0);
  EXPECT_FALSE(rs.IsAttach());
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_EQ(rs.GetFieldCount(), 0);
  EXPECT_EQ(rs.GetFieldIndex("id"), -1);
  EXPECT_FALSE(rs.First());
  EXPECT_FALSE(rs.Next());
  std::vector<std::string> vecNames{"keep"};
  EXPECT_FALSE(rs.GetFieldNames(vecNames));
  EXPECT_EQ(vecNames, std::vector<std::string>{"keep"});
  EXPECT_TRUE(ThrowsBadIndex([&] { rs.GetFieldName(0); }));
  EXPECT_TRUE(ThrowsBadIndex([&] { rs.GetFieldType(0); }));
  rs.Detach();  // a second Detach does nothing
  EXPECT_FALSE(rs.IsAttach());

  // A detached recordset takes a new query.
  Query("select name from t order by id desc", rs);
  EXPECT_TRUE(rs.IsAttach());
  EXPECT_EQ(rs.GetFieldCount(), 1);
  EXPECT_EQ(rs.GetString(0), "n2");
}

TEST_F(CursorTest, AttachWithANullArgumentKeepsStatementAndPosition) {
  FillT(3);
  CSQLite3Recordset rs;
  Query("select id from t order by id", rs);
  ASSERT_TRUE(rs.Next());
  ASSERT_EQ(rs.GetInt(0), 2);

  sqlite3_stmt* pOther = PrepareRaw("select 99");
  EXPECT_FALSE(rs.Attach(nullptr, pOther));
  EXPECT_FALSE(rs.Attach(m_conn.GetConnectPtr(), nullptr));
  EXPECT_FALSE(rs.Attach(nullptr, nullptr));
  sqlite3_finalize(pOther);  // refused, so still ours

  EXPECT_TRUE(rs.IsAttach());
  EXPECT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.GetFieldCount(), 1);
  EXPECT_EQ(RestIds(rs), (std::vector<int>{2, 3}));

  // A detached recordset stays detached.
  CSQLite3Recordset rsDetached;
  EXPECT_FALSE(rsDetached.Attach(nullptr, nullptr));
  EXPECT_FALSE(rsDetached.IsAttach());
  EXPECT_TRUE(rsDetached.IsEOF());
}

TEST_F(CursorTest, AttachTakesOverACallersStatementAndFinalizesTheOldOne) {
  FillT(3);
  sqlite3* pDb = m_conn.GetConnectPtr();
  sqlite3_stmt* pStmt = PrepareRaw("select id, name from t where id >= ?1 order by id");
  ASSERT_EQ(sqlite3_bind_int(pStmt, 1, 2), SQLITE_OK);
  CSQLite3Recordset rs;
  ASSERT_TRUE(rs.Attach(pDb, pStmt));
  EXPECT_TRUE(rs.IsAttach());
  EXPECT_EQ(rs.GetFieldCount(), 2);
  EXPECT_EQ(rs.GetString("name"), "n2");
  EXPECT_EQ(RestIds(rs), (std::vector<int>{2, 3}));
  EXPECT_TRUE(rs.First());  // the binding survives the restart
  EXPECT_EQ(rs.GetInt(0), 2);

  // Attaching a statement with no rows finalizes the first one.
  ASSERT_TRUE(rs.Attach(pDb, PrepareRaw("select id from t where id > 100")));
  EXPECT_EQ(LiveStatements(pDb), 1);
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_EQ(rs.GetFieldCount(), 1);
}

TEST_F(CursorTest, OnlyTheFirstStatementOfATextIsCompiled) {
  FillT(1);
  CSQLite3Recordset rs;
  Query("select 'first'; delete from t; select 'third'", rs);
  EXPECT_EQ(rs.GetString(0), "first");
  EXPECT_FALSE(rs.Next());
  // What follows the first statement is not even compiled.
  Query("-- a comment first\nselect 'second'; this is no SQL at all", rs);
  EXPECT_EQ(rs.GetString(0), "second");
  rs.Detach();
  CSQLite3Recordset rsCount;
  Query("select count(*) from t", rsCount);
  EXPECT_EQ(rsCount.GetInt(0), 1);  // the delete never ran
}

TEST_F(CursorTest, ATextWithNoStatementKeepsTheRecordset) {
  FillT(3);
  CSQLite3Recordset rs;
  Query("select id from t order by id", rs);
  ASSERT_TRUE(rs.Next());
  DebugCapture capture;
  for (const std::string& strSql :
       {std::string(), std::string("   \t\n "), std::string("-- only a comment"),
        std::string("/* a block comment */"), std::string(" ; ")}) {
    SCOPED_TRACE("\"" + strSql + "\"");
    EXPECT_TRUE(m_conn.Execute(strSql, rs));
    EXPECT_TRUE(rs.IsAttach());
    EXPECT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetFieldCount(), 1);
    EXPECT_EQ(rs.GetInt(0), 2);
  }
  EXPECT_EQ(LiveStatements(m_conn.GetConnectPtr()), 1);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(RestIds(rs), (std::vector<int>{2, 3}));

  CSQLite3Recordset rsDetached;
  EXPECT_TRUE(m_conn.Execute("  ", rsDetached));
  EXPECT_FALSE(rsDetached.IsAttach());
}

TEST_F(CursorTest, ACompileErrorThrowsAndLeavesTheRecordsetAsItWas) {
  FillT(3);
  CSQLite3Recordset rs;
  Query("select id from t order by id", rs);
  ASSERT_TRUE(rs.Next());
  const SSqlError cases[] = {
      {"select * from missing", SQLITE_ERROR, "no such table: missing"},
      {"selec id from t", SQLITE_ERROR, "near \"selec\": syntax error"},
      {"select nosuch from t", SQLITE_ERROR, "no such column: nosuch"},
  };
  for (const SSqlError& c : cases) {
    SCOPED_TRACE(c.pszSql);
    DebugCapture capture;
    EXPECT_TRUE(ThrowsDbError([&] { m_conn.Execute(c.pszSql, rs); }, c.iCode, c.pszMsg));
    EXPECT_EQ(capture.Lines().size(), 1u);
    EXPECT_TRUE(rs.IsAttach());
    EXPECT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetFieldCount(), 1);
    EXPECT_EQ(rs.GetInt(0), 2);
    EXPECT_TRUE(LastErrorIs(m_conn, c.iCode, c.pszMsg));
  }
  EXPECT_EQ(LiveStatements(m_conn.GetConnectPtr()), 1);
  EXPECT_EQ(RestIds(rs), (std::vector<int>{2, 3}));
}

TEST_F(CursorTest, AClosedConnectionLeavesTheRecordsetUntouched) {
  FillT(2);
  CSQLite3Recordset rs;
  Query("select id from t order by id", rs);
  CSQLite3Conn closed;
  EXPECT_FALSE(closed.Execute("select 1", rs));
  EXPECT_TRUE(rs.IsAttach());
  EXPECT_EQ(rs.GetInt(0), 1);
}

TEST_F(CursorTest, GetFieldNamesResizesTheVector) {
  CSQLite3Recordset rs;
  Query("select id, name as label, qty * 2 from t", rs);
  std::vector<std::string> vecNames{"a", "b", "c", "d", "e"};
  ASSERT_TRUE(rs.GetFieldNames(vecNames));
  EXPECT_EQ(vecNames, (std::vector<std::string>{"id", "label", "qty * 2"}));
  std::vector<std::string> vecEmpty;
  ASSERT_TRUE(rs.GetFieldNames(vecEmpty));
  EXPECT_EQ(vecEmpty, vecNames);
  for (int i = 0; i < rs.GetFieldCount(); ++i) {
    EXPECT_EQ(rs.GetFieldName(i), vecNames[static_cast<size_t>(i)]);
  }
}

TEST_F(CursorTest, CloseIsRefusedWhileARecordsetIsAttached) {
  FillT(2);
  {
    CSQLite3Recordset rs;
    Query("select id from t order by id", rs);
    EXPECT_FALSE(m_conn.Close());
    EXPECT_TRUE(m_conn.IsOpen());
    // The refused close changed nothing: the recordset still reads.
    EXPECT_EQ(RestIds(rs), (std::vector<int>{1, 2}));
    ASSERT_TRUE(rs.IsEOF());
    EXPECT_FALSE(m_conn.Close());  // at the end it is still alive
    rs.Detach();
    EXPECT_TRUE(m_conn.Close());
    EXPECT_FALSE(m_conn.IsOpen());
  }
  // Destruction releases the statement as Detach does.
  m_conn.Open(DbPath(), true, kRawKeyA);
  {
    CSQLite3Recordset rs;
    Query("select id from t", rs);
    EXPECT_FALSE(m_conn.Close());
  }
  EXPECT_TRUE(m_conn.Close());
  m_conn.Open(DbPath(), true, kRawKeyA);  // for TearDown
}

TEST_F(CursorTest, FirstStillReturnsTheRowsAfterAnotherConnectionChangesTheSchema) {
  FillT(3);
  CSQLite3Recordset rs;
  Query("select id, name from t order by id", rs);
  ASSERT_EQ(RestIds(rs), (std::vector<int>{1, 2, 3}));  // at the end: no lock held

  CSQLite3Conn other;
  other.Open(DbPath(), true, kRawKeyA);
  for (const char* pszChange :
       {"create index t_name on t(name)", "alter table t add column extra text default 'e'",
        "create table other(a)", "drop index t_name"}) {
    SCOPED_TRACE(pszChange);
    ASSERT_TRUE(other.Execute(pszChange));
    ASSERT_TRUE(rs.First());
    EXPECT_EQ(rs.GetString("name"), "n1");
    EXPECT_EQ(RestIds(rs), (std::vector<int>{1, 2, 3}));
    // The walk ended normally; the engine's message text then still tells of
    // the recompile, so only the code is checked.
    EXPECT_EQ(ombrel_test::LastCode(m_conn), SQLITE_DONE);
  }
  EXPECT_TRUE(other.Close());
}

TEST_F(CursorTest, AStatementRecompiledNarrowerReadsSafely) {
  FillT(2);
  CSQLite3Recordset rs;
  Query("select * from t order by id", rs);
  ASSERT_EQ(rs.GetFieldCount(), 3);
  ASSERT_EQ(RestIds(rs), (std::vector<int>{1, 2}));

  // Another connection replaces t by a table of two columns: the statement
  // is compiled again at First and has fewer columns than when attached.
  CSQLite3Conn other;
  other.Open(DbPath(), true, kRawKeyA);
  ASSERT_TRUE(
      other.Execute("drop table t; create table t(id integer primary key, name text);"
                    "insert into t values(7, 'seven');"));
  ASSERT_TRUE(rs.First());
  EXPECT_EQ(rs.GetInt("id"), 7);
  EXPECT_EQ(rs.GetString(1), "seven");
  for (int i = 0; i < rs.GetFieldCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NO_THROW({
      rs.GetFieldName(i);
      rs.GetFieldType(i);
      rs.GetString(i);
      rs.GetInt64(i);
      rs.GetBlob(i);
      rs.GetFieldBytes(i);
      rs.GetDateTime(i);
      rs.GetStrDate(i);
    });
  }
  EXPECT_FALSE(rs.Next());
  EXPECT_TRUE(other.Close());
}

TEST_F(CursorTest, AStepFailureEndsTheRowsAndIsReportedByTheConnection) {
  FillT(2);
  CSQLite3Recordset rs;
  Query("select id from t order by id", rs);
  ASSERT_EQ(RestIds(rs), (std::vector<int>{1, 2}));

  CSQLite3Conn other;
  other.Open(DbPath(), true, kRawKeyA);
  ASSERT_TRUE(other.Execute("begin exclusive"));
  DebugCapture capture;
  EXPECT_FALSE(rs.First());  // no exception: a busy database ends the rows
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_TRUE(rs.IsAttach());
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_TRUE(LastErrorIs(m_conn, SQLITE_BUSY, "database is locked"));
  ASSERT_TRUE(other.Rollback());

  EXPECT_TRUE(rs.First());
  EXPECT_EQ(RestIds(rs), (std::vector<int>{1, 2}));

  // An error inside a row's computation ends the rows the same way.
  CSQLite3Recordset rsOverflow;
  Query("select id, abs(-9223372036854775807 - id) from t order by id", rsOverflow);
  EXPECT_TRUE(rsOverflow.IsEOF());
  EXPECT_TRUE(LastErrorIs(m_conn, SQLITE_ERROR, "integer overflow"));
  EXPECT_TRUE(other.Close());
}

}  // namespace
