// I/O fault harness: a file system layer over the engine's default one,
// registered as the default, fails the Nth call of one kind (open, read,
// write, truncate, sync, file size, lock, delete) with that call's I/O error
// code, or with a full disk, for every N until a scenario completes without
// the failure.
#include <NIMB/NIMB.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "FaultHarness.h"
#include "TestSupport.h"

namespace {

// Kinds of call that can be counted and failed. Close, unlock, the reserved-lock check, file
// control and the shared-memory and mapping calls have no kind here, so they pass straight through
// and never advance the count.
enum EOp { kOpen, kRead, kWrite, kTruncate, kSync, kFileSize, kLock, kDelete };

struct SFault {
  const char* pszName;
  EOp eOp;
  // Returned to the engine as is, in place of making the real call.
  int iCode;
  bool bFromNthOn;  // the Nth call and every later one of its kind fail
};

// Tests pick a row by position, and its name becomes part of the test name, so names must stay
// unique and use only letters, digits and underscores.
const SFault kFaults[] = {
    {"Open", kOpen, SQLITE_CANTOPEN, false},
    {"Read", kRead, SQLITE_IOERR_READ, false},
    {"Write", kWrite, SQLITE_IOERR_WRITE, false},
    {"WriteDiskFull", kWrite, SQLITE_FULL, false},
    {"Truncate", kTruncate, SQLITE_IOERR_TRUNCATE, false},
    {"Sync", kSync, SQLITE_IOERR_FSYNC, false},
    {"FileSize", kFileSize, SQLITE_IOERR_FSTAT, false},
    {"Lock", kLock, SQLITE_IOERR_LOCK, false},
    {"Delete", kDelete, SQLITE_IOERR_DELETE, false},
    {"OpenFromNthOn", kOpen, SQLITE_CANTOPEN, true},
    {"ReadFromNthOn", kRead, SQLITE_IOERR_READ, true},
    {"DiskFullFromNthOn", kWrite, SQLITE_FULL, true},
    {"SyncFromNthOn", kSync, SQLITE_IOERR_FSYNC, true},
    {"FileSizeFromNthOn", kFileSize, SQLITE_IOERR_FSTAT, true},
    {"LockFromNthOn", kLock, SQLITE_IOERR_LOCK, true},
    {"DeleteFromNthOn", kDelete, SQLITE_IOERR_DELETE, true},
};

// Set only while a CIoInjector is alive. The wrappers read it without a check because ShouldFail
// returns true only when it is non-null.
const SFault* g_pFault = nullptr;
ombrel_fault::SFaultCounter g_counter;

// Counts a call only if it matches the current fault's kind, then decides whether it fails. With
// nArm at 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless bFromNthOn is set, in
// which case it and all later ones fail too. With nArm at 0 calls are counted but none fails.
bool ShouldFail(EOp eOp) {
  if (!g_counter.bCounting || g_pFault == nullptr || g_pFault->eOp != eOp) return false;
  ++g_counter.nCount;
  if (g_counter.nArm > 0 && (g_counter.nCount == g_counter.nArm ||
                             (g_pFault->bFromNthOn && g_counter.nCount > g_counter.nArm))) {
    g_counter.bFired = true;
    return true;
  }
  return false;
}

// The engine sees only a sqlite3_file pointer, and Real casts it back to this struct, so base must
// stay the first member.
struct SFaultFile {
  sqlite3_file base;
  // Points into the same block, directly behind this struct. The engine owns that block, so
  // nothing here frees it.
  sqlite3_file* pReal;
};

sqlite3_vfs* g_pRealVfs = nullptr;
// The engine keeps a pointer to this object once it is registered, hence the static lifetime.
sqlite3_vfs g_vfs;

sqlite3_file* Real(sqlite3_file* pFile) { return reinterpret_cast<SFaultFile*>(pFile)->pReal; }

int FileClose(sqlite3_file* pFile) {
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xClose(pReal);
}
int FileRead(sqlite3_file* pFile, void* pBuf, int iAmt, sqlite3_int64 iOfst) {
  // The fault is decided before the real call, so a failed read leaves the buffer untouched.
  if (ShouldFail(kRead)) return g_pFault->iCode;
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xRead(pReal, pBuf, iAmt, iOfst);
}
int FileWrite(sqlite3_file* pFile, const void* pBuf, int iAmt, sqlite3_int64 iOfst) {
  // A failed write stores nothing at all; partial writes are not simulated.
  if (ShouldFail(kWrite)) return g_pFault->iCode;
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xWrite(pReal, pBuf, iAmt, iOfst);
}
int FileTruncate(sqlite3_file* pFile, sqlite3_int64 iSize) {
  if (ShouldFail(kTruncate)) return g_pFault->iCode;
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xTruncate(pReal, iSize);
}
int FileSync(sqlite3_file* pFile, int iFlags) {
  if (ShouldFail(kSync)) return g_pFault->iCode;
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xSync(pReal, iFlags);
}
int FileSize(sqlite3_file* pFile, sqlite3_int64* pSize) {
  if (ShouldFail(kFileSize)) return g_pFault->iCode;
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xFileSize(pReal, pSize);
}
int FileLock(sqlite3_file* pFile, int iLock) {
  if (ShouldFail(kLock)) return g_pFault->iCode;
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xLock(pReal, iLock);
}
int FileUnlock(sqlite3_file* pFile, int iLock) {
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xUnlock(pReal, iLock);
}
int FileCheckReserved(sqlite3_file* pFile, int* pResOut) {
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xCheckReservedLock(pReal, pResOut);
}
int FileControl(sqlite3_file* pFile, int iOp, void* pArg) {
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xFileControl(pReal, iOp, pArg);
}
int FileSectorSize(sqlite3_file* pFile) {
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xSectorSize(pReal);
}
int FileDeviceCharacteristics(sqlite3_file* pFile) {
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods->xDeviceCharacteristics(pReal);
}
int FileShmMap(sqlite3_file* pFile, int iPg, int pgsz, int bExtend, void volatile** pp) {
  sqlite3_file* pReal = Real(pFile);
  // g_methods announces version 3 whatever the real file supports, so the engine may call this on
  // a file whose table ends before the shared-memory methods. The version check keeps those absent
  // entries from being read.
  if (pReal->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return pReal->pMethods->xShmMap(pReal, iPg, pgsz, bExtend, pp);
}
int FileShmLock(sqlite3_file* pFile, int iOffset, int n, int iFlags) {
  sqlite3_file* pReal = Real(pFile);
  if (pReal->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return pReal->pMethods->xShmLock(pReal, iOffset, n, iFlags);
}
void FileShmBarrier(sqlite3_file* pFile) {
  sqlite3_file* pReal = Real(pFile);
  if (pReal->pMethods->iVersion >= 2) pReal->pMethods->xShmBarrier(pReal);
}
int FileShmUnmap(sqlite3_file* pFile, int bDelete) {
  sqlite3_file* pReal = Real(pFile);
  // Below version 2 FileShmMap never succeeds, so there is nothing to unmap and success is right.
  if (pReal->pMethods->iVersion < 2) return SQLITE_OK;
  return pReal->pMethods->xShmUnmap(pReal, bDelete);
}
int FileFetch(sqlite3_file* pFile, sqlite3_int64 iOfst, int iAmt, void** pp) {
  sqlite3_file* pReal = Real(pFile);
  if (pReal->pMethods->iVersion < 3) {
    *pp = nullptr;
    // A null pointer with SQLITE_OK means no mapping is available, and the engine falls back to
    // xRead.
    return SQLITE_OK;
  }
  return pReal->pMethods->xFetch(pReal, iOfst, iAmt, pp);
}
int FileUnfetch(sqlite3_file* pFile, sqlite3_int64 iOfst, void* p) {
  sqlite3_file* pReal = Real(pFile);
  if (pReal->pMethods->iVersion < 3) return SQLITE_OK;
  return pReal->pMethods->xUnfetch(pReal, iOfst, p);
}

// The leading 3 is the interface version, which covers the shared-memory and fetch methods.
// Entries are positional and must follow the order of sqlite3_io_methods.
const sqlite3_io_methods g_methods = {3,
                                      &FileClose,
                                      &FileRead,
                                      &FileWrite,
                                      &FileTruncate,
                                      &FileSync,
                                      &FileSize,
                                      &FileLock,
                                      &FileUnlock,
                                      &FileCheckReserved,
                                      &FileControl,
                                      &FileSectorSize,
                                      &FileDeviceCharacteristics,
                                      &FileShmMap,
                                      &FileShmLock,
                                      &FileShmBarrier,
                                      &FileShmUnmap,
                                      &FileFetch,
                                      &FileUnfetch};

int VfsOpen(sqlite3_vfs*, const char* pszName, sqlite3_file* pFile, int iFlags, int* pOutFlags) {
  auto* pOurs = reinterpret_cast<SFaultFile*>(pFile);
  pOurs->pReal = reinterpret_cast<sqlite3_file*>(pOurs + 1);
  // The engine calls xClose after a failed open if pMethods is non-null. Clearing it before the
  // fault check means an injected failure is never followed by a close of a real file that was not
  // opened.
  pOurs->base.pMethods = nullptr;
  if (ShouldFail(kOpen)) return g_pFault->iCode;
  // Clears the real file's part, so that pMethods reads as null below if the real open fails
  // without setting it.
  std::memset(pOurs->pReal, 0, static_cast<size_t>(g_pRealVfs->szOsFile));
  const int iResult = g_pRealVfs->xOpen(g_pRealVfs, pszName, pOurs->pReal, iFlags, pOutFlags);
  // Follows the real file's pMethods rather than iResult: an open that fails but sets its methods
  // still needs closing, and that close must go through FileClose.
  if (pOurs->pReal->pMethods != nullptr) pOurs->base.pMethods = &g_methods;
  return iResult;
}

int VfsDelete(sqlite3_vfs*, const char* pszName, int bSyncDir) {
  if (ShouldFail(kDelete)) return g_pFault->iCode;
  return g_pRealVfs->xDelete(g_pRealVfs, pszName, bSyncDir);
}

// Registers the layer as the default file system, once.
bool InstallVfs() {
  if (sqlite3_initialize() != SQLITE_OK) return false;
  // Must come before registration; afterwards the default would be g_vfs itself and every
  // forwarded open would call back into VfsOpen.
  g_pRealVfs = sqlite3_vfs_find(nullptr);
  if (g_pRealVfs == nullptr) return false;
  // The copy keeps the real layer's path limit, application data and all methods not replaced
  // below, which therefore run without faults.
  g_vfs = *g_pRealVfs;
  g_vfs.pNext = nullptr;
  g_vfs.zName = "ombrel-fault";
  // Room for both structs in one block: with a 16-byte SFaultFile and a real size of 120, the
  // engine allocates 136 bytes per file.
  g_vfs.szOsFile = static_cast<int>(sizeof(SFaultFile)) + g_pRealVfs->szOsFile;
  g_vfs.xOpen = &VfsOpen;
  g_vfs.xDelete = &VfsDelete;
  return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

// Makes one fault current for its own lifetime. Since the state is global, only one may exist at a
// time.
class CIoInjector : public ombrel_fault::CCountingInjector {
 public:
  // Keeps the address of the fault, which must outlive the injector; the rows of kFaults do.
  explicit CIoInjector(const SFault& fault) : CCountingInjector(g_counter) { g_pFault = &fault; }
  ~CIoInjector() override { g_pFault = nullptr; }
  bool IsFaultCode(int iCode, bool bPrimary) const override {
    // Any extended form of SQLITE_CANTOPEN counts for open faults, since only the low byte is
    // compared.
    if (g_pFault->eOp == kOpen) return (iCode & 0xff) == SQLITE_CANTOPEN;
    // SQLITE_IOERR_READ is 266, whose low byte is 10, SQLITE_IOERR. So 266 always matches, and 10
    // matches only when bPrimary is set.
    return iCode == g_pFault->iCode || (bPrimary && iCode == (g_pFault->iCode & 0xff));
  }
  bool AllowBadAlloc() const override { return false; }
  // Measures bytes the engine has allocated and not yet freed, not a number of objects.
  long LiveObjects() const override { return static_cast<long>(sqlite3_memory_used()); }
};

// The parameter is a pair: scenario index first, then the index into kFaults.
class IoFaultTest : public ombrel_test::TempDirTest,
                    public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(IoFaultTest, EveryCallFailsOnce) {
  // The static runs the installation once per process, although the body runs for each pair. A
  // second run would find g_vfs as the default and wrap it around itself.
  static const bool bInstalled = InstallVfs();
  ASSERT_TRUE(bInstalled);
  ASSERT_EQ(sqlite3_vfs_find(nullptr), &g_vfs);
  ombrel_test::ScopedTZ tz("UTC");
  const auto& scenario = ombrel_fault::Scenarios()[std::get<0>(GetParam())];
  if (!scenario.bIoFaults) GTEST_SKIP() << scenario.pszName << " runs under memory faults only";
  const SFault& fault = kFaults[std::get<1>(GetParam())];
  // Created after the skip check and before the drive, so the fault is current during the whole
  // run and cleared when the test returns.
  CIoInjector injector(fault);
  ombrel_fault::DriveAndReport(injector, scenario, Dir(), "fault-io",
                               std::string("fault=") + fault.pszName);
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  return std::string(ombrel_fault::Scenarios()[std::get<0>(info.param)].pszName) + "_" +
         kFaults[std::get<1>(info.param)].pszName;
}

// Pairs every scenario with every fault: 5 scenarios and the 16 rows would give 80 tests.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, IoFaultTest,
    ::testing::Combine(::testing::Range<size_t>(0, ombrel_fault::Scenarios().size()),
                       ::testing::Range<size_t>(0, sizeof kFaults / sizeof kFaults[0])),
    ParamName);

}  // namespace
