// ConvertFile against other processes: killed with SIGKILL at random moments
// (the crash harness's child processes), and beside a writer in another
// process.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ExportSupport.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQlite3Error;
using Ombrel::CSQLite3Recordset;
using ombrel_export_test::DumpFile;
using ombrel_export_test::JournalMode;
using ombrel_export_test::ReadCode;

struct SKeying {
  const char* pszName;
  bool bEncrypt;
  const char* pszKey;
};

// The conversions go round: encrypt, change the key, decrypt.
const SKeying kKeyings[] = {
    {"plain", false, ""},
    {"key A", true, ombrel_test::kRawKeyA},
    {"key B", true, ombrel_test::kRawKeyB},
};
constexpr size_t kKeyingCount = sizeof kKeyings / sizeof kKeyings[0];

const char kSiblingSuffix[] = "-ombrel-convert";

struct SCrashConfig {
  const char* pszName;
  bool bWal;
};

const SCrashConfig kCrashConfigs[] = {{"RollbackJournal", false}, {"Wal", true}};
constexpr int kKillsPerConfig = 60;  // 120 in all

class ConvertCrashTest : public ombrel_test::ConnTest,
                         public ::testing::WithParamInterface<size_t> {};

// The wall time of one whole conversion in a child, in microseconds: the
// window in which the kills are spread.
long TimeOneConversion(const std::string& strPath, size_t iFrom, size_t iTo) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ombrel_fault::ForkChild([&] {
    CSQLite3Conn::ConvertFile(strPath, kKeyings[iFrom].bEncrypt, kKeyings[iFrom].pszKey,
                              kKeyings[iTo].bEncrypt, kKeyings[iTo].pszKey);
    return 0;
  });
  const int iStatus = ombrel_fault::WaitChild(pid);
  EXPECT_EQ(iStatus, 0);
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

TEST_P(ConvertCrashTest, KilledConversionLeavesOneWholeState) {
  const SCrashConfig& config = kCrashConfigs[GetParam()];
  const std::string strPath = Path("crash.db");
  ombrel_export_test::MakeRichDb(strPath, false, "", config.bWal, 300);
  const std::vector<std::string> vecContent = DumpFile(strPath, false, "");
  const char* const pszMode = config.bWal ? "wal" : "delete";

  size_t iCurrent = 0;
  const long nWindow = TimeOneConversion(strPath, 0, 1) * 11 / 10 + 1;
  iCurrent = 1;
  std::mt19937 rng(20261225u + static_cast<unsigned>(GetParam()));
  int nOld = 0, nNew = 0, nFinished = 0, nSiblingLeft = 0, nPlainSiblingLeft = 0;
  int nModeLost = 0;
  for (int iKill = 0; iKill < kKillsPerConfig; ++iKill) {
    const size_t iNext = (iCurrent + 1) % kKeyingCount;
    const SKeying& from = kKeyings[iCurrent];
    const SKeying& to = kKeyings[iNext];
    SCOPED_TRACE("kill " + std::to_string(iKill) + ": " + from.pszName + " to " + to.pszName);
    const pid_t pid = ombrel_fault::ForkChild([&] {
      CSQLite3Conn::ConvertFile(strPath, from.bEncrypt, from.pszKey, to.bEncrypt, to.pszKey);
      return 0;
    });
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>(rng() % static_cast<unsigned long>(nWindow)));
    ::kill(pid, SIGKILL);
    const int iStatus = ombrel_fault::WaitChild(pid);
    ASSERT_TRUE(iStatus == 128 + SIGKILL || iStatus == 0) << "the conversion failed: " << iStatus;
    if (iStatus == 0) ++nFinished;

    // Exactly one of the two keyings reads the file, and what it reads is
    // the whole database.
    const int iOldCode = ReadCode(strPath, from.bEncrypt, from.pszKey);
    const int iNewCode = ReadCode(strPath, to.bEncrypt, to.pszKey);
    ASSERT_TRUE((iOldCode == 0) != (iNewCode == 0))
        << "old keying gives " << iOldCode << ", new keying gives " << iNewCode;
    const SKeying& now = iOldCode == 0 ? from : to;
    EXPECT_EQ(DumpFile(strPath, now.bEncrypt, now.pszKey), vecContent);
    {
      CSQLite3Conn conn;
      conn.Open(strPath, now.bEncrypt, now.pszKey);
      CSQLite3Recordset rs;
      conn.Execute("PRAGMA integrity_check", rs);
      EXPECT_EQ(rs.GetString(0), "ok");
    }
    // The copy has a name only from the moment it is complete until the
    // rename: a sibling left is the whole database under the new keying.
    if (ombrel_export_test::PathExists(strPath + kSiblingSuffix)) {
      ++nSiblingLeft;
      if (!to.bEncrypt) ++nPlainSiblingLeft;
      EXPECT_EQ(DumpFile(strPath + kSiblingSuffix, to.bEncrypt, to.pszKey), vecContent);
    }
    if (iOldCode == 0) {
      ++nOld;
      // A WAL database killed while in rollback mode for the conversion:
      // whole, but out of WAL mode. Put it back so every round starts alike.
      if (JournalMode(strPath, now.bEncrypt, now.pszKey) != pszMode) {
        ++nModeLost;
        CSQLite3Conn conn;
        conn.Open(strPath, now.bEncrypt, now.pszKey);
        conn.Execute(std::string("PRAGMA journal_mode=") + pszMode);
      }
    } else {
      ++nNew;
      EXPECT_EQ(JournalMode(strPath, now.bEncrypt, now.pszKey), pszMode);
      iCurrent = iNext;
    }
  }
  // The next conversion is never blocked by what the kills left.
  const size_t iNext = (iCurrent + 1) % kKeyingCount;
  CSQLite3Conn::ConvertFile(strPath, kKeyings[iCurrent].bEncrypt, kKeyings[iCurrent].pszKey,
                            kKeyings[iNext].bEncrypt, kKeyings[iNext].pszKey);
  EXPECT_EQ(DumpFile(strPath, kKeyings[iNext].bEncrypt, kKeyings[iNext].pszKey), vecContent);
  EXPECT_FALSE(ombrel_export_test::PathExists(strPath + kSiblingSuffix));
  std::printf(
      "[export-crash] mode=%s kills=%d window_us=%ld old=%d new=%d finished=%d "
      "sibling_left=%d plain_sibling_left=%d wal_mode_lost=%d\n",
      config.pszName, kKillsPerConfig, nWindow, nOld, nNew, nFinished, nSiblingLeft,
      nPlainSiblingLeft, nModeLost);
  RecordProperty("kills", kKillsPerConfig);
  RecordProperty("old", nOld);
  RecordProperty("new", nNew);
  // A sibling is left only by a kill between the two system calls that name
  // the copy and rename it (a copy written under its name all along was left
  // by a third to a half of the kills), where the file system has unnamed
  // files.
  if (ombrel_export_test::HasUnnamedFiles(Dir())) {
    EXPECT_LT(nSiblingLeft * 10, kKillsPerConfig);
  }
  // Both states must have been seen, or the kills missed the window.
  EXPECT_GT(nOld, 0);
  EXPECT_GT(nNew, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConvertCrashTest,
                         ::testing::Range<size_t>(0,
                                                  sizeof kCrashConfigs / sizeof kCrashConfigs[0]),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           return std::string(kCrashConfigs[param.param].pszName);
                         });

// The writer: one connection per transaction, with the old key, each
// inserting one numbered row; reports each number whose Commit returned
// true. A failure must be one that tells the writer its write did not land:
// SQLITE_BUSY while the conversion holds its lock, SQLITE_NOTADB once the file
// is converted (it then stops), SQLITE_READONLY_DBMOVED on a connection that
// opened the old file just before the rename.
int RunWriter(const std::string& strPath, const SKeying& keying, int iFd) {
  for (int k = 1; k < 1000000; ++k) {
    try {
      CSQLite3Conn conn;
      conn.Open(strPath, keying.bEncrypt, keying.pszKey);
      if (!conn.Begin()) {
        const int iCode = ombrel_test::LastCode(conn);
        if (iCode == SQLITE_NOTADB) return 0;
        if ((iCode & 0xff) != SQLITE_BUSY) return 10;
        continue;
      }
      conn.Execute("insert into w values(" + std::to_string(k) + ")");
      if (conn.Commit()) {
        if (!ombrel_fault::WriteNumber(iFd, k)) return 11;
      } else {
        const int iCode = ombrel_test::LastCode(conn);
        if ((iCode & 0xff) != SQLITE_BUSY && iCode != SQLITE_READONLY_DBMOVED) return 12;
        conn.Rollback();
      }
    } catch (const CSQlite3Error& e) {
      if (e.ErrCode() == SQLITE_NOTADB) return 0;
      if ((e.ErrCode() & 0xff) != SQLITE_BUSY && e.ErrCode() != SQLITE_READONLY_DBMOVED) {
        return 13;
      }
    }
  }
  return 14;
}

class ConvertWriterTest : public ombrel_test::ConnTest,
                          public ::testing::WithParamInterface<size_t> {};

TEST_P(ConvertWriterTest, CommittedRowsLandInTheResult) {
  const SCrashConfig& config = kCrashConfigs[GetParam()];
  const SKeying& from = kKeyings[1];
  const SKeying& to = kKeyings[2];
  std::mt19937 rng(777u + static_cast<unsigned>(GetParam()));
  int nBusy = 0;
  size_t nCommitted = 0;
  for (int iRound = 0; iRound < 5; ++iRound) {
    SCOPED_TRACE("round " + std::to_string(iRound));
    const std::string strPath = Path("writer" + std::to_string(iRound) + ".db");
    ombrel_export_test::MakeRichDb(strPath, from.bEncrypt, from.pszKey, config.bWal, 300);
    {
      CSQLite3Conn conn;
      conn.Open(strPath, from.bEncrypt, from.pszKey);
      conn.Execute("create table w(k integer primary key)");
    }
    int aiPipe[2];
    ASSERT_EQ(::pipe(aiPipe), 0);
    const pid_t pid = ombrel_fault::ForkChild([&] {
      ::close(aiPipe[0]);
      return RunWriter(strPath, from, aiPipe[1]);
    });
    ASSERT_GT(pid, 0);
    ::close(aiPipe[1]);
    ::usleep(static_cast<useconds_t>(2000 + rng() % 20000));
    // The writer's connections come and go; a conversion that meets one
    // holding a lock gets SQLITE_BUSY and is tried again.
    bool bConverted = false;
    for (int iTry = 0; iTry < 2000 && !bConverted; ++iTry) {
      try {
        CSQLite3Conn::ConvertFile(strPath, from.bEncrypt, from.pszKey, to.bEncrypt, to.pszKey);
        bConverted = true;
      } catch (const CSQlite3Error& e) {
        ASSERT_EQ(e.ErrCode() & 0xff, SQLITE_BUSY) << e.ErrMsg();
        ++nBusy;
        // Back off, so that a writer that keeps taking the lock on a busy
        // machine cannot starve the conversion.
        ::usleep(static_cast<useconds_t>(500 + rng() % 2000));
      }
    }
    ASSERT_TRUE(bConverted);
    const std::vector<std::int32_t> vecReported = ombrel_fault::ReadAllNumbers(aiPipe[0]);
    ::close(aiPipe[0]);
    ASSERT_EQ(ombrel_fault::WaitChild(pid), 0) << "the writer saw an unexpected failure";
    nCommitted += vecReported.size();

    std::set<int> setPresent;
    CSQLite3Conn conn;
    conn.Open(strPath, to.bEncrypt, to.pszKey);
    CSQLite3Recordset rs;
    conn.Execute("select k from w", rs);
    for (; !rs.IsEOF(); rs.Next()) setPresent.insert(rs.GetInt(0));
    for (int k : vecReported) EXPECT_EQ(setPresent.count(k), 1u) << "committed row " << k;
    // Only the row in flight when the writer stopped may be there unreported.
    EXPECT_LE(setPresent.size(), vecReported.size() + 1);
    conn.Execute("PRAGMA integrity_check", rs);
    EXPECT_EQ(rs.GetString(0), "ok");
  }
  std::printf("[export-writer] mode=%s rounds=5 committed=%zu conversion_busy=%d\n", config.pszName,
              nCommitted, nBusy);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConvertWriterTest,
                         ::testing::Range<size_t>(0,
                                                  sizeof kCrashConfigs / sizeof kCrashConfigs[0]),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           return std::string(kCrashConfigs[param.param].pszName);
                         });

}  // namespace
