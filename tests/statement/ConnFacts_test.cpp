// The connection's additions: open modes, the last rowid and change count,
// the busy timeout, Rekey and IsKeyValid.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;
using ombrel_test::kRawKeyA;
using ombrel_test::kRawKeyB;
using ombrel_test::ThrowsDbError;

// Checks what a connection reports about itself and its file: whether it could open it, whether
// its key fits, and what its last statement changed. MakeDb writes a file whose table t holds one
// row, using a connection that is gone when it returns, and the test then opens that file in its
// own way. One connection object is opened several times within a test, at times without a Close
// in between. Refusals are checked by code and message, and then by what is left on disk.
class ConnFactsTest : public ombrel_test::ConnTest {
 protected:
  void MakeDb(const std::string& strName, const std::string& strKey) {
    CSQLite3Conn conn;
    // An empty key means a plain file, since the encrypt flag is derived from it.
    conn.Open(Path(strName), !strKey.empty(), strKey);
    conn.Execute("create table t(x); insert into t values(1);");
  }
};

TEST_F(ConnFactsTest, OpenModes) {
  MakeDb("ro.db", kRawKeyA);
  CSQLite3Conn conn;
  conn.Open(Path("ro.db"), true, kRawKeyA, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn.IsKeyValid());
  CSQLite3Recordset rs;
  ASSERT_TRUE(conn.Execute("select x from t", rs));
  EXPECT_EQ(rs.GetInt(0), 1);
  // Releases the statement that Execute left in the recordset; while it lives, the Close below
  // would return false.
  rs.Detach();
  EXPECT_TRUE(ThrowsDbError([&] { conn.Execute("insert into t values(2)"); }, SQLITE_READONLY,
                            "attempt to write a readonly database"));
  EXPECT_TRUE(conn.Close());
  // Still the one row from MakeDb: the refused insert left nothing behind.
  EXPECT_EQ(ombrel_test::RawQueryInt(Path("ro.db"), kRawKeyA, "select count(*) from t"), 1);

  // Must exist: a missing path gives 14 and leaves no file.
  EXPECT_TRUE(
      ThrowsDbError([&] { conn.Open(Path("missing.db"), false, "", SQLITE_OPEN_READWRITE); },
                    SQLITE_CANTOPEN, "unable to open database file"));
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_TRUE(ombrel_test::ReadFileBytes(Path("missing.db")).empty());
  // Empty contents alone would also fit a file created with no bytes, so this checks that the path
  // does not exist at all.
  EXPECT_NE(::access(Path("missing.db").c_str(), F_OK), 0);
  EXPECT_TRUE(ThrowsDbError([&] { conn.Open(Path("missing.db"), false, "", SQLITE_OPEN_READONLY); },
                            SQLITE_CANTOPEN, "unable to open database file"));
  EXPECT_NE(::access(Path("missing.db").c_str(), F_OK), 0);
  // Must exist, and it does: read-write.
  conn.Open(Path("ro.db"), true, kRawKeyA, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(conn.Execute("insert into t values(2)"));
  // The three-argument form's flags create; flags naming no access mode are
  // refused by the engine, which then has no handle.
  conn.Open(Path("new.db"), false, "", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn.Execute("create table n(x)"));
  EXPECT_TRUE(ThrowsDbError([&] { conn.Open(Path("other.db"), false, "", 0); }, SQLITE_MISUSE,
                            sqlite3_errstr(SQLITE_MISUSE)));
  // A failed Open also gives up the database that was open before it, here new.db.
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_NE(::access(Path("other.db").c_str(), F_OK), 0);
}

TEST_F(ConnFactsTest, LastRowIdChangesAndBusyTimeout) {
  CSQLite3Conn closed;
  // Without an open database the getters give 0 and the setter gives false; none of them throws.
  EXPECT_EQ(closed.GetLastInsertRowId(), 0);
  EXPECT_EQ(closed.GetChanges(), 0);
  EXPECT_FALSE(closed.SetBusyTimeout(10));

  CSQLite3Conn conn;
  conn.Open(Path("f.db"), false, "");
  EXPECT_EQ(conn.GetLastInsertRowId(), 0);
  conn.Execute("create table t(id integer primary key, v); insert into t values(41, 'a');");
  EXPECT_EQ(conn.GetLastInsertRowId(), 41);
  conn.Execute("insert into t(v) values('b'), ('c'), ('d')");
  // The new rows continue from the explicit id 41 and get 42, 43 and 44. The last one is reported,
  // while the change count covers all three.
  EXPECT_EQ(conn.GetLastInsertRowId(), 44);
  EXPECT_EQ(conn.GetChanges(), 3);
  conn.Execute("update t set v = 'x' where id > 42");
  // Of the ids 41 to 44, only 43 and 44 are above 42.
  EXPECT_EQ(conn.GetChanges(), 2);
  EXPECT_TRUE(conn.SetBusyTimeout(0));
  // Zero and negative timeouts are accepted too; SQLite takes them as no waiting.
  EXPECT_TRUE(conn.SetBusyTimeout(-5));
  EXPECT_TRUE(conn.SetBusyTimeout(100));
}

TEST_F(ConnFactsTest, RekeyAndIsKeyValid) {
  MakeDb("k.db", kRawKeyA);
  CSQLite3Conn conn;
  conn.Open(Path("k.db"), true, kRawKeyA);
  EXPECT_TRUE(conn.IsKeyValid());
  conn.Rekey(kRawKeyB);
  EXPECT_TRUE(conn.IsKeyValid());
  // Written under the new key by the connection that did the rekey. It is the second row, which
  // the count of 2 below looks for after reopening.
  EXPECT_TRUE(conn.Execute("insert into t values(2)"));
  EXPECT_TRUE(conn.Close());

  struct SCase {
    const char* pszLabel;
    bool bEncrypt;
    const char* pszKey;
    bool bValid;
  };
  for (const SCase& c :
       {SCase{"new key", true, kRawKeyB, true}, SCase{"old key", true, kRawKeyA, false},
        SCase{"no key", false, "", false}}) {
    SCOPED_TRACE(c.pszLabel);
    // Open succeeds even with a wrong key or none. The mismatch shows only when the file is first
    // read, which IsKeyValid does.
    conn.Open(Path("k.db"), c.bEncrypt, c.pszKey);
    EXPECT_EQ(conn.IsKeyValid(), c.bValid);
    if (c.bValid) {
      EXPECT_EQ(ombrel_test::RawQueryInt(Path("k.db"), c.pszKey, "select count(*) from t"), 2);
    } else {
      // Has to come before the Execute below, because it checks the error that IsKeyValid itself
      // left on the connection.
      EXPECT_TRUE(
          ombrel_test::LastErrorIs(conn, SQLITE_NOTADB, "file is encrypted or is not a database"));
      EXPECT_TRUE(ThrowsDbError([&] { conn.Execute("select * from t"); }, SQLITE_NOTADB,
                                "file is encrypted or is not a database"));
    }
  }
  // A plain file: no key is right; the engine would leave it plain and call
  // that a success, so Rekey refuses.
  MakeDb("p.db", "");
  conn.Open(Path("p.db"), false, "");
  EXPECT_TRUE(conn.IsKeyValid());
  EXPECT_TRUE(ThrowsDbError([&] { conn.Rekey(kRawKeyA); }, SQLITE_MISUSE,
                            "CSQLite3Conn::Rekey, the database was opened without a key"));
  // The first 15 bytes of a plain SQLite file. The 16th is a NUL, which the literal compared here
  // does not include.
  EXPECT_EQ(ombrel_test::ReadFileBytes(Path("p.db")).substr(0, 15), "SQLite format 3");
  conn.Close();
  EXPECT_FALSE(conn.IsKeyValid());
  EXPECT_TRUE(ThrowsDbError([&] { conn.Rekey(kRawKeyA); }, SQLITE_MISUSE,
                            "CSQLite3Conn::Rekey, the connection is not open"));
}

}  // namespace
