/*
 * Runs one row through a keyed on-disk database, from creation to typed reads and a checked close.
 */
#include <Ombrel/Ombrel.h>

#include "TestSupport.h"

namespace {

class SmokeTest : public ombrel_test::TempDirTest {};

TEST_F(SmokeTest, OpenWriteQueryRead) {
  Ombrel::CSQLite3Conn conn;
  conn.Open(Path("a.db"), true, "secret");
  ASSERT_TRUE(conn.Execute("create table t(id integer, name text, at text)"));
  ASSERT_TRUE(conn.Execute("insert into t values(1, 'one', '2020-01-02 03:04:05')"));
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(conn.Execute("select id, name, at from t", rs));
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.GetInt("id"), 1);
  EXPECT_EQ(rs.GetString("name"), "one");
  // The stored text carries no zone, so UTC is pinned before the read: midnight is 1577923200,
  // plus 11045 seconds for 03:04:05.
  ombrel_test::ScopedTZ tz("UTC");
  EXPECT_EQ(rs.GetDateTime("at"), 1577934245);
  EXPECT_FALSE(rs.Next());
  // The recordset is let go before the connection's Close result is checked.
  rs.Detach();
  EXPECT_TRUE(conn.Close());
}

}  // namespace
