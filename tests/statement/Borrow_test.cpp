// The borrow between a statement and the recordset its Query fills: nothing
// dangles whichever of the two goes first, and re-running re-reads the rows.
// Run under the sanitizers, these show any use of a finalized statement.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;
using Ombrel::CSQLite3Statement;

// Lends one prepared statement to recordsets, then ends either side of the loan and checks what
// the other is left with. SetUp opens a database, fills t with ids 1 to 3 and prepares m_stmt,
// whose parameter ?1 is the lowest id to return. A test binds ?1, calls Query, which already
// stands on the first row, and walks on with Next. ExpectDetached describes a recordset that has
// lost its statement. The tables of cases hold one lambda for each way of ending the loan, so the
// checks after it are the same for every way.
class BorrowTest : public ombrel_test::ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    m_conn.Open(Path("b.db"), false, "");
    m_conn.Execute(
        "create table t(id integer primary key, name text);"
        "insert into t values(1, 'one'), (2, 'two'), (3, 'three');");
    // While ?1 is unbound or NULL the comparison is NULL for each row, so the query returns
    // nothing. BindingOrExecutingEndsTheWalk relies on this.
    ASSERT_TRUE(m_stmt.Prepare(m_conn, "select id, name from t where id >= ?1 order by id"));
  }

  // The ids `rs` walks from its current row on.
  static std::vector<int> Ids(CSQLite3Recordset& rs) {
    std::vector<int> vec;
    for (; !rs.IsEOF(); rs.Next()) vec.push_back(rs.GetInt("id"));
    return vec;
  }

  // A step result of 0 sets this state apart from a walk that ran out, which still borrows and
  // reports SQLITE_DONE.
  static void ExpectDetached(const CSQLite3Recordset& rs) {
    EXPECT_FALSE(rs.IsAttach());
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_EQ(rs.GetFieldCount(), 0);
    EXPECT_EQ(rs.GetStepResult(), 0);
    EXPECT_EQ(rs.GetFieldIndex("id"), -1);
  }

  // The connection is declared before the statement so that it is destroyed after it: a connection
  // refuses to close while a statement prepared on it is alive.
  CSQLite3Conn m_conn;
  CSQLite3Statement m_stmt;
};

TEST_F(BorrowTest, QueryRunsAgainWithNewBindingsWithoutCompiling) {
  CSQLite3Recordset rs;
  m_stmt.Bind(1, 2);
  ASSERT_TRUE(m_stmt.Query(rs));
  EXPECT_TRUE(rs.IsAttach());
  EXPECT_EQ(rs.GetFieldCount(), 2);
  EXPECT_EQ(rs.GetString(1), "two");
  EXPECT_EQ(Ids(rs), (std::vector<int>{2, 3}));
  EXPECT_EQ(rs.GetStepResult(), SQLITE_DONE);
  m_stmt.Bind(1, 3);
  ASSERT_TRUE(m_stmt.Query(rs));
  EXPECT_EQ(Ids(rs), (std::vector<int>{3}));
  // Re-running with the same bindings, also half-way through a walk.
  m_stmt.Bind(1, 1);
  // Next moves to id 2 before the second Query, so getting {1, 2, 3} rather than {2, 3} shows that
  // Query restarts the statement instead of carrying on from the current row.
  ASSERT_TRUE(m_stmt.Query(rs));
  EXPECT_TRUE(rs.Next());
  ASSERT_TRUE(m_stmt.Query(rs));
  EXPECT_EQ(Ids(rs), (std::vector<int>{1, 2, 3}));
  // First() restarts the borrowed statement as it would an owned one.
  EXPECT_TRUE(rs.First());
  EXPECT_EQ(rs.GetInt(0), 1);
}

TEST_F(BorrowTest, BindingOrExecutingEndsTheWalk) {
  CSQLite3Recordset rs;
  m_stmt.Bind(1, 1);
  ASSERT_TRUE(m_stmt.Query(rs));
  ASSERT_FALSE(rs.IsEOF());
  // Each of these has to reset the running statement, which ends the walk of the recordset that
  // borrows it.
  const std::vector<std::function<void()>> vecEnders = {
      [&] { m_stmt.Bind(1, 1); },
      [&] { m_stmt.BindNull(1); },
      [&] { m_stmt.ClearBindings(); },
      [&] { EXPECT_EQ(m_stmt.Execute(), 0); },
  };
  for (size_t i = 0; i < vecEnders.size(); ++i) {
    SCOPED_TRACE(i);
    m_stmt.Bind(1, 1);
    ASSERT_TRUE(m_stmt.Query(rs));
    // Stands on row 2 of 3, so the end of the walk seen below comes from the ender and not from
    // running out of rows.
    ASSERT_TRUE(rs.Next());
    vecEnders[i]();
    EXPECT_TRUE(rs.IsAttach());  // still borrowing
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_FALSE(rs.Next());
    // A walk cut short this way reads as finished, not as failed, although row 3 was not visited.
    EXPECT_EQ(rs.GetStepResult(), SQLITE_DONE);
    // A restart by the recordset runs the statement again: a bind after it
    // still works.
    EXPECT_EQ(rs.First(), i == 0 || i == 3);
    // SQLite refuses to bind to a statement that is in the middle of a run, and after a successful
    // First it is. Bind therefore has to reset it first.
    m_stmt.Bind(1, 2);
    ASSERT_TRUE(m_stmt.Query(rs));
    EXPECT_EQ(rs.GetInt(0), 2);
  }
}

TEST_F(BorrowTest, TheStatementGoingFirstDetachesTheRecordset) {
  struct SCase {
    const char* pszLabel;
    // Takes the owning pointer, not the statement, so that a case can also destroy the object.
    std::function<void(std::unique_ptr<CSQLite3Statement>&)> end;
  };
  // Declared outside the loop because the "moved from" case parks its statement here, and the end
  // of the test runs it again.
  CSQLite3Statement other;
  const std::vector<SCase> vecCases = {
      {"destroyed", [](auto& p) { p.reset(); }},
      {"finalized", [](auto& p) { p->Finalize(); }},
      {"re-prepared", [&](auto& p) { ASSERT_TRUE(p->Prepare(m_conn, "select 7")); }},
      {"re-prepare failed",
       [&](auto& p) { EXPECT_THROW(p->Prepare(m_conn, "select nosuch"), Ombrel::CSQlite3Error); }},
      {"moved from", [&](auto& p) { other = std::move(*p); }},
      {"moved into a new one", [&](auto& p) { CSQLite3Statement taken(std::move(*p)); }},
      {"assigned to", [&](auto& p) { *p = CSQLite3Statement(); }},
  };
  for (const SCase& c : vecCases) {
    SCOPED_TRACE(c.pszLabel);
    auto pStmt = std::make_unique<CSQLite3Statement>();
    ASSERT_TRUE(pStmt->Prepare(m_conn, "select id from t"));
    CSQLite3Recordset rs;
    ASSERT_TRUE(pStmt->Query(rs));
    ASSERT_FALSE(rs.IsEOF());
    c.end(pStmt);
    ExpectDetached(rs);
    EXPECT_FALSE(rs.Next());
    // There is no statement left to restart, so First reports no row instead of throwing; only
    // reading a field throws.
    EXPECT_FALSE(rs.First());
    EXPECT_THROW(rs.GetInt(0), std::out_of_range);
    rs.Detach();  // nothing left to end
  }
  // A statement moved while lending keeps working for its new owner.
  ASSERT_TRUE(other.IsPrepared());
  // This is the "select id from t" that was moved in during the loop. The move ended the old loan,
  // so a new Query is needed, and its first row has id 1.
  CSQLite3Recordset rs;
  ASSERT_TRUE(other.Query(rs));
  EXPECT_EQ(rs.GetInt(0), 1);
}

TEST_F(BorrowTest, TheRecordsetGoingFirstLeavesTheStatementPrepared) {
  struct SCase {
    const char* pszLabel;
    std::function<void(std::unique_ptr<CSQLite3Recordset>&)> end;
  };
  const std::vector<SCase> vecCases = {
      {"detached", [](auto& p) { p->Detach(); }},
      {"destroyed", [](auto& p) { p.reset(); }},
      {"attached to another",
       [&](auto& p) {
         sqlite3_stmt* pOwn = nullptr;
         sqlite3_prepare_v2(m_conn.GetConnectPtr(), "select 9", -1, &pOwn, nullptr);
         // The test does not finalize pOwn itself: once attached, it is the recordset's to
         // finalize.
         ASSERT_TRUE(p->Attach(m_conn.GetConnectPtr(), pOwn));
         EXPECT_EQ(p->GetInt(0), 9);
       }},
      {"filled by Execute", [&](auto& p) { ASSERT_TRUE(m_conn.Execute("select 8", *p)); }},
      {"filled by another statement",
       [&](auto& p) {
         // Dies at the end of the lambda while *p still borrows from it, so *p comes out detached,
         // not attached to a dead statement.
         CSQLite3Statement other;
         ASSERT_TRUE(other.Prepare(m_conn, "select 6"));
         ASSERT_TRUE(other.Query(*p));
         EXPECT_EQ(p->GetInt(0), 6);
       }},
      {"moved from",
       [](auto& p) {
         // The loan ends when this temporary owner is destroyed at the end of the lambda, not at
         // the move.
         CSQLite3Recordset taken(std::move(*p));
         EXPECT_EQ(taken.GetInt(0), 1);  // the borrow travelled
       }},
      {"assigned to", [](auto& p) { *p = CSQLite3Recordset(); }},
  };
  for (const SCase& c : vecCases) {
    SCOPED_TRACE(c.pszLabel);
    auto pRs = std::make_unique<CSQLite3Recordset>();
    m_stmt.Bind(1, 1);
    ASSERT_TRUE(m_stmt.Query(*pRs));
    c.end(pRs);
    ASSERT_TRUE(m_stmt.IsPrepared());
    // The statement was neither finalized nor left lent: a new walk works
    // and the old recordset no longer follows it.
    CSQLite3Recordset fresh;
    m_stmt.Bind(1, 3);
    ASSERT_TRUE(m_stmt.Query(fresh));
    EXPECT_EQ(Ids(fresh), (std::vector<int>{3}));
    // Skipped when the recordset was destroyed, and when it now owns a statement from Attach or
    // Execute.
    if (pRs && !pRs->IsAttach()) ExpectDetached(*pRs);
  }
}

TEST_F(BorrowTest, AMovedRecordsetKeepsTheBorrowTheStatementCanEnd) {
  CSQLite3Recordset moved;
  {
    CSQLite3Recordset rs;
    m_stmt.Bind(1, 2);
    ASSERT_TRUE(m_stmt.Query(rs));
    // The moved-from recordset is destroyed at the end of this block. It must not end the loan on
    // its way out, or the read of id 2 below would fail.
    moved = std::move(rs);
    ExpectDetached(rs);
  }
  EXPECT_EQ(moved.GetInt(0), 2);
  m_stmt.Finalize();  // reaches the recordset at its new address
  ExpectDetached(moved);
}

TEST_F(BorrowTest, OneStatementLendsToOneRecordsetAtATime) {
  CSQLite3Recordset first;
  CSQLite3Recordset second;
  m_stmt.Bind(1, 1);
  ASSERT_TRUE(m_stmt.Query(first));
  // Both recordsets would otherwise step the same statement and take rows from each other, so the
  // earlier borrower is cut off.
  ASSERT_TRUE(m_stmt.Query(second));
  ExpectDetached(first);
  EXPECT_EQ(Ids(second), (std::vector<int>{1, 2, 3}));
}

TEST_F(BorrowTest, QueryIntoARecordsetThatOwnsAStatementFinalizesIt) {
  CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select name from t", rs));
  m_stmt.Bind(1, 3);
  ASSERT_TRUE(m_stmt.Query(rs));
  std::vector<std::string> vecNames;
  ASSERT_TRUE(rs.GetFieldNames(vecNames));
  EXPECT_EQ(vecNames, (std::vector<std::string>{"id", "name"}));
  rs.Detach();
  m_stmt.Finalize();
  // Close returns false while any statement is alive, so true proves that the statement from
  // Execute was finalized when Query took over the recordset.
  EXPECT_TRUE(m_conn.Close());  // no statement was left behind
}

TEST_F(BorrowTest, StepResultTellsTheEndFromAFailure) {
  m_conn.Execute(
      "create table n(x integer); insert into n values(1), (2), (-9223372036854775808), (4);");
  CSQLite3Recordset rs;
  EXPECT_EQ(rs.GetStepResult(), 0);
  ASSERT_TRUE(m_conn.Execute("select abs(x) from n order by rowid", rs));
  EXPECT_EQ(rs.GetStepResult(), SQLITE_ROW);
  int iRows = 0;
  for (; !rs.IsEOF(); rs.Next()) ++iRows;
  // The smallest 64-bit integer has no positive counterpart, so abs fails on row 3. Rows 1 and 2
  // are counted and row 4 is not reached.
  EXPECT_EQ(iRows, 2);
  EXPECT_EQ(rs.GetStepResult(), SQLITE_ERROR);
  EXPECT_TRUE(ombrel_test::LastErrorIs(m_conn, SQLITE_ERROR, "integer overflow"));
  EXPECT_FALSE(rs.Next());  // stays as the failure left it
  EXPECT_EQ(rs.GetStepResult(), SQLITE_ERROR);

  CSQLite3Statement stmt;
  ASSERT_TRUE(stmt.Prepare(m_conn, "select abs(x) from n where x <> ?1 order by rowid"));
  struct SCase {
    std::int64_t iSkip;
    int iRows;
    int iEnd;
  };
  // The bound value is the row left out. Without the minimum, 1, 2 and 4 give three rows and a
  // normal end; without 4, two rows come before the failure; without 1, only the row holding 2
  // does.
  for (const SCase& c : {SCase{std::numeric_limits<std::int64_t>::min(), 3, SQLITE_DONE},
                         SCase{4, 2, SQLITE_ERROR}, SCase{1, 1, SQLITE_ERROR}}) {
    SCOPED_TRACE(c.iSkip);
    stmt.Bind(1, c.iSkip);
    ASSERT_TRUE(stmt.Query(rs));
    iRows = 0;
    for (; !rs.IsEOF(); rs.Next()) ++iRows;
    EXPECT_EQ(iRows, c.iRows);
    EXPECT_EQ(rs.GetStepResult(), c.iEnd);
  }
  rs.Detach();
  EXPECT_EQ(rs.GetStepResult(), 0);
  // An empty result ends at once.
  ASSERT_TRUE(m_conn.Execute("select * from n where 0", rs));
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_EQ(rs.GetStepResult(), SQLITE_DONE);
}

}  // namespace
