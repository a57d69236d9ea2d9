/*
 * Drives one scenario many times and judges what each call in it did. Drive builds the scenario's
 * files once, keeps their bytes in memory and puts them back before each run. Two unarmed runs
 * come first, the second giving the baseline, and then the armed ones. During a run, Record turns
 * each call into a line of text and compares it with the baseline line at the same position. After
 * the run, Drive compares resource counts and Verify reopens the database. DriveAndReport wraps
 * this as a test, turning the collected problems into failures.
 */
#include "FaultHarness.h"

#include <NIMB/NIMB.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "TestSupport.h"

namespace ombrel_fault {

namespace {

// The text built here is what runs are compared by, so it must not vary between equal runs: a
// pointer is shown only as null or not, never as an address.
std::string Describe(const SValue& value, int iKind, int iCode) {
  char szBuf[64];
  switch (iKind) {
    case 1:
      std::snprintf(szBuf, sizeof szBuf, "error %d", iCode);
      return szBuf;
    case 2:
      return "bad_alloc";
    case 3:
      return "out_of_range";
    case 4:
      return "invalid_argument";
    case 5:
      return "unexpected exception";
    default:
      break;
  }
  switch (value.eKind) {
    case SValue::kBool:
      return value.llInt != 0 ? "true" : "false";
    case SValue::kInt:
      std::snprintf(szBuf, sizeof szBuf, "%lld", static_cast<long long>(value.llInt));
      return szBuf;
    case SValue::kReal:
      // Seventeen significant digits tell any two different finite doubles apart, so a slightly
      // wrong value cannot pass as the baseline's.
      std::snprintf(szBuf, sizeof szBuf, "%.17g", value.dReal);
      return szBuf;
    case SValue::kText:
      return "'" + value.strText + "'";
    case SValue::kPtr:
      return value.llInt != 0 ? "pointer" : "null";
    default:
      return "done";
  }
}

// With the error_code overload, a directory that cannot be opened gives an empty loop instead of
// an exception.
void CleanDir(const std::string& strDir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(strDir, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// The files a scenario's setup leaves, by name, so that each run starts from
// a copy instead of building them again.
std::map<std::string, std::string> SnapshotDir(const std::string& strDir) {
  std::map<std::string, std::string> mapFiles;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(strDir, ec)) {
    mapFiles[entry.path().filename().string()] = ombrel_test::ReadFileBytes(entry.path().string());
  }
  return mapFiles;
}

// Cleaning comes first so that files the last run added, such as a journal or an exported copy, do
// not reach the next one.
void RestoreDir(const std::string& strDir, const std::map<std::string, std::string>& mapFiles) {
  CleanDir(strDir);
  for (const auto& [strName, strBytes] : mapFiles) {
    ombrel_test::WriteFileBytes(strDir + "/" + strName, strBytes);
  }
  // The static key belongs to the class and not to the files, so restoring the directory alone
  // would not undo a key that a body set.
  Ombrel::CSQLite3Conn::SetStaticKey("");
}

// Opens the scenario's database without any fault and checks integrity and
// the transactions the run recorded.
void Verify(const SScenario& scenario, const std::string& strDir, const std::map<int, ETxn>& mapTxn,
            std::vector<std::string>& vecProblems) {
  if (scenario.pszDbName == nullptr) return;
  const std::string strKey = scenario.pszKey != nullptr ? scenario.pszKey : "";
  try {
    Ombrel::CSQLite3Conn conn;
    conn.Open(strDir + "/" + scenario.pszDbName, !strKey.empty(), strKey);
    {
      Ombrel::CSQLite3Recordset rs;
      conn.Execute("PRAGMA integrity_check", rs);
      const std::string strCheck = rs.IsEOF() ? "(no row)" : rs.GetString(0);
      if (strCheck != "ok") vecProblems.push_back("integrity_check: " + strCheck);
    }
    Ombrel::CSQLite3Recordset rs;
    conn.Execute("select count(*) from sqlite_master where name = 'tx'", rs);
    // A database without tx is fine as long as the run recorded no transaction, as when a body
    // creates only its own table.
    if (rs.GetInt(0) == 0) {
      if (!mapTxn.empty()) vecProblems.push_back("table tx is missing");
      return;
    }
    std::map<int, int> mapRows;
    conn.Execute("select k, count(*) from tx group by k", rs);
    for (; !rs.IsEOF(); rs.Next()) mapRows[rs.GetInt(0)] = rs.GetInt(1);
    for (const auto& [iTxn, iRows] : mapRows) {
      const auto it = mapTxn.find(iTxn);
      // A transaction is three rows sharing one k. If k = 2 has two rows, it is reported as "2 of
      // 3 rows", unless the run noted it as kAnyRows.
      if (iRows != 3 && (it == mapTxn.end() || it->second != ETxn::kAnyRows)) {
        vecProblems.push_back("transaction " + std::to_string(iTxn) + " is present in part (" +
                              std::to_string(iRows) + " of 3 rows)");
      }
      if (mapTxn.count(iTxn) == 0) {
        vecProblems.push_back("transaction " + std::to_string(iTxn) + " was never run");
      }
    }
    // The opposite direction: recorded transactions against the rows found. kUnknown and kAnyRows
    // accept both presence and absence here.
    for (const auto& [iTxn, eState] : mapTxn) {
      const bool bPresent = mapRows.count(iTxn) != 0;
      if (eState == ETxn::kCommitted && !bPresent) {
        vecProblems.push_back("committed transaction " + std::to_string(iTxn) + " is missing");
      }
      if (eState == ETxn::kRolledBack && bPresent) {
        vecProblems.push_back("rolled-back transaction " + std::to_string(iTxn) + " is present");
      }
    }
  } catch (const std::exception& e) {
    // A failure to open or read becomes a problem of this run, so the drive can go on to the next
    // n.
    vecProblems.push_back(std::string("verification failed: ") + e.what());
  }
}

}  // namespace

// Called with counting already off, so the strings built here are not counted as operations of the
// scenario.
void CFaultRun::Record(const char* pszLabel, const SValue& value, int iKind, int iCode,
                       const Ombrel::CSQLite3Conn* pConn, bool bFiredBefore, bool bFiredDuring,
                       bool bRead) {
  std::string strOutcome = std::string(pszLabel) + " = " + Describe(value, iKind, iCode);
  int iLastCode = 0;
  const bool bFalse = iKind == 0 && value.eKind == SValue::kBool && value.llInt == 0;
  if (bFalse && pConn != nullptr) {
    std::string strMsg;
    if (pConn->GetLastErrorCode(iLastCode, strMsg)) {
      strOutcome += " (last code " + std::to_string(iLastCode) + ")";
    }
  }
  // Taken before the push, so it is this call's own position. After a fault a body may skip or add
  // calls; the label in the text then exposes a shifted position, and past the baseline's end
  // pBase stays null.
  const size_t nIndex = m_vecOutcomes.size();
  m_vecOutcomes.push_back(strOutcome);
  const std::string* pBase = nullptr;
  if (m_pBaseline != nullptr && nIndex < m_pBaseline->size()) pBase = &(*m_pBaseline)[nIndex];
  const bool bAsBaseline = pBase != nullptr && *pBase == strOutcome;
  auto problem = [&](const char* pszWhy) {
    m_vecProblems.push_back("call " + std::to_string(nIndex) + " [" + strOutcome + "] " + pszWhy +
                            (pBase != nullptr ? "; baseline [" + *pBase + "]" : std::string()));
  };

  if (iKind == 5) problem("threw an exception outside the contract");
  if (iKind == 1 && iCode == 0) problem("threw an error with code 0");
  // The low byte of an extended SQLite code is its primary code, for example 266 & 0xff = 10, so
  // extended forms are caught as well.
  if ((iKind == 1 && (iCode & 0xff) == SQLITE_MISUSE) || (iLastCode & 0xff) == SQLITE_MISUSE) {
    problem("misuse of the engine");
  }
  // Unarmed runs stop here: only the contract checks above apply to them.
  if (m_pBaseline == nullptr) return;

  if (!bFiredBefore && !bFiredDuring) {
    if (!bAsBaseline) problem("differs from the baseline before any fault");
    return;
  }
  if (iKind == 2 && !m_inj.AllowBadAlloc()) problem("bad_alloc without a memory fault");
  if (!bAsBaseline) {
    const bool bFaultRoad =
        (iKind == 1 && m_inj.IsFaultCode(iCode, false)) || (iKind == 2 && m_inj.AllowBadAlloc());
    // Once a call other than a read has differed, the cursor may stand elsewhere, so later reads
    // are no longer judged. Until then, a baseline of "count = 3" followed by "count = 0" after
    // the fault is a problem.
    if (!bRead) {
      m_bDiverged = true;
    } else if (!m_bDiverged && !bFaultRoad) {
      problem("a read gave a value other than the stored one");
    }
  }
  if (!bFiredDuring) return;

  // The call during which the fault fired.
  m_mapCodes[strOutcome]++;
  // The outcome has been counted by now even if it equals the baseline, whereas m_iSilent rises
  // only for a returned value that differs from it.
  if (bAsBaseline) return;
  // Only the first four letters matter, so "open-on-open" and "open-and-convert" are admitted too.
  // Renaming such a label changes which codes it may throw.
  const bool bPrimary = std::strncmp(pszLabel, "open", 4) == 0;
  switch (iKind) {
    case 0:
      if (bFalse && pConn != nullptr) {
        if (!m_inj.IsFaultCode(iLastCode, false))
          problem("returned false without the fault's code");
      } else {
        ++m_iSilent;
      }
      break;
    case 1:
      if (!m_inj.IsFaultCode(iCode, bPrimary)) problem("threw with a code other than the fault's");
      break;
    // Bad indexes and names that a scenario uses on purpose match the baseline and have returned
    // above.
    case 3:
    case 4:
      problem("threw an addressing error that the baseline did not");
      break;
    default:
      break;
  }
}

SDriveResult Drive(CInjector& inj, const SScenario& scenario, const std::string& strDir,
                   long nMaxRuns) {
  SDriveResult result;
  std::vector<std::string> vecBaseline;

  // One run with the nth operation failing (0: none); returns whether the
  // fault fired. Problems are prefixed with n.
  CleanDir(strDir);
  scenario.pfnSetup(strDir);
  const std::map<std::string, std::string> mapSetup = SnapshotDir(strDir);
  auto runOnce = [&](long n, bool bCheck) {
    RestoreDir(strDir, mapSetup);
    const int iFd0 = ombrel_test::OpenFdCount();
    const long nLive0 = inj.LiveObjects();
    // Only checked, armed runs get the baseline. It is reassigned only when n is 0, so it stays
    // fixed while a run compares against it.
    auto pRun = std::make_unique<CFaultRun>(inj, bCheck && n > 0 ? &vecBaseline : nullptr, strDir);
    inj.Arm(n);
    scenario.pfnBody(*pRun);
    inj.Disarm();
    // Read after Disarm, which must therefore leave the fired state alone; the next Arm clears it.
    const bool bFired = pRun->Fired();
    // Both counts are taken before Verify opens a connection of its own, so they reflect the body
    // alone.
    const long nLive1 = inj.LiveObjects();
    const int iFd1 = ombrel_test::OpenFdCount();
    std::vector<std::string> vecProblems = pRun->Problems();
    if (bCheck && nLive1 != nLive0) {
      vecProblems.push_back("left " + std::to_string(nLive1 - nLive0) + " allocations behind");
    }
    if (bCheck && iFd1 != iFd0) {
      vecProblems.push_back("left " + std::to_string(iFd1 - iFd0) + " file descriptors open");
    }
    Verify(scenario, strDir, pRun->Txns(), vecProblems);
    if (n == 0) vecBaseline = pRun->Outcomes();
    // OMBREL_FAULT_SHOW=<n> prints what every call of run n did.
    static const char* const pszShow = std::getenv("OMBREL_FAULT_SHOW");
    // The variable is read once per process. A value of 0 prints both unarmed runs.
    if (pszShow != nullptr && std::atol(pszShow) == n) {
      for (const auto& str : pRun->Outcomes()) std::printf("[run %ld] %s\n", n, str.c_str());
    }
    if (bFired) {
      ++result.nPoints;
      result.nSilent += pRun->Silent();
      for (const auto& [strCode, iCount] : pRun->SeenCodes()) result.mapCodes[strCode] += iCount;
    } else if (n > 0 && pRun->Outcomes() != vecBaseline) {
      vecProblems.push_back("a run without a fault differs from the baseline");
    }
    if (bCheck) {
      for (const auto& str : vecProblems) {
        if (result.vecProblems.size() < 40) {
          result.vecProblems.push_back("N=" + std::to_string(n) + ": " + str);
        }
      }
    }
    return bFired;
  };

  runOnce(0, false);  // warms up whatever the engine initializes once
  runOnce(0, true);
  for (long n = 1; n <= nMaxRuns; ++n) {
    // If a scenario has five counted operations and runs 1 to 5 each fire, run 6 does not: it is
    // still checked, then ends the drive with nPoints at 5.
    if (!runOnce(n, true)) return result;
    if (result.vecProblems.size() >= 40) return result;
  }
  result.vecProblems.push_back("the scenario still hit the fault after " +
                               std::to_string(nMaxRuns) + " runs");
  return result;
}

namespace {

// Reset at the start of each drive, so the total includes the lines of the unarmed runs too.
long g_nReportedLines = 0;

void CountReportedLine(const char* /*pszLine*/, void* /*pContext*/) { ++g_nReportedLines; }

}  // namespace

SDriveResult DriveAndReport(CInjector& inj, const SScenario& scenario, const std::string& strDir,
                            const char* pszTag, const std::string& strWhat,
                            const std::function<std::string()>& fnMore) {
  NIMB_SetDebugOutput(&CountReportedLine, nullptr);
  g_nReportedLines = 0;
  SDriveResult result = Drive(inj, scenario, strDir, 20000);
  NIMB_ResetDebugOutput();
  // ADD_FAILURE does not end the function, so every collected problem is reported and the summary
  // still printed.
  for (const auto& str : result.vecProblems) ADD_FAILURE() << str;
  const std::string strMore = fnMore ? fnMore() : std::string();
  std::printf(
      "[%s] scenario=%s %s injection_points=%ld absorbed=%ld distinct_failing_outcomes=%zu "
      "debug_lines=%ld%s\n",
      pszTag, scenario.pszName, strWhat.c_str(), result.nPoints, result.nSilent,
      result.mapCodes.size(), g_nReportedLines, strMore.c_str());
  for (const auto& [strOutcome, iCount] : result.mapCodes) {
    std::printf("[%s]   %s x%d\n", pszTag, strOutcome.c_str(), iCount);
  }
  ::testing::Test::RecordProperty("injection_points", static_cast<int>(result.nPoints));
  ::testing::Test::RecordProperty("absorbed", static_cast<int>(result.nSilent));
  return result;
}

}  // namespace ombrel_fault
