// A schema change by another connection: the engine recompiles the
// recordset's statement when it runs again, and the recordset reads its
// column count and names anew, so names find the columns that are there.
#include <Ombrel/Ombrel.h>

#include <string>
#include <vector>

#include "RecordsetTestSupport.h"

namespace {

using ombrel_test::RecordsetTest;
using ombrel_test::ThrowsBadName;

class SchemaChangeTest : public RecordsetTest {
 protected:
  // Runs `strSql` on a second connection to the same file.
  void OnOtherConnection(const std::string& strSql) {
    Ombrel::CSQLite3Conn other;
    other.Open(DbPath(), true, ombrel_test::kRawKeyA);
    other.Execute(strSql);
  }

  static std::vector<std::string> Names(const Ombrel::CSQLite3Recordset& rs) {
    std::vector<std::string> vecNames;
    rs.GetFieldNames(vecNames);
    return vecNames;
  }
};

TEST_F(SchemaChangeTest, FirstReadsTheColumnsOfTheRecompiledStatement) {
  const struct {
    const char* pszName;
    const char* pszBefore;
    const char* pszChange;
    std::vector<std::string> vecNames;
    std::vector<int> vecRow;
    const char* pszGone;  // a name no column has any more
  } kCases[] = {
      {"recreated",
       "create table t(a); insert into t values(1);",
       "drop table t; create table t(b, c, d); insert into t values(10, 20, 30);",
       {"b", "c", "d"},
       {10, 20, 30},
       "a"},
      {"column added",
       "create table t(a); insert into t values(1);",
       "alter table t add column e; update t set e = 40;",
       {"a", "e"},
       {1, 40},
       nullptr},
      {"column dropped",
       "create table t(a, z); insert into t values(1, 2);",
       "drop table t; create table t(a); insert into t values(7);",
       {"a"},
       {7},
       "z"},
      {"renamed, same count",
       "create table t(a, z); insert into t values(1, 2);",
       "drop table t; create table t(y, z); insert into t values(5, 6);",
       {"y", "z"},
       {5, 6},
       "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    Exec(std::string("drop table if exists t;") + c.pszBefore);
    Ombrel::CSQLite3Recordset rs;
    Query("select * from t", rs);
    ASSERT_FALSE(rs.IsEOF());
    // At the end of the rows the statement holds no lock, and the other
    // connection can change the schema.
    EXPECT_FALSE(rs.Next());
    OnOtherConnection(c.pszChange);

    ASSERT_TRUE(rs.First());
    EXPECT_EQ(rs.GetStepResult(), SQLITE_ROW);
    EXPECT_EQ(rs.GetFieldCount(), static_cast<int>(c.vecNames.size()));
    EXPECT_EQ(Names(rs), c.vecNames);
    for (size_t i = 0; i < c.vecNames.size(); ++i) {
      SCOPED_TRACE(c.vecNames[i]);
      EXPECT_EQ(rs.GetFieldName(static_cast<int>(i)), c.vecNames[i]);
      EXPECT_EQ(rs.GetFieldIndex(c.vecNames[i]), static_cast<int>(i));
      EXPECT_EQ(rs.GetInt(c.vecNames[i]), c.vecRow[i]);
    }
    if (c.pszGone != nullptr) {
      EXPECT_EQ(rs.GetFieldIndex(c.pszGone), -1);
      EXPECT_TRUE(ThrowsBadName([&] { rs.GetInt(c.pszGone); }));
    }
  }
}

// A statement that the caller resets through its own copy of the handle is
// recompiled at the recordset's next step; the changed column count is seen
// there.
TEST_F(SchemaChangeTest, NextSeesAChangedColumnCount) {
  Exec("create table t(a); insert into t values(1); insert into t values(2);");
  sqlite3_stmt* pStmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(m_conn.GetConnectPtr(), "select * from t", -1, &pStmt, nullptr),
            SQLITE_OK);
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(rs.Attach(m_conn.GetConnectPtr(), pStmt));
  ASSERT_EQ(rs.GetFieldCount(), 1);
  sqlite3_reset(pStmt);
  OnOtherConnection("drop table t; create table t(b, c); insert into t values(3, 4);");
  ASSERT_TRUE(rs.Next());
  EXPECT_EQ(rs.GetStepResult(), SQLITE_ROW);
  EXPECT_EQ(rs.GetFieldCount(), 2);
  EXPECT_EQ(Names(rs), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rs.GetInt("c"), 4);
  EXPECT_EQ(rs.GetFieldIndex("a"), -1);
}

// A statement compiled before the change and attached after it: the first
// step inside Attach recompiles it.
TEST_F(SchemaChangeTest, AttachSeesTheColumnsOfItsFirstStep) {
  Exec("create table t(a); insert into t values(1);");
  sqlite3_stmt* pStmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(m_conn.GetConnectPtr(), "select * from t", -1, &pStmt, nullptr),
            SQLITE_OK);
  OnOtherConnection("drop table t; create table t(b, c); insert into t values(3, 4);");
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(rs.Attach(m_conn.GetConnectPtr(), pStmt));
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(Names(rs), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rs.GetInt("b"), 3);
}

// A query re-run through its statement (Prepare once, Query again) after the
// table was recreated: the recordset reads the recompiled statement's columns.
TEST_F(SchemaChangeTest, QueryAgainSeesTheNewColumns) {
  Exec("create table t(a); insert into t values(1);");
  Ombrel::CSQLite3Statement stmt;
  ASSERT_TRUE(stmt.Prepare(m_conn, "select * from t"));
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(stmt.Query(rs));
  ASSERT_FALSE(rs.Next());
  OnOtherConnection("drop table t; create table t(b, c); insert into t values(3, 4);");
  ASSERT_TRUE(stmt.Query(rs));
  EXPECT_EQ(rs.GetStepResult(), SQLITE_ROW);
  EXPECT_EQ(Names(rs), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rs.GetInt("c"), 4);
  EXPECT_TRUE(ThrowsBadName([&] { rs.GetInt("a"); }));
}

}  // namespace
