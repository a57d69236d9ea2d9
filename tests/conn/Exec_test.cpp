// Running SQL: texts of several statements, the caller's own prepared
// statements, the transaction commands, and the errors each reports.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQlite3Error;
using ombrel_test::DebugCapture;
using ombrel_test::DebugLine;
using ombrel_test::LastErrorIs;
using ombrel_test::Prepare;
using ombrel_test::RawQueryInt;
using ombrel_test::SSqlError;
using ombrel_test::StmtGuard;
using ombrel_test::ThrowsDbError;

// Runs SQL through both forms of Execute and through Begin, Commit and Rollback, and checks what
// each reports. A test starts from a fresh table with one row, whose constraints supply most of
// the failures; Rows() then counts from outside the connection, so it sees committed rows only.
// Failures take two routes: Execute throws an error that also writes one debug line, while the
// transaction commands return false and leave code and message to be read as the connection's last
// error. Statements prepared by a test stay its own, so it must reset them before running them
// again.
class ExecTest : public ombrel_test::ConnTest {
 protected:
  void SetUp() override {
    ombrel_test::ConnTest::SetUp();
    m_conn.Open(Path("a.db"), false, "");
    // Columns n and u may be null, and a null passes both the check and the unique constraint.
    // That is why later inserts can give a name alone and still succeed any number of times.
    ASSERT_TRUE(m_conn.Execute(
        "create table t(id integer primary key, name text not null, n int check(n > 0),"
        " u text unique);"
        "insert into t(id, name, n, u) values(1, 'one', 1, 'u1');"));
  }
  long long Rows() { return RawQueryInt(Path("a.db"), "", "select count(*) from t"); }

  CSQLite3Conn m_conn;
};

TEST_F(ExecTest, TextWithoutAStatementIsTrueAndChangesNothing) {
  DebugCapture capture;
  // The counter runs from the opening of the connection and already includes the setup's insert,
  // so it is compared with this value and not with zero.
  const int iChanges = sqlite3_total_changes(m_conn.GetConnectPtr());
  for (const char* pszSql : {"", "   \n\t", "-- only a comment", "/* block */", ";", " ; ;"}) {
    SCOPED_TRACE(pszSql);
    EXPECT_TRUE(m_conn.Execute(pszSql));
  }
  EXPECT_EQ(sqlite3_total_changes(m_conn.GetConnectPtr()), iChanges);
  EXPECT_EQ(Rows(), 1);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(ExecTest, EveryStatementOfATextRunsAndRowsAreDiscarded) {
  // The select in the middle yields a row, which must not stop the run, and the last statement
  // needs no closing semicolon: 1 row from the setup and 2 inserts make 3.
  EXPECT_TRUE(m_conn.Execute(
      "insert into t(name) values('two'); select * from t; insert into t(name) values('three')"));
  EXPECT_EQ(Rows(), 3);
  EXPECT_TRUE(m_conn.Execute("select 1; select name from t"));
}

TEST_F(ExecTest, FailuresCarryTheEnginesCodeAndMessage) {
  const SSqlError cases[] = {
      {"selec 1", SQLITE_ERROR, "near \"selec\": syntax error"},
      {"select * from", SQLITE_ERROR, "near \"from\": syntax error"},
      {"select 'unterminated", SQLITE_ERROR, "unrecognized token: \"'unterminated\""},
      {"select * from nowhere", SQLITE_ERROR, "no such table: nowhere"},
      {"select nosuch from t", SQLITE_ERROR, "no such column: nosuch"},
      {"create table t(x)", SQLITE_ERROR, "table t already exists"},
      {"insert into t(id, name) values(1, 'dup')", SQLITE_CONSTRAINT_PRIMARYKEY,
       "UNIQUE constraint failed: t.id"},
      // The extended code (2067, SQLITE_CONSTRAINT_UNIQUE), not the primary 19.
      {"insert into t(name, u) values('dup', 'u1')", 2067, "UNIQUE constraint failed: t.u"},
      {"insert into t(name) values(null)", SQLITE_CONSTRAINT_NOTNULL,
       "NOT NULL constraint failed: t.name"},
      {"insert into t(name, n) values('neg', -1)", SQLITE_CONSTRAINT_CHECK,
       "CHECK constraint failed: t"},
  };
  for (const SSqlError& c : cases) {
    SCOPED_TRACE(c.pszSql);
    DebugCapture capture;
    EXPECT_TRUE(ThrowsDbError([&] { m_conn.Execute(c.pszSql); }, c.iCode, c.pszMsg));
    // The whole list is compared, so a second line for the same failure would fail the test too.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{DebugLine(c.iCode, c.pszMsg)});
    EXPECT_TRUE(LastErrorIs(m_conn, c.iCode, c.pszMsg));
    EXPECT_TRUE(m_conn.IsOpen());  // and usable
    // None of the failing statements may leave a row behind, so the count stays at the setup's 1
    // through the whole table.
    EXPECT_EQ(Rows(), 1);
  }
  EXPECT_TRUE(m_conn.Execute("insert into t(name) values('after the errors')"));
  EXPECT_EQ(Rows(), 2);
}

TEST_F(ExecTest, LaterStatementFailsEarlierOnesStayApplied) {
  const SSqlError cases[] = {
      {"insert into t(name) values('first'); insert into nowhere values(2)", SQLITE_ERROR,
       "no such table: nowhere"},
      {"insert into t(name) values('first'); insert into t(name, u) values('second', 'u1')",
       SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.u"},
      {"insert into t(name) values('first'); selec 2; insert into t(name) values('third')",
       SQLITE_ERROR, "near \"selec\": syntax error"},
  };
  // Taken once before the loop because the effects add up: from 1 the count goes to 2, 3 and 4,
  // one surviving insert per case. A text is not a transaction of its own, so what ran before the
  // failure stays.
  long long llRows = Rows();
  for (const SSqlError& c : cases) {
    SCOPED_TRACE(c.pszSql);
    DebugCapture capture;
    EXPECT_TRUE(ThrowsDbError([&] { m_conn.Execute(c.pszSql); }, c.iCode, c.pszMsg));
    EXPECT_EQ(capture.Lines().size(), 1u);
    ++llRows;  // the first insert only
    EXPECT_EQ(Rows(), llRows);
  }
}

TEST_F(ExecTest, PreparedStatementRunsOncePerCallAndAgainAfterReset) {
  StmtGuard stmt;
  Prepare(m_conn.GetConnectPtr(), "insert into t(name, n) values(?1, ?2)", stmt);
  // Starts at 2 because the setup wrote row 1; i is then the value bound to n and also the row
  // count expected after the call.
  for (int i = 2; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const std::string strName = "row " + std::to_string(i);
    // SQLITE_TRANSIENT makes SQLite copy the text, since the binding outlives strName, which ends
    // with this pass.
    ASSERT_EQ(sqlite3_bind_text(stmt.Get(), 1, strName.c_str(), -1, SQLITE_TRANSIENT), SQLITE_OK);
    ASSERT_EQ(sqlite3_bind_int(stmt.Get(), 2, i), SQLITE_OK);
    EXPECT_TRUE(m_conn.Execute(stmt.Get()));
    EXPECT_EQ(Rows(), i);
    // Without the reset, SQLite refuses new bindings on a statement that has been stepped, and the
    // next pass would fail at its first bind.
    sqlite3_reset(stmt.Get());
  }
  EXPECT_EQ(RawQueryInt(Path("a.db"), "", "select sum(n) from t"), 1 + 2 + 3 + 4);
  EXPECT_FALSE(m_conn.Execute(static_cast<sqlite3_stmt*>(nullptr)));
}

TEST_F(ExecTest, PreparedQueryWithARowThrowsOneWithoutIsDone) {
  StmtGuard stmt;
  Prepare(m_conn.GetConnectPtr(), "select name from t where id = ?1", stmt);
  // No row has id 99, so the first step already reports the end.
  sqlite3_bind_int(stmt.Get(), 1, 99);
  EXPECT_TRUE(m_conn.Execute(stmt.Get()));  // no row: done at once

  // The reset must come before the new binding; id 1 is the setup's row, so this run stops on a
  // row.
  sqlite3_reset(stmt.Get());
  sqlite3_bind_int(stmt.Get(), 1, 1);
  DebugCapture capture;
  // A row is not the end: the engine then reports SQLITE_ROW as its code.
  EXPECT_TRUE(
      ThrowsDbError([&] { m_conn.Execute(stmt.Get()); }, SQLITE_ROW, sqlite3_errstr(SQLITE_ROW)));
  EXPECT_EQ(capture.Lines().size(), 1u);
  // The statement stays the caller's, standing on its row.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 0)), "one");
}

TEST_F(ExecTest, PreparedStatementFailureCarriesTheExtendedCode) {
  StmtGuard stmt;
  // The value u1 is already taken by the setup's row, so the step fails while preparing succeeds.
  Prepare(m_conn.GetConnectPtr(), "insert into t(name, u) values('dup', 'u1')", stmt);
  EXPECT_TRUE(ThrowsDbError([&] { m_conn.Execute(stmt.Get()); }, SQLITE_CONSTRAINT_UNIQUE,
                            "UNIQUE constraint failed: t.u"));
  EXPECT_TRUE(LastErrorIs(m_conn, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.u"));
  EXPECT_EQ(Rows(), 1);
}

// The error of a failed step is read from the statement's own connection,
// not from the object it was passed through.
TEST_F(ExecTest, PreparedStatementReportsItsOwnConnectionsError) {
  CSQLite3Conn other;
  other.Open(Path("b.db"), false, "");
  ASSERT_TRUE(other.Execute("create table b(k text unique); insert into b values('k1')"));
  StmtGuard insertDup;
  Prepare(other.GetConnectPtr(), "insert into b values('k1')", insertDup);
  StmtGuard insertNew;
  Prepare(other.GetConnectPtr(), "insert into b values(?1)", insertNew);

  // This object's own connection holds an error of its own.
  EXPECT_THROW(m_conn.Execute("selec"), CSQlite3Error);
  CSQLite3Conn closed;
  struct Case {
    const char* pszName;
    CSQLite3Conn* pConn;
  };
  const Case cases[] = {{"another open connection", &m_conn}, {"a closed object", &closed}};
  // Key k1 is in the table already, so the two passes insert k2 and k3.
  int iKey = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    DebugCapture capture;
    EXPECT_TRUE(ThrowsDbError([&] { c.pConn->Execute(insertDup.Get()); }, SQLITE_CONSTRAINT_UNIQUE,
                              "UNIQUE constraint failed: b.k"));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{DebugLine(
                                   SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: b.k")});
    // Ends the failed run, so that the same statement can fail afresh in the next pass.
    sqlite3_reset(insertDup.Get());

    const std::string strKey = "k" + std::to_string(iKey++);
    sqlite3_bind_text(insertNew.Get(), 1, strKey.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_TRUE(c.pConn->Execute(insertNew.Get()));  // success needs no open object either
    sqlite3_reset(insertNew.Get());
  }
  EXPECT_TRUE(LastErrorIs(m_conn, SQLITE_ERROR, "near \"selec\": syntax error"));  // untouched
  // The first k1 plus k2 and k3; neither attempt to insert k1 again added a row.
  EXPECT_EQ(RawQueryInt(Path("b.db"), "", "select count(*) from b"), 3);
}

TEST_F(ExecTest, BeginTwiceAndCommitOrRollbackWithoutATransactionAreFalse) {
  DebugCapture capture;
  EXPECT_FALSE(m_conn.Commit());
  EXPECT_FALSE(m_conn.Rollback());
  ASSERT_TRUE(m_conn.Begin());
  // The refused second Begin leaves the first transaction open, which is why the Commit below
  // succeeds.
  EXPECT_FALSE(m_conn.Begin());
  EXPECT_TRUE(LastErrorIs(m_conn, SQLITE_ERROR, "cannot start a transaction within a transaction"));
  EXPECT_TRUE(m_conn.Commit());
  EXPECT_FALSE(m_conn.Commit());
  EXPECT_TRUE(LastErrorIs(m_conn, SQLITE_ERROR, "cannot commit - no transaction is active"));
  EXPECT_FALSE(m_conn.Rollback());
  EXPECT_TRUE(LastErrorIs(m_conn, SQLITE_ERROR, "cannot rollback - no transaction is active"));
  EXPECT_TRUE(capture.Lines().empty());  // booleans only, no errors built
}

TEST_F(ExecTest, RollbackUndoesAndCommitKeeps) {
  ASSERT_TRUE(m_conn.Begin());
  ASSERT_TRUE(m_conn.Execute("insert into t(name) values('rolled back')"));
  EXPECT_EQ(Rows(), 1);  // not visible outside yet
  EXPECT_TRUE(m_conn.Rollback());
  EXPECT_EQ(Rows(), 1);
  // Asks for the row by name as well, since a count alone would not tell which row is there.
  EXPECT_EQ(RawQueryInt(Path("a.db"), "", "select count(*) from t where name = 'rolled back'"), 0);

  ASSERT_TRUE(m_conn.Begin());
  ASSERT_TRUE(m_conn.Execute("insert into t(name) values('kept')"));
  EXPECT_TRUE(m_conn.Commit());
  EXPECT_EQ(Rows(), 2);
}

TEST_F(ExecTest, FailedStatementInATransactionRollsNothingBack) {
  ASSERT_TRUE(m_conn.Begin());
  ASSERT_TRUE(m_conn.Execute("insert into t(name) values('before')"));
  // A constraint failure undoes only its own statement by SQLite's default, so the row inserted
  // before it remains pending.
  EXPECT_THROW(m_conn.Execute("insert into t(name) values(null)"), CSQlite3Error);
  EXPECT_FALSE(m_conn.Begin());  // the transaction is still open
  EXPECT_TRUE(m_conn.Commit());
  // The setup's row and 'before', committed after the failure in between.
  EXPECT_EQ(Rows(), 2);
}

TEST_F(ExecTest, BeginTakesTheWriteLockAtOnce) {
  CSQLite3Conn second;
  second.Open(Path("a.db"), false, "");
  // SQLite's plain BEGIN would take no lock until the first access, and the second Begin would
  // then succeed.
  ASSERT_TRUE(m_conn.Begin());  // no write yet
  EXPECT_FALSE(second.Begin());
  EXPECT_TRUE(LastErrorIs(second, SQLITE_BUSY, "database is locked"));
  EXPECT_TRUE(second.Execute("select count(*) from t"));  // readers still read
  EXPECT_TRUE(m_conn.Commit());
  EXPECT_TRUE(second.Begin());
  EXPECT_TRUE(second.Rollback());
}

// A write lock held by another connection: the step and the text both report
// SQLITE_BUSY from the engine, nothing is written, and a retry after the lock
// is gone succeeds with the same statement.
TEST_F(ExecTest, BusyDatabaseThrowsCode5AndARetrySucceeds) {
  CSQLite3Conn holder;
  holder.Open(Path("a.db"), false, "");
  ASSERT_TRUE(holder.Begin());

  StmtGuard stmt;
  // Preparing only reads the schema, which the holder's lock allows; the lock is met when the
  // statement is stepped.
  Prepare(m_conn.GetConnectPtr(), "insert into t(name) values('waited')", stmt);
  DebugCapture capture;
  EXPECT_TRUE(
      ThrowsDbError([&] { m_conn.Execute(stmt.Get()); }, SQLITE_BUSY, "database is locked"));
  EXPECT_TRUE(ThrowsDbError([&] { m_conn.Execute("insert into t(name) values('no')"); },
                            SQLITE_BUSY, "database is locked"));
  // One line for each throwing call. The Begin that follows fails on the same lock but only
  // returns false.
  EXPECT_EQ(capture.Lines().size(), 2u);
  EXPECT_FALSE(m_conn.Begin());
  EXPECT_TRUE(LastErrorIs(m_conn, SQLITE_BUSY, "database is locked"));
  EXPECT_FALSE(m_conn.Rollback());  // the failed Begin opened nothing

  EXPECT_TRUE(holder.Commit());
  // The failed step has to be ended by a reset before the statement runs again; no new preparation
  // is needed.
  sqlite3_reset(stmt.Get());
  EXPECT_TRUE(m_conn.Execute(stmt.Get()));
  // The setup's row and 'waited'. The holder wrote nothing, and a count of 3 would mean that the
  // refused text had got through.
  EXPECT_EQ(Rows(), 2);
}

}  // namespace
