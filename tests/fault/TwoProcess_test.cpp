// Two processes on one file: the write lock taken by Begin, readers beside a
// writer, increments that must not be lost, and the engine's busy timeout.
// These prove engine behaviour the library relies on for its promise that
// Begin takes the write lock at once (false with SQLITE_BUSY while another
// process holds it, no exception), that readers still read beside a writer,
// and that the busy timeout set on GetConnectPtr() applies to Begin.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ChildProcess.h"
#include "FaultHarness.h"
#include "SharedFileTest.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;

// True when the connection's last error is SQLITE_BUSY or an extended form.
bool LastIsBusy(const CSQLite3Conn& conn) {
  return (ombrel_test::LastCode(conn) & 0xff) == SQLITE_BUSY;
}

class TwoProcessTest : public ombrel_fault::CSharedFileTest {
 protected:
  std::string Schema() const override {
    return "create table t(x); insert into t values(1); create table counter(v integer);"
           "insert into counter values(0);";
  }

  static int Count(CSQLite3Conn& conn, const char* pszSql) {
    CSQLite3Recordset rs;
    conn.Execute(pszSql, rs);
    return rs.IsEOF() ? -1 : rs.GetInt(0);
  }
};

// What the other process saw; each field is sent through a pipe.
enum EReport {
  kBeginWhileHeld,  // Begin's result while the parent holds the write lock
  kCodeWhileHeld,   // GetLastErrorCode afterwards
  kRowsWhileHeld,   // rows it read meanwhile (committed data only)
  kRowsAfter,       // rows it read after the parent committed
  kBeginAfter,      // Begin's result after the parent committed
  kReportCount
};

TEST_P(TwoProcessTest, OpenBeginMakesOtherBeginBusyWhileReadersRead) {
  // The child is forked before this process opens anything: the engine's
  // per-process lock bookkeeping must not be inherited across fork.
  int aiReport[2];
  int aiGo[2];
  ASSERT_EQ(::pipe(aiReport), 0);
  ASSERT_EQ(::pipe(aiGo), 0);
  const pid_t pid = ombrel_fault::ForkChild([&] {
    ::close(aiReport[0]);
    ::close(aiGo[1]);
    std::int32_t iGo = 0;
    ombrel_fault::ReadNumber(aiGo[0], iGo);  // the parent holds the write lock
    CSQLite3Conn other;
    OpenDb(other);
    const bool bBegin = other.Begin();
    const int iCode = ombrel_test::LastCode(other);
    ombrel_fault::WriteNumber(aiReport[1], bBegin ? 1 : 0);
    ombrel_fault::WriteNumber(aiReport[1], iCode);
    ombrel_fault::WriteNumber(aiReport[1], Count(other, "select count(*) from t"));
    ombrel_fault::ReadNumber(aiGo[0], iGo);  // the parent has committed
    ombrel_fault::WriteNumber(aiReport[1], Count(other, "select count(*) from t"));
    const bool bBeginAfter = other.Begin();
    ombrel_fault::WriteNumber(aiReport[1], bBeginAfter ? 1 : 0);
    if (bBeginAfter) other.Commit();
    return 0;
  });
  ASSERT_GT(pid, 0);
  ::close(aiReport[1]);
  ::close(aiGo[0]);
  CSQLite3Conn conn;
  OpenDb(conn);
  ASSERT_TRUE(conn.Begin());
  ASSERT_TRUE(conn.Execute("insert into t values(2)"));
  ombrel_fault::WriteNumber(aiGo[1], 1);
  std::int32_t aiSeen[kReportCount] = {};
  for (int i = 0; i < kRowsAfter; ++i)
    ASSERT_TRUE(ombrel_fault::ReadNumber(aiReport[0], aiSeen[i]));
  EXPECT_TRUE(conn.Commit());
  ombrel_fault::WriteNumber(aiGo[1], 1);
  for (int i = kRowsAfter; i < kReportCount; ++i) {
    ASSERT_TRUE(ombrel_fault::ReadNumber(aiReport[0], aiSeen[i]));
  }
  ::close(aiReport[0]);
  ::close(aiGo[1]);
  EXPECT_EQ(ombrel_fault::WaitChild(pid), 0);

  EXPECT_EQ(aiSeen[kBeginWhileHeld], 0) << "Begin succeeded while another process held the lock";
  EXPECT_EQ(aiSeen[kCodeWhileHeld], SQLITE_BUSY);
  EXPECT_EQ(aiSeen[kRowsWhileHeld], 1) << "a reader saw uncommitted data, or none";
  EXPECT_EQ(aiSeen[kRowsAfter], 2);
  EXPECT_EQ(aiSeen[kBeginAfter], 1);
}

TEST_P(TwoProcessTest, IncrementsFromTwoProcessesAreNotLost) {
  constexpr int kIncrements = 150;
  auto increment = [&] {
    CSQLite3Conn conn;
    OpenDb(conn);
    for (int i = 0; i < kIncrements; ++i) {
      while (!conn.Begin()) {
        if (!LastIsBusy(conn)) return 10;
        ::sched_yield();
      }
      // Read, then write back: a lost update shows in the final count.
      const int iValue = Count(conn, "select v from counter");
      conn.Execute("update counter set v = " + std::to_string(iValue + 1));
      while (!conn.Commit()) {
        if (!LastIsBusy(conn)) return 11;
        ::sched_yield();
      }
    }
    return 0;
  };
  const pid_t pidA = ombrel_fault::ForkChild(increment);
  const pid_t pidB = ombrel_fault::ForkChild(increment);
  ASSERT_GT(pidA, 0);
  ASSERT_GT(pidB, 0);
  EXPECT_EQ(ombrel_fault::WaitChild(pidA), 0);
  EXPECT_EQ(ombrel_fault::WaitChild(pidB), 0);
  CSQLite3Conn conn;
  OpenDb(conn);
  EXPECT_EQ(Count(conn, "select v from counter"), 2 * kIncrements);
}

TEST_P(TwoProcessTest, BusyTimeoutMakesBeginWait) {
  using Clock = std::chrono::steady_clock;
  int aiReady[2];
  int aiRelease[2];
  ASSERT_EQ(::pipe(aiReady), 0);
  ASSERT_EQ(::pipe(aiRelease), 0);
  const pid_t pid = ombrel_fault::ForkChild([&] {
    ::close(aiReady[0]);
    ::close(aiRelease[1]);
    CSQLite3Conn holder;
    OpenDb(holder);
    if (!holder.Begin()) return 20;
    ombrel_fault::WriteNumber(aiReady[1], 1);
    std::int32_t iDelayMs = 0;
    ombrel_fault::ReadNumber(aiRelease[0], iDelayMs);
    ::usleep(static_cast<useconds_t>(iDelayMs) * 1000u);
    return holder.Commit() ? 0 : 21;
  });
  ASSERT_GT(pid, 0);
  ::close(aiReady[1]);
  ::close(aiRelease[0]);
  std::int32_t iReady = 0;
  ASSERT_TRUE(ombrel_fault::ReadNumber(aiReady[0], iReady));

  CSQLite3Conn conn;
  OpenDb(conn);
  ASSERT_EQ(sqlite3_busy_timeout(conn.GetConnectPtr(), 300), SQLITE_OK);
  auto t0 = Clock::now();
  EXPECT_FALSE(conn.Begin());
  const auto msRefused =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_TRUE(ombrel_test::LastErrorIs(conn, SQLITE_BUSY, "database is locked"));
  EXPECT_GE(msRefused, 200) << "Begin gave up before the busy timeout";

  // With a long timeout Begin waits until the holder commits (after 200 ms).
  ASSERT_EQ(sqlite3_busy_timeout(conn.GetConnectPtr(), 20000), SQLITE_OK);
  ombrel_fault::WriteNumber(aiRelease[1], 200);
  t0 = Clock::now();
  EXPECT_TRUE(conn.Begin());
  const auto msWaited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_TRUE(conn.Commit());
  ::close(aiReady[0]);
  ::close(aiRelease[1]);
  EXPECT_EQ(ombrel_fault::WaitChild(pid), 0);
  EXPECT_GE(msWaited, 100) << "Begin did not wait for the holder";
  std::printf(
      "[fault-twoproc] mode=%s refused_after_ms=%lld (timeout 300) waited_ms=%lld "
      "(holder released after 200)\n",
      Mode().pszName, static_cast<long long>(msRefused), static_cast<long long>(msWaited));
}

OMBREL_INSTANTIATE_SHARED_MODES(TwoProcessTest);

}  // namespace
