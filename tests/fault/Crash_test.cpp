// Crash harness: a child process runs numbered transactions through the
// library and is killed with SIGKILL at a random moment; the parent reopens
// the file and checks that it is intact, that every transaction whose Commit
// returned true is there, and that no transaction is there in part.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "FaultHarness.h"
#include "SharedFileTest.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;

const ombrel_fault::SJournalMode kConfigs[] = {
    {"RollbackJournalPlain", false, false},
    {"RollbackJournalKeyed", false, true},
    {"WalPlain", true, false},
    {"WalKeyed", true, true},
};

constexpr int kKillsPerConfig = 55;  // 220 in all

void OpenDb(CSQLite3Conn& conn, const std::string& strPath, bool bKeyed) {
  conn.Open(strPath, bKeyed, bKeyed ? ombrel_fault::kRawKeyA : "");
}

// The child: transactions iFirst, iFirst + 1, ... each with three rows of
// varying size and a matching update of the total, reporting each number
// after its Commit returned true.
int RunWriter(const std::string& strPath, bool bKeyed, int iFirst, unsigned uSeed, int iFd) {
  CSQLite3Conn conn;
  OpenDb(conn, strPath, bKeyed);
  std::minstd_rand rng(uSeed);
  for (int k = iFirst; k < iFirst + 100000; ++k) {
    if (!conn.Begin()) return 2;
    std::string strSql;
    for (int iPart = 0; iPart < 3; ++iPart) {
      strSql += "insert into tx values(" + std::to_string(k) + ", " + std::to_string(iPart) +
                ", randomblob(" + std::to_string(50 + rng() % 1500) + "));";
    }
    strSql += "update total set n = n + 1;";
    if (rng() % 8 == 0) {
      strSql += "delete from tx where k % 7 = 3 and k < " + std::to_string(k - 20) + ";";
    }
    conn.Execute(strSql);
    if (!conn.Commit()) return 3;
    if (!ombrel_fault::WriteNumber(iFd, k)) return 4;
  }
  return 0;
}

class CrashTest : public ombrel_test::TempDirTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CrashTest, KilledWriterLosesNoCommittedTransaction) {
  const ombrel_fault::SJournalMode& config = kConfigs[GetParam()];
  const std::string strPath = Path("crash.db");
  {
    CSQLite3Conn conn;
    OpenDb(conn, strPath, config.bKeyed);
    if (config.bWal) conn.Execute("PRAGMA journal_mode=WAL");
    conn.Execute(
        "create table tx(k integer, part integer, payload blob);"
        "create index txk on tx(k);"
        "create table total(n integer); insert into total values(0);");
  }

  std::mt19937 rng(20261223u + static_cast<unsigned>(GetParam()));
  std::set<int> setCommitted;  // reported by a child, or found durable afterwards
  int iNext = 1;
  int iUnreported = 0;  // present after a kill without having been reported
  for (int iKill = 0; iKill < kKillsPerConfig; ++iKill) {
    SCOPED_TRACE("kill " + std::to_string(iKill));
    int aiPipe[2];
    ASSERT_EQ(::pipe(aiPipe), 0);
    const unsigned uSeed = static_cast<unsigned>(rng());
    const int iFirst = iNext;
    const pid_t pid = ombrel_fault::ForkChild([&] {
      ::close(aiPipe[0]);
      return RunWriter(strPath, config.bKeyed, iFirst, uSeed, aiPipe[1]);
    });
    ASSERT_GT(pid, 0);
    ::close(aiPipe[1]);
    ::usleep(static_cast<useconds_t>(rng() % 30000));
    ::kill(pid, SIGKILL);
    const std::vector<std::int32_t> vecReported = ombrel_fault::ReadAllNumbers(aiPipe[0]);
    ::close(aiPipe[0]);
    const int iStatus = ombrel_fault::WaitChild(pid);
    ASSERT_TRUE(iStatus == 128 + SIGKILL || iStatus == 0) << "writer failed with " << iStatus;
    setCommitted.insert(vecReported.begin(), vecReported.end());

    CSQLite3Conn conn;
    OpenDb(conn, strPath, config.bKeyed);
    CSQLite3Recordset rs;
    conn.Execute("PRAGMA integrity_check", rs);
    ASSERT_EQ(rs.GetString(0), "ok");
    std::set<int> setPresent;
    conn.Execute("select k, count(*) from tx group by k", rs);
    for (; !rs.IsEOF(); rs.Next()) {
      EXPECT_EQ(rs.GetInt(1), 3) << "transaction " << rs.GetInt(0) << " is present in part";
      setPresent.insert(rs.GetInt(0));
    }
    const int iLastReported = vecReported.empty() ? iFirst - 1 : vecReported.back();
    for (int k : setPresent) {
      if (setCommitted.count(k) != 0) continue;
      // Only the transaction in flight may have committed without being
      // reported: the child was killed between Commit and the report.
      EXPECT_EQ(k, iLastReported + 1) << "transaction " << k << " appeared unreported";
      setCommitted.insert(k);
      ++iUnreported;
    }
    for (int k : setCommitted) {
      // Later transactions delete some earlier ones whole (k % 7 == 3).
      if (setPresent.count(k) == 0) {
        EXPECT_EQ(k % 7, 3) << "committed transaction " << k << " is missing";
      }
    }
    conn.Execute("select n from total", rs);
    EXPECT_EQ(rs.GetInt(0), static_cast<int>(setCommitted.size()));
    rs.Detach();
    if (!setCommitted.empty()) iNext = std::max(iNext, *setCommitted.rbegin() + 1);
  }
  std::printf("[fault-crash] mode=%s kills=%d committed=%zu unreported_but_durable=%d\n",
              config.pszName, kKillsPerConfig, setCommitted.size(), iUnreported);
  RecordProperty("kills", kKillsPerConfig);
  RecordProperty("committed", static_cast<int>(setCommitted.size()));
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest,
                         ::testing::Range<size_t>(0, sizeof kConfigs / sizeof kConfigs[0]),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           return std::string(kConfigs[param.param].pszName);
                         });

}  // namespace
