// Moving recordsets: not copyable, moves that cannot throw, the moved-from
// object detached, and move assignment finalizing the statement it replaces.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "RecordsetTestSupport.h"

namespace {

using Ombrel::CSQLite3Recordset;
using ombrel_test::LiveStatements;

// Checked at compile time, so a change that broke sole ownership would stop the build before any
// test ran.
static_assert(ombrel_test::kIsSoleOwner<CSQLite3Recordset>);

class MoveTest : public ombrel_test::RecordsetTest {
 protected:
  void SetUp() override {
    RecordsetTest::SetUp();
    // The base SetUp has to run first, since it opens the connection and creates v. Inserted into
    // an empty table, the rows get the ids 1, 2 and 3, which the tests below rely on: "c" is the
    // row with id 3.
    Exec("insert into v(x) values('a'), ('b'), ('c')");
  }

  // Column x was there before each move, so an index of -1 shows that the names went along with
  // the statement.
  static void ExpectDetached(const CSQLite3Recordset& rs) {
    EXPECT_FALSE(rs.IsAttach());
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_EQ(rs.GetFieldCount(), 0);
    EXPECT_EQ(rs.GetFieldIndex("x"), -1);
  }

  sqlite3* Db() { return m_conn.GetConnectPtr(); }
};

TEST_F(MoveTest, MoveConstructionTakesStatementAndPosition) {
  CSQLite3Recordset rs;
  Query("select x from v order by id", rs);
  // Stepping to the second row makes the position visible: a move that restarted the query would
  // read "a" below, not "b".
  ASSERT_TRUE(rs.Next());
  CSQLite3Recordset moved(std::move(rs));
  ExpectDetached(rs);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_TRUE(moved.IsAttach());
  EXPECT_EQ(moved.GetFieldCount(), 1);
  EXPECT_EQ(moved.GetFieldIndex("x"), 0);
  EXPECT_EQ(moved.GetString("x"), "b");
  EXPECT_TRUE(moved.Next());
  EXPECT_EQ(moved.GetString(0), "c");
  // Still one statement: the move handed over the existing one and prepared no second.
  EXPECT_EQ(LiveStatements(Db()), 1);

  // The moved-from recordset is usable again.
  Query("select count(*) from v", rs);
  EXPECT_EQ(rs.GetInt(0), 3);
  EXPECT_EQ(LiveStatements(Db()), 2);
}

TEST_F(MoveTest, MoveAssignmentOntoAnAttachedRecordsetFinalizesItsStatement) {
  CSQLite3Recordset rsTarget;
  CSQLite3Recordset rsSource;
  Query("select x from v order by id", rsTarget);
  // Two columns in descending order, so column count, index and first row all tell the source's
  // statement from the target's.
  Query("select x, id from v order by id desc", rsSource);
  ASSERT_EQ(LiveStatements(Db()), 2);

  rsTarget = std::move(rsSource);
  EXPECT_EQ(LiveStatements(Db()), 1);
  ExpectDetached(rsSource);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(rsTarget.GetFieldCount(), 2);
  EXPECT_EQ(rsTarget.GetFieldIndex("id"), 1);
  EXPECT_EQ(rsTarget.GetString("x"), "c");
  // First runs the statement again from its start, which shows that the target can drive what it
  // took over. In descending order that row is "c" with id 3.
  EXPECT_TRUE(rsTarget.First());
  EXPECT_EQ(rsTarget.GetInt("id"), 3);

  // With the one remaining statement gone, the connection closes.
  EXPECT_FALSE(m_conn.Close());
  rsTarget.Detach();
  EXPECT_TRUE(m_conn.Close());
  m_conn.Open(DbPath(), true, ombrel_test::kRawKeyA);  // for TearDown
}

TEST_F(MoveTest, MoveAssignmentBetweenDetachedAndAttached) {
  CSQLite3Recordset rsAttached;
  Query("select x from v order by id", rsAttached);
  CSQLite3Recordset rsEmpty;

  // Detached onto attached: the target's statement goes, the target is detached.
  rsAttached = std::move(rsEmpty);
  ExpectDetached(rsAttached);
  EXPECT_EQ(LiveStatements(Db()), 0);

  // Attached onto detached.
  Query("select x from v order by id", rsEmpty);
  ASSERT_TRUE(rsEmpty.Next());
  rsAttached = std::move(rsEmpty);
  ExpectDetached(rsEmpty);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(rsAttached.GetString(0), "b");
  EXPECT_EQ(LiveStatements(Db()), 1);

  // Self-move changes nothing.
  CSQLite3Recordset& rsAlias = rsAttached;
  // Source and target are the same object here. An assignment that finalized the target's
  // statement before taking the source's would lose the row and drop the count to 0.
  rsAttached = std::move(rsAlias);
  EXPECT_TRUE(rsAttached.IsAttach());
  EXPECT_EQ(rsAttached.GetString("x"), "b");
  EXPECT_EQ(LiveStatements(Db()), 1);
}

TEST_F(MoveTest, RecordsetsLiveInAGrowingVector) {
  std::vector<CSQLite3Recordset> vecSets;
  for (int i = 0; i < 20; ++i) {  // reallocation moves every element
    vecSets.emplace_back();
    // Each query carries its own i as column n, so a recordset that ended up with another's
    // statement after a reallocation would show the wrong number.
    Query("select x, " + std::to_string(i) + " as n from v order by id", vecSets.back());
  }
  // Exactly 20: no reallocation finalized a statement that had moved on, and none was left behind
  // twice.
  EXPECT_EQ(LiveStatements(Db()), 20);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vecSets[static_cast<size_t>(i)].GetInt("n"), i);
    EXPECT_EQ(vecSets[static_cast<size_t>(i)].GetString("x"), "a");
  }
  // Destroying the elements finalizes their statements, without any call to Detach.
  vecSets.clear();
  EXPECT_EQ(LiveStatements(Db()), 0);
}

}  // namespace
