// The connection's life: open, re-open, close and destruction (each of which
// commits), moves, the refused close, handles released while statements are
// still alive, and opens that fail.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;
using ombrel_test::DebugCapture;
using ombrel_test::DebugLine;
using ombrel_test::kRawKeyA;
using ombrel_test::LastErrorIs;
using ombrel_test::LastErrorRefused;
using ombrel_test::Prepare;
using ombrel_test::RawCanWrite;
using ombrel_test::RawQueryInt;
using ombrel_test::StmtGuard;
using ombrel_test::ThrowsDbError;

// Follows one SQLite handle from the moment an object opens it until the file is free again. The
// tests drive an object through Open, Execute, Close, a move or destruction, then look at the
// database file from outside with helpers that take a path and a key instead of the object. Those
// outside checks tell a commit from a rollback by the row count, and a released file from a held
// one by whether another writer gets in. Live statements and recordsets are the complication: they
// make Close refuse, and they decide when a dropped handle is really freed.
static_assert(ombrel_test::kIsSoleOwner<CSQLite3Conn>);

// The base is written with its namespace because both fixtures have the same name; the TEST_F
// lines below use this one.
class ConnTest : public ombrel_test::ConnTest {
 protected:
  // Opens `strName` without a key and creates table t holding `iRows` rows.
  void OpenWithTable(CSQLite3Conn& conn, const std::string& strName, int iRows = 0) {
    conn.Open(Path(strName), false, "");
    // A fatal assertion needs a function returning void and leaves only that function, so a test
    // calling this helper runs on after a failure here.
    ASSERT_TRUE(conn.Execute("create table t(id integer primary key, v text)"));
    for (int i = 1; i <= iRows; ++i) {
      // The ids run from 1 to iRows, so a test that asks for one row can insert id 2 itself
      // without a clash.
      ASSERT_TRUE(conn.Execute("insert into t(id, v) values(" + std::to_string(i) + ", 'x')"));
    }
  }
  // Reads through the path, not through the object under test, so rows of a transaction still open
  // there are not counted.
  long long Rows(const std::string& strName) {
    return RawQueryInt(Path(strName), "", "select count(*) from t");
  }
};

TEST_F(ConnTest, OpenCreatesAMissingFileEmpty) {
  for (const bool bEncrypt : {false, true}) {
    SCOPED_TRACE(bEncrypt ? "keyed" : "plain");
    const std::string strPath = Path(bEncrypt ? "keyed.db" : "plain.db");
    ASSERT_FALSE(fs::exists(strPath));
    CSQLite3Conn conn;
    conn.Open(strPath, bEncrypt, kRawKeyA);
    EXPECT_TRUE(conn.IsOpen());
    EXPECT_NE(conn.GetConnectPtr(), nullptr);
    ASSERT_TRUE(fs::exists(strPath));
    // Giving a key writes no page either: SQLite puts its header down with the first change, so
    // both passes expect 0 bytes.
    EXPECT_EQ(fs::file_size(strPath), 0u);  // nothing written yet
  }
}

TEST_F(ConnTest, PathBytesPassUnchanged) {
  // A hex escape takes in every hex digit after it. Here the letter t and the blank end the two
  // sequences; a letter from a to f in their place would change the bytes.
  const std::string strName = "d\xC3\xA4t \xE2\x82\xAC 'q'.db";  // UTF-8, a blank, quotes
  CSQLite3Conn conn;
  conn.Open(Path(strName), false, "");
  ASSERT_TRUE(conn.Execute("create table t(id integer primary key, v text)"));
  ASSERT_TRUE(conn.Close());
  EXPECT_TRUE(fs::exists(Path(strName)));
  EXPECT_EQ(Rows(strName), 0);
}

TEST_F(ConnTest, ClosedObjectRefusesQuietly) {
  DebugCapture capture;
  CSQLite3Conn conn;
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(conn.GetConnectPtr(), nullptr);
  // Having nothing to close counts as success, however often it is asked.
  EXPECT_TRUE(conn.Close());
  EXPECT_TRUE(conn.Close());
  EXPECT_FALSE(conn.Execute("create table t(a)"));
  EXPECT_FALSE(conn.Execute(static_cast<sqlite3_stmt*>(nullptr)));
  EXPECT_FALSE(conn.Begin());
  EXPECT_FALSE(conn.Commit());
  EXPECT_FALSE(conn.Rollback());
  CSQLite3Recordset rs;
  EXPECT_FALSE(conn.Execute("select 1", rs));
  EXPECT_FALSE(rs.IsAttach());
  EXPECT_TRUE(LastErrorRefused(conn));
  // Building a CSQlite3Error writes a debug line, so an empty capture shows that the refusals
  // above are plain return values.
  EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(ConnTest, CloseClosesAndLastErrorThenRefuses) {
  CSQLite3Conn conn;
  OpenWithTable(conn, "a.db");
  EXPECT_TRUE(LastErrorIs(conn, SQLITE_OK, "not an error"));

  EXPECT_TRUE(conn.Close());
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(conn.GetConnectPtr(), nullptr);
  EXPECT_TRUE(LastErrorRefused(conn));
  EXPECT_TRUE(conn.Close());
  EXPECT_TRUE(RawCanWrite(Path("a.db"), ""));
}

// Every way a connection goes away or is replaced commits an open transaction
// and releases the file.
TEST_F(ConnTest, EveryCloseCommitsAnOpenTransaction) {
  struct Case {
    const char* pszName;
    std::function<void(std::unique_ptr<CSQLite3Conn>&, const std::string&)> end;
  };
  const Case cases[] = {
      {"Close", [](auto& p, const auto&) { EXPECT_TRUE(p->Close()); }},
      {"destructor", [](auto& p, const auto&) { p.reset(); }},
      {"Open of another file", [](auto& p, const auto& d) { p->Open(d + "/other.db", false, ""); }},
      {"Open of the same file", [](auto& p, const auto& d) { p->Open(d + "/a.db", false, ""); }},
      {"move assignment", [](auto& p, const auto&) { *p = CSQLite3Conn(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Two of the endings leave a.db in use until the end of their pass, and every pass creates
    // table t anew, which would fail on a file left from the pass before.
    fs::remove(Path("a.db"));
    auto pConn = std::make_unique<CSQLite3Conn>();
    OpenWithTable(*pConn, "a.db", 1);
    ASSERT_TRUE(pConn->Begin());
    ASSERT_TRUE(pConn->Execute("insert into t(id, v) values(2, 'in transaction')"));
    EXPECT_FALSE(RawCanWrite(Path("a.db"), ""));  // the transaction holds the write lock

    c.end(pConn, Dir());
    // One row was committed by the setup and one was pending: 2 means the ending committed, 1
    // would mean it rolled back.
    EXPECT_EQ(Rows("a.db"), 2);
    // The pointer is null after the destructor case, and the object is closed after Close and
    // after the move assignment, so only the two Open cases get in here. Begin would return false
    // if the old transaction had been carried over.
    if (pConn && pConn->IsOpen()) {  // a re-opened connection is a fresh one
      EXPECT_TRUE(pConn->Begin());
      EXPECT_TRUE(pConn->Rollback());
    }
    pConn.reset();
    EXPECT_TRUE(RawCanWrite(Path("a.db"), ""));
  }
}

TEST_F(ConnTest, ReopenMovesToTheNewFile) {
  CSQLite3Conn conn;
  OpenWithTable(conn, "a.db", 1);
  conn.Open(Path("b.db"), false, "");
  EXPECT_TRUE(conn.IsOpen());
  ASSERT_TRUE(conn.Execute("create table b(x)"));
  EXPECT_TRUE(RawCanWrite(Path("a.db"), ""));  // the first file is released
  // The table must exist in b.db alone; finding it here would mean that the statement still went
  // to the old handle.
  EXPECT_EQ(RawQueryInt(Path("a.db"), "", "select count(*) from sqlite_master where name = 'b'"),
            0);
  EXPECT_EQ(RawQueryInt(Path("b.db"), "", "select count(*) from sqlite_master where name = 'b'"),
            1);
}

TEST_F(ConnTest, CloseIsRefusedWhileAStatementIsAlive) {
  CSQLite3Conn conn;
  OpenWithTable(conn, "a.db", 2);
  sqlite3* pDb = conn.GetConnectPtr();
  {
    // The inner block bounds the guard's life: the statement has to be finalized before the Close
    // that is expected to succeed.
    StmtGuard stmt;
    Prepare(pDb, "insert into t(v) values('late')", stmt);
    // The statement is only prepared, not yet stepped. Its existence is enough for the refusal.
    EXPECT_FALSE(conn.Close());
    EXPECT_TRUE(conn.IsOpen());
    EXPECT_EQ(conn.GetConnectPtr(), pDb);
    EXPECT_TRUE(conn.Execute(stmt.Get()));  // still fully usable
    // Having run to its end does not help: the statement still exists until it is finalized.
    EXPECT_FALSE(conn.Close());
  }
  EXPECT_TRUE(conn.Close());
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(Rows("a.db"), 3);
}

TEST_F(ConnTest, MoveConstructionTakesTheHandle) {
  CSQLite3Conn source;
  OpenWithTable(source, "a.db", 1);
  sqlite3* pDb = source.GetConnectPtr();

  CSQLite3Conn target(std::move(source));
  EXPECT_EQ(target.GetConnectPtr(), pDb);
  EXPECT_TRUE(target.IsOpen());
  EXPECT_FALSE(source.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from is closed
  EXPECT_EQ(source.GetConnectPtr(), nullptr);
  EXPECT_FALSE(source.Execute("insert into t(v) values('no')"));
  EXPECT_TRUE(source.Close());
  EXPECT_TRUE(target.Execute("insert into t(v) values('yes')"));

  source.Open(Path("b.db"), false, "");  // a moved-from object opens again
  EXPECT_TRUE(source.IsOpen());
  // The target still holds pDb open, so its address cannot have been reused and the comparison
  // proves a second handle.
  EXPECT_NE(source.GetConnectPtr(), pDb);
  EXPECT_TRUE(target.Close());
  // The setup row plus 'yes'. A count of 3 would mean that the insert through the moved-from
  // object had reached the file.
  EXPECT_EQ(Rows("a.db"), 2);
}

// The handle moves, not a copy of it: a recordset attached before the move
// keeps reading through the new owner, which cannot close before it detaches.
TEST_F(ConnTest, MovedConnectionKeepsItsRecordsets) {
  // Held by pointer so that the source can be destroyed while the target and the recordset live
  // on.
  auto pSource = std::make_unique<CSQLite3Conn>();
  OpenWithTable(*pSource, "a.db", 3);
  CSQLite3Recordset rs;
  ASSERT_TRUE(pSource->Execute("select id from t order by id", rs));
  CSQLite3Conn target(std::move(*pSource));
  pSource.reset();  // destroying the moved-from object touches nothing
  EXPECT_EQ(rs.GetInt(0), 1);
  EXPECT_TRUE(rs.Next());
  EXPECT_EQ(rs.GetInt(0), 2);
  // The attached recordset keeps its statement alive, which blocks the new owner just as it would
  // have blocked the old one.
  EXPECT_FALSE(target.Close());
  rs.Detach();
  EXPECT_TRUE(target.Close());
}

TEST_F(ConnTest, MoveAssignmentOntoAnOpenConnectionCommitsIt) {
  CSQLite3Conn target;
  OpenWithTable(target, "a.db", 1);
  ASSERT_TRUE(target.Begin());
  ASSERT_TRUE(target.Execute("insert into t(id, v) values(2, 'pending')"));

  CSQLite3Conn source;
  OpenWithTable(source, "b.db");
  sqlite3* pSourceDb = source.GetConnectPtr();

  target = std::move(source);
  EXPECT_EQ(target.GetConnectPtr(), pSourceDb);
  EXPECT_FALSE(source.IsOpen());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Rows("a.db"), 2);     // committed, not rolled back
  EXPECT_TRUE(RawCanWrite(Path("a.db"), ""));
  EXPECT_TRUE(target.Execute("insert into t(v) values('into b')"));
  EXPECT_TRUE(target.Close());
  // This table started with no rows, so the single row is the one written through the target after
  // the move.
  EXPECT_EQ(Rows("b.db"), 1);
}

TEST_F(ConnTest, SelfMoveAssignmentKeepsTheConnection) {
  CSQLite3Conn conn;
  OpenWithTable(conn, "a.db", 1);
  sqlite3* pDb = conn.GetConnectPtr();
  // Moving through a reference avoids the warning some compilers give for a self-move written out
  // directly.
  CSQLite3Conn& alias = conn;
  conn = std::move(alias);
  // Move assignment closes what the target holds before taking over the source's handle. With both
  // being one object, doing that without a check would close the only handle.
  EXPECT_EQ(conn.GetConnectPtr(), pDb);
  EXPECT_TRUE(conn.Execute("insert into t(v) values('still open')"));
  EXPECT_TRUE(conn.Close());
  EXPECT_EQ(Rows("a.db"), 2);
}

// A connection that is destroyed, re-opened or overwritten while one of the
// caller's statements is alive cannot close at once. Its handle must still be
// released when the statement is finalized: memory, descriptor and locks.
TEST_F(ConnTest, HandleReplacedWhileAStatementLivesIsFreedAtFinalize) {
  struct Case {
    const char* pszName;
    std::function<void(std::unique_ptr<CSQLite3Conn>&, const std::string&)> drop;
  };
  const Case cases[] = {
      {"destructor", [](auto& p, const auto&) { p.reset(); }},
      {"Open of another file", [](auto& p, const auto& d) { p->Open(d + "/other.db", false, ""); }},
      {"Open of the same file", [](auto& p, const auto& d) { p->Open(d + "/a.db", false, ""); }},
      {"move assignment", [](auto& p, const auto&) { *p = CSQLite3Conn(); }},
      {"refused Close, then destructor",
       [](auto& p, const auto&) {
         EXPECT_FALSE(p->Close());
         p.reset();
       }},
  };
  {  // one keyed open first, so that whatever the engine sets up once is in the baseline
    CSQLite3Conn warm;
    warm.Open(Path("warm.db"), true, kRawKeyA);
    // Opening does not use the key on any page yet; creating a table does, so this brings in the
    // engine's one-time setup for keyed files as well.
    warm.Execute("create table w(a)");
  }
  for (const bool bKeyed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.pszName) + (bKeyed ? ", keyed" : ", plain"));
      // The file must go before each pass: table t is created again, and a file left from a plain
      // pass could not be read with a key.
      fs::remove(Path("a.db"));
      const std::string strKey = bKeyed ? kRawKeyA : "";
      // This counts only memory that SQLite itself allocated, so the strings and smart pointers of
      // the test do not disturb the comparison.
      const sqlite3_int64 llBaseMem = sqlite3_memory_used();
      const int iBaseFds = ombrel_test::OpenFdCount();

      auto pConn = std::make_unique<CSQLite3Conn>();
      pConn->Open(Path("a.db"), bKeyed, strKey);
      ASSERT_TRUE(
          pConn->Execute("create table t(id integer primary key, v text);"
                         "insert into t(v) values('one'), ('two');"));
      StmtGuard stmt;
      Prepare(pConn->GetConnectPtr(), "select v from t order by id", stmt);
      ASSERT_EQ(sqlite3_step(stmt.Get()), SQLITE_ROW);  // a read in progress

      c.drop(pConn, Dir());
      // After an Open case the object owns a new handle, whose memory and descriptor would spoil
      // the comparison with the baseline. After a destructor case the pointer is already null and
      // this does nothing.
      pConn.reset();
      EXPECT_GT(sqlite3_memory_used(), llBaseMem);  // kept for the live statement

      stmt.Reset();
      // Exact equality is the point: a handle left behind would keep the figure above the baseline
      // even with the statement gone.
      EXPECT_EQ(sqlite3_memory_used(), llBaseMem);
      EXPECT_EQ(ombrel_test::OpenFdCount(), iBaseFds);

      CSQLite3Conn again;  // the file is whole and free
      again.Open(Path("a.db"), bKeyed, strKey);
      ASSERT_TRUE(again.Begin());
      EXPECT_TRUE(again.Execute("insert into t(v) values('three')"));
      EXPECT_TRUE(again.Commit());
      EXPECT_TRUE(again.Close());
      // Two rows from the setup and one from the new connection, read with the same key as the
      // file was made with.
      EXPECT_EQ(RawQueryInt(Path("a.db"), strKey, "select count(*) from t"), 3);
    }
  }
}

TEST_F(ConnTest, OpenOfAnUnusablePathThrowsAndLeavesTheObjectClosed) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  struct Case {
    const char* pszName;
    std::string strPath;
  };
  const Case cases[] = {
      {"missing directory", Path("missing/x.db")},
      {"a directory", Path("dir")},
      {"empty path component", Path("dir/")},
  };
  for (const bool bWasOpen : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.pszName) + (bWasOpen ? ", on an open object" : ""));
      // Six passes share these names, and both tables are created without "if not exists", so
      // leftovers would make the setup fail.
      fs::remove(Path("a.db"));
      fs::remove(Path("b.db"));
      CSQLite3Conn conn;
      if (bWasOpen) {
        OpenWithTable(conn, "a.db", 1);
        ASSERT_TRUE(conn.Begin());
        ASSERT_TRUE(conn.Execute("insert into t(v) values('pending')"));
      }
      // Starts after the setup, so the one line expected below can only come from the failed Open.
      DebugCapture capture;
      EXPECT_TRUE(ThrowsDbError([&] { conn.Open(c.strPath, false, ""); }, SQLITE_CANTOPEN,
                                "unable to open database file"));
      EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                     DebugLine(SQLITE_CANTOPEN, "unable to open database file")});
      EXPECT_FALSE(conn.IsOpen());
      EXPECT_EQ(conn.GetConnectPtr(), nullptr);
      EXPECT_FALSE(conn.Execute("select 1"));
      // Neither a missing parent directory nor a file inside the existing one may appear as a side
      // effect of the failure.
      EXPECT_FALSE(fs::exists(Path("missing")));
      EXPECT_TRUE(fs::is_directory(Path("dir")));
      EXPECT_TRUE(fs::is_empty(Path("dir")));
      if (bWasOpen) {
        EXPECT_EQ(Rows("a.db"), 2);  // the old connection was committed and closed
        EXPECT_TRUE(RawCanWrite(Path("a.db"), ""));
      }
      conn.Open(Path("b.db"), false, "");  // and the object is usable again
      EXPECT_TRUE(conn.Execute("create table b(x)"));
    }
  }
}

}  // namespace
