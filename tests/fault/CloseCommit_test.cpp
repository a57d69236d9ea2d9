// A transaction open at closing: Close never reports a lost transaction as
// success, and the members that cannot report (the destructor, Open on an
// open connection, move assignment) wait a bounded time for the locks, then
// roll back and say so in one debug line. Another connection (in this process
// or in a child process) holds a read transaction, which in rollback-journal
// mode refuses the writer's commit; in WAL mode readers never refuse it.
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "ChildProcess.h"
#include "FaultHarness.h"
#include "SharedFileTest.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;
using ombrel_test::LastCode;

class CloseCommitTest : public ombrel_fault::CSharedFileTest {
 protected:
  std::string Schema() const override { return "create table t(x)"; }
  // In rollback-journal mode a reader refuses the writer's commit.
  bool ReaderRefusesCommit() const { return !Mode().bWal; }

  // A deferred transaction that has read the table holds its read lock until
  // it ends.
  void BeginReading(CSQLite3Conn& reader) const {
    OpenDb(reader);
    ASSERT_TRUE(reader.Execute("begin"));
    ASSERT_EQ(Rows(reader), 0);
  }

  static void BeginAndInsert(CSQLite3Conn& writer) {
    ASSERT_TRUE(writer.Begin());
    ASSERT_TRUE(
        writer.Execute("insert into t values(1); insert into t values(2);"
                       "insert into t values(3);"));
  }

  static int Rows(CSQLite3Conn& conn) {
    CSQLite3Recordset rs;
    conn.Execute("select count(*) from t", rs);
    return rs.IsEOF() ? -1 : rs.GetInt(0);
  }

  int RowsNow() const {
    CSQLite3Conn conn;
    OpenDb(conn);
    return Rows(conn);
  }
};

TEST_P(CloseCommitTest, CloseRefusedByAReaderKeepsTheTransactionUntilItCommits) {
  CSQLite3Conn reader;
  BeginReading(reader);
  CSQLite3Conn writer;
  OpenDb(writer);
  BeginAndInsert(writer);
  ombrel_test::DebugCapture capture;
  if (ReaderRefusesCommit()) {
    EXPECT_FALSE(writer.Close()) << "a commit refused at closing counted as success";
    EXPECT_TRUE(writer.IsOpen());
    EXPECT_EQ(LastCode(writer), SQLITE_BUSY);
    EXPECT_EQ(sqlite3_get_autocommit(writer.GetConnectPtr()), 0) << "the transaction is gone";
    EXPECT_FALSE(writer.Close()) << "a retry while the reader still reads";
    EXPECT_TRUE(reader.Commit());
  }
  EXPECT_TRUE(writer.Close());
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_TRUE(capture.Lines().empty());
  reader.Close();
  EXPECT_EQ(RowsNow(), 3);
}

// Close refused, then Rollback: the caller chose to drop the rows.
TEST_P(CloseCommitTest, RollbackAfterARefusedCloseDropsTheRows) {
  if (!ReaderRefusesCommit()) GTEST_SKIP() << "readers never refuse a commit in WAL mode";
  CSQLite3Conn reader;
  BeginReading(reader);
  CSQLite3Conn writer;
  OpenDb(writer);
  BeginAndInsert(writer);
  ASSERT_FALSE(writer.Close());
  EXPECT_TRUE(writer.Rollback());
  EXPECT_TRUE(writer.Close());
  reader.Close();
  EXPECT_EQ(RowsNow(), 0);
}

// The members that cannot report: with a reader that keeps its lock past the
// bounded wait, the transaction is rolled back and one line says so, with
// the commit's code and message; in WAL mode they commit.
TEST_P(CloseCommitTest, MembersThatCannotReportRollBackWithOneLine) {
  const std::string strPath = m_strPath;
  const std::string strOther = Path("other.db");
  const struct {
    const char* pszName;
    void (*pfnEnd)(std::unique_ptr<CSQLite3Conn>& pWriter, const std::string& strOther);
  } kEnds[] = {
      {"destructor", [](std::unique_ptr<CSQLite3Conn>& p, const std::string&) { p.reset(); }},
      {"open-on-open", [](std::unique_ptr<CSQLite3Conn>& p,
                          const std::string& strOtherPath) { p->Open(strOtherPath, false, ""); }},
      {"move-assignment",
       [](std::unique_ptr<CSQLite3Conn>& p, const std::string&) { *p = CSQLite3Conn(); }},
  };
  for (const auto& end : kEnds) {
    SCOPED_TRACE(end.pszName);
    CSQLite3Conn reader;
    BeginReading(reader);
    auto pWriter = std::make_unique<CSQLite3Conn>();
    OpenDb(*pWriter);
    BeginAndInsert(*pWriter);
    ombrel_test::DebugCapture capture;
    end.pfnEnd(pWriter, strOther);
    const std::vector<std::string> vecLines = capture.Lines();
    pWriter.reset();
    reader.Close();
    if (ReaderRefusesCommit()) {
      EXPECT_EQ(vecLines, std::vector<std::string>{
                              " ======= sqlite error, code[5], message[database is locked (commit "
                              "at close failed: transaction rolled back)] ======= "});
      EXPECT_EQ(RowsNow(), 0);
    } else {
      EXPECT_TRUE(vecLines.empty());
      EXPECT_EQ(RowsNow(), 3);
    }
    CSQLite3Conn cleanup;
    OpenDb(cleanup);
    cleanup.Execute("delete from t");
  }
}

// Two processes: a child reads; the parent's Close is refused until the
// child's read ends, then commits every row. A destructor whose reader ends
// within the bounded wait commits too, without a line.
TEST_P(CloseCommitTest, ReaderInAnotherProcess) {
  int aiReady[2];
  int aiGo[2];
  ASSERT_EQ(::pipe(aiReady), 0);
  ASSERT_EQ(::pipe(aiGo), 0);
  // The child is forked before this process opens anything.
  const pid_t pid = ombrel_fault::ForkChild([&] {
    ::close(aiReady[0]);
    ::close(aiGo[1]);
    for (int iRound = 0; iRound < 2; ++iRound) {
      CSQLite3Conn reader;
      OpenDb(reader);
      // The parent may still be committing the last round.
      sqlite3_busy_timeout(reader.GetConnectPtr(), 10000);
      if (!reader.Execute("begin") || Rows(reader) < 0) return 30;
      ombrel_fault::WriteNumber(aiReady[1], 1);
      std::int32_t iDelayMs = 0;
      if (!ombrel_fault::ReadNumber(aiGo[0], iDelayMs)) return 31;
      ::usleep(static_cast<useconds_t>(iDelayMs) * 1000u);
      if (!reader.Commit()) return 32;
    }
    return 0;
  });
  ASSERT_GT(pid, 0);
  ::close(aiReady[1]);
  ::close(aiGo[0]);
  std::int32_t iReady = 0;

  // Round 1: Close.
  ASSERT_TRUE(ombrel_fault::ReadNumber(aiReady[0], iReady));
  CSQLite3Conn writer;
  OpenDb(writer);
  BeginAndInsert(writer);
  if (ReaderRefusesCommit()) {
    EXPECT_FALSE(writer.Close());
    EXPECT_EQ(LastCode(writer), SQLITE_BUSY);
  }
  ombrel_fault::WriteNumber(aiGo[1], 0);
  // The child's commit and this Close race; the engine's busy timeout
  // covers the moment in between.
  sqlite3_busy_timeout(writer.GetConnectPtr(), 10000);
  EXPECT_TRUE(writer.Close());
  EXPECT_EQ(RowsNow(), 3);

  // Round 2: the destructor, the reader ending after 200 ms, well within
  // the bounded wait.
  ASSERT_TRUE(ombrel_fault::ReadNumber(aiReady[0], iReady));
  {
    ombrel_test::DebugCapture capture;
    {
      CSQLite3Conn dropped;
      OpenDb(dropped);
      ASSERT_TRUE(dropped.Begin());
      ASSERT_TRUE(dropped.Execute("insert into t values(4)"));
      ombrel_fault::WriteNumber(aiGo[1], 200);
    }
    EXPECT_TRUE(capture.Lines().empty());
  }
  ::close(aiReady[0]);
  ::close(aiGo[1]);
  EXPECT_EQ(ombrel_fault::WaitChild(pid), 0);
  EXPECT_EQ(RowsNow(), 4);
}

OMBREL_INSTANTIATE_SHARED_MODES(CloseCommitTest);

}  // namespace
