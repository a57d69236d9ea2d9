// The shared part of the fault-injection tests: a run of one scenario with one
// armed fault, the record of what every call did, and the checks that decide
// whether a call's outcome is acceptable for the fault that was injected.
//
// A harness (out of memory, I/O errors) implements CInjector. The driver runs
// a scenario once unarmed to learn its baseline, then again with the Nth
// counted operation failing (only the Nth, or the Nth and every later one,
// as the harness chooses), for N = 1, 2, ... until a run completes without
// the fault firing. For every run:
//   - calls before the fault fires must behave exactly as in the baseline;
//   - the call during which it fires must succeed, or fail by a road the
//     contract allows for that fault (CSQlite3Error with the fault's code,
//     std::bad_alloc for memory, false from the transaction commands with the
//     fault's code in GetLastErrorCode);
//   - later calls may fail, but only by the documented roads;
//   - a read of a value (CallRead) gives the value the baseline read, or
//     fails by the fault's road, for as long as every other call since the
//     fault has behaved as in the baseline (the cursor is where it was);
//   - afterwards no memory or file descriptor is left behind, the file passes
//     integrity_check, and the transactions recorded as committed are there
//     while those rolled back are not (each one whole or absent).
#ifndef OMBREL_TESTS_FAULT_FAULTHARNESS_H
#define OMBREL_TESTS_FAULT_FAULTHARNESS_H

#include <Ombrel/Ombrel.h>

#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestKeys.h"

namespace ombrel_fault {

using ombrel_test::kRawKeyA;
using ombrel_test::kRawKeyB;

// What a harness provides to the driver.
class CInjector {
 public:
  virtual ~CInjector() = default;
  // From now on, the nth counted operation fails (n == 0: none fails).
  virtual void Arm(long n) = 0;
  virtual void Disarm() = 0;
  // Counting happens only while enabled: the driver enables it only inside
  // the scenario's own calls, never in its bookkeeping.
  virtual void SetCounting(bool bOn) = 0;
  virtual bool Fired() const = 0;
  virtual long Counted() const = 0;
  // True when `iCode` is what a caller may see for the injected fault.
  // Before a connection is open the engine reports primary codes only, so
  // `bPrimary` admits the primary form of the fault's code as well.
  virtual bool IsFaultCode(int iCode, bool bPrimary) const = 0;
  virtual bool AllowBadAlloc() const = 0;
  // A number that must come back to its earlier value once every object of
  // a run is gone (live allocations).
  virtual long LiveObjects() const = 0;
};

// The count that an injector's hooks keep: they count operations while
// counting is on, and fail the armed one (or every one from it on).
struct SFaultCounter {
  bool bCounting = false;
  long nArm = 0;
  long nCount = 0;
  bool bFired = false;
};

// The counting half of an injector, over a counter its hooks share.
class CCountingInjector : public CInjector {
 public:
  explicit CCountingInjector(SFaultCounter& counter) : m_counter(counter) {}
  void Arm(long n) override {
    m_counter.nArm = n;
    m_counter.nCount = 0;
    m_counter.bFired = false;
  }
  void Disarm() override { m_counter.nArm = 0; }
  void SetCounting(bool bOn) override { m_counter.bCounting = bOn; }
  bool Fired() const override { return m_counter.bFired; }
  long Counted() const override { return m_counter.nCount; }

 private:
  SFaultCounter& m_counter;
};

// The value a call returned, kept without allocating while counting.
struct SValue {
  enum EKind { kVoid, kBool, kInt, kReal, kText, kPtr };
  EKind eKind = kVoid;
  std::int64_t llInt = 0;
  double dReal = 0;
  std::string strText;

  static SValue Void() { return SValue(); }
  static SValue Bool(bool b) {
    SValue v;
    v.eKind = kBool;
    v.llInt = b ? 1 : 0;
    return v;
  }
  static SValue Int(std::int64_t ll) {
    SValue v;
    v.eKind = kInt;
    v.llInt = ll;
    return v;
  }
  static SValue Real(double d) {
    SValue v;
    v.eKind = kReal;
    v.dReal = d;
    return v;
  }
  static SValue Text(std::string&& str) {
    SValue v;
    v.eKind = kText;
    v.strText = std::move(str);
    return v;
  }
  static SValue Ptr(const void* p) {
    SValue v;
    v.eKind = kPtr;
    v.llInt = p != nullptr ? 1 : 0;
    return v;
  }
};

// What happens to one numbered transaction of a scenario.
// kAnyRows: some of its inserts ran, and neither the rollback nor anything
// after it could undo them; closing commits what ran, so any part may stay.
enum class ETxn { kCommitted, kRolledBack, kUnknown, kAnyRows };

// One run of a scenario.
class CFaultRun {
 public:
  CFaultRun(CInjector& inj, const std::vector<std::string>* pBaseline, std::string strDir)
      : m_inj(inj), m_pBaseline(pBaseline), m_strDir(std::move(strDir)) {}

  const std::string& Dir() const { return m_strDir; }
  std::string Path(const char* pszName) const { return m_strDir + "/" + pszName; }

  // Runs `fn` (returning SValue) with counting on; records and checks its
  // outcome. True when `fn` returned normally. With `pConn`, a false result
  // also records the connection's last code.
  template <class F>
  bool Call(const char* pszLabel, F&& fn, const Ombrel::CSQLite3Conn* pConn = nullptr) {
    return CallChecked(pszLabel, std::forward<F>(fn), pConn, false);
  }

  // The same for a call that reads a value of the current row: it never
  // turns the fault into a value (see the file comment).
  template <class F>
  bool CallRead(const char* pszLabel, F&& fn) {
    return CallChecked(pszLabel, std::forward<F>(fn), nullptr, true);
  }

  // Transaction bookkeeping for the final check.
  void NoteTxn(int iTxn, ETxn eState) { m_mapTxn[iTxn] = eState; }
  const std::map<int, ETxn>& Txns() const { return m_mapTxn; }

  // Whether the fault has fired so far.
  bool Fired() const { return m_inj.Fired(); }

  void Problem(const std::string& str) { m_vecProblems.push_back(str); }

  const std::vector<std::string>& Outcomes() const { return m_vecOutcomes; }
  const std::vector<std::string>& Problems() const { return m_vecProblems; }
  int Silent() const { return m_iSilent; }
  const std::map<std::string, int>& SeenCodes() const { return m_mapCodes; }

 private:
  template <class F>
  bool CallChecked(const char* pszLabel, F&& fn, const Ombrel::CSQLite3Conn* pConn, bool bRead) {
    const bool bFiredBefore = m_inj.Fired();
    SValue value;
    int iKind = 0;  // 0 value, 1 CSQlite3Error, 2 bad_alloc, 3 out_of_range, 4 invalid_arg, 5 other
    int iCode = 0;
    std::string strOther;
    m_inj.SetCounting(true);
    try {
      value = fn();
    } catch (const Ombrel::CSQlite3Error& e) {
      iKind = 1;
      iCode = e.ErrCode();
    } catch (const std::bad_alloc&) {
      iKind = 2;
    } catch (const std::out_of_range&) {
      iKind = 3;
    } catch (const std::invalid_argument&) {
      iKind = 4;
    } catch (...) {
      iKind = 5;
    }
    m_inj.SetCounting(false);
    const bool bFiredDuring = !bFiredBefore && m_inj.Fired();
    Record(pszLabel, value, iKind, iCode, pConn, bFiredBefore, bFiredDuring, bRead);
    return iKind == 0;
  }

  void Record(const char* pszLabel, const SValue& value, int iKind, int iCode,
              const Ombrel::CSQLite3Conn* pConn, bool bFiredBefore, bool bFiredDuring, bool bRead);

  CInjector& m_inj;
  const std::vector<std::string>* m_pBaseline;
  std::string m_strDir;
  std::vector<std::string> m_vecOutcomes;
  std::vector<std::string> m_vecProblems;
  std::map<int, ETxn> m_mapTxn;
  std::map<std::string, int> m_mapCodes;  // "label=outcome" of the failing call
  int m_iSilent = 0;         // calls that absorbed the fault and still returned a value
  bool m_bDiverged = false;  // a call other than a read differed from the baseline
};

// A scenario: set up the files (unarmed), drive the library (armed), and the
// list of transactions it recorded is checked against the file afterwards.
struct SScenario {
  const char* pszName;
  void (*pfnSetup)(const std::string& strDir);
  void (*pfnBody)(CFaultRun& run);
  // The database the transactions live in, opened with this key (empty for a
  // plain file); null when the scenario keeps no transactions.
  const char* pszDbName;
  const char* pszKey;
  // False for a scenario that only the out-of-memory harness drives (see
  // where it is listed for why).
  bool bIoFaults = true;
};

const std::vector<SScenario>& Scenarios();

// What driving one scenario through one fault gave.
struct SDriveResult {
  long nPoints = 0;  // injection points tried (runs in which the fault fired)
  long nSilent = 0;
  std::map<std::string, int> mapCodes;
  std::vector<std::string> vecProblems;
};

// Runs `scenario` under `inj` for N = 1, 2, ... as described above. Stops
// after `nMaxRuns` runs or a few dozen problems.
SDriveResult Drive(CInjector& inj, const SScenario& scenario, const std::string& strDir,
                   long nMaxRuns);

// Drive (at most 20000 runs) with NIMB's debug lines counted instead of
// written, each problem a test failure, and a summary printed:
//   [<tag>] scenario=<name> <strWhat> injection_points=... absorbed=...
//     distinct_failing_outcomes=... debug_lines=...<strMore()>
// then one line per failing outcome, and the counts recorded as test
// properties. `fnMore` is called after the drive, for further fields.
SDriveResult DriveAndReport(CInjector& inj, const SScenario& scenario, const std::string& strDir,
                            const char* pszTag, const std::string& strWhat,
                            const std::function<std::string()>& fnMore = nullptr);

}  // namespace ombrel_fault

#endif  // OMBREL_TESTS_FAULT_FAULTHARNESS_H
