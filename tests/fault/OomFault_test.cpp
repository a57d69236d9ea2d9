// Out-of-memory harness: the engine's allocator and the global operator new
// of this program count their allocations and fail the Nth one, for every N
// until a scenario completes without a failure.
#include <NIMB/NIMB.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tuple>

#include "FaultHarness.h"
#include "TestSupport.h"

namespace {

// Which allocations fail: the engine's Nth, operator new's Nth, or, counting
// both together, the Nth and every one after it.
enum ETarget { kNone, kEngine, kOperatorNew, kBothFromNthOn };

ETarget g_eTarget = kNone;
ombrel_fault::SFaultCounter g_counter;
long g_nEngineLive = 0;
long g_nNewLive = 0;

long g_nSpared = 0;

// The encryption codec of the engine mishandles its own failed allocations,
// whatever its caller does: sqlcipher_activate uses one unchecked (a crash),
// a failure during key derivation frees a block twice when the connection
// closes, and one while the codec context is built leaks that context. Every
// allocation the codec makes goes through sqlcipher_malloc; those are spared,
// and the fault moves on to the next allocation.
bool InUncheckedEngineCode() {
  static const char* const kUnchecked[] = {"sqlcipher_malloc", "sqlcipher_activate"};
  void* apFrames[48];
  const int nFrames = ::backtrace(apFrames, 48);
  for (int i = 0; i < nFrames; ++i) {
    Dl_info info;
    if (::dladdr(apFrames[i], &info) == 0 || info.dli_sname == nullptr) continue;
    for (const char* pszName : kUnchecked) {
      if (std::strcmp(info.dli_sname, pszName) == 0) return true;
    }
  }
  return false;
}

bool ShouldFail(ETarget eTarget) {
  if (!g_counter.bCounting || (g_eTarget != eTarget && g_eTarget != kBothFromNthOn)) return false;
  ++g_counter.nCount;
  const bool bPersistent = g_eTarget == kBothFromNthOn;
  if (g_counter.nArm > 0 &&
      (g_counter.nCount == g_counter.nArm || (bPersistent && g_counter.nCount > g_counter.nArm))) {
    if (eTarget == kEngine && InUncheckedEngineCode()) {
      ++g_nSpared;
      if (!bPersistent) ++g_counter.nArm;
      return false;
    }
    static const char* const pszTrace = std::getenv("OMBREL_FAULT_TRACE");
    if (!g_counter.bFired && pszTrace != nullptr &&
        std::atol(pszTrace) == g_counter.nCount - g_nSpared) {
      void* apFrames[48];
      ::backtrace_symbols_fd(apFrames, ::backtrace(apFrames, 48), 2);
    }
    g_counter.bFired = true;
    return true;
  }
  return false;
}

// The engine's allocator, wrapped.
sqlite3_mem_methods g_realMem;

void* EngineMalloc(int nBytes) {
  if (ShouldFail(kEngine)) return nullptr;
  void* p = g_realMem.xMalloc(nBytes);
  if (p != nullptr) ++g_nEngineLive;
  return p;
}

void EngineFree(void* p) {
  if (p != nullptr) --g_nEngineLive;
  g_realMem.xFree(p);
}

void* EngineRealloc(void* p, int nBytes) {
  if (ShouldFail(kEngine)) return nullptr;
  return g_realMem.xRealloc(p, nBytes);
}

int EngineSize(void* p) { return g_realMem.xSize(p); }
int EngineRoundup(int n) { return g_realMem.xRoundup(n); }
int EngineInit(void* pAppData) { return g_realMem.xInit(pAppData); }
void EngineShutdown(void* pAppData) { g_realMem.xShutdown(pAppData); }

// Installs the wrapper before the engine initializes; every test calls it,
// the first one does the work.
bool InstallEngineAllocator() {
  static const bool bInstalled = [] {
    sqlite3_shutdown();
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_realMem) != SQLITE_OK) return false;
    static sqlite3_mem_methods methods = {&EngineMalloc,   &EngineFree,       &EngineRealloc,
                                          &EngineSize,     &EngineRoundup,    &EngineInit,
                                          &EngineShutdown, g_realMem.pAppData};
    methods.pAppData = g_realMem.pAppData;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return false;
    return sqlite3_initialize() == SQLITE_OK;
  }();
  return bInstalled;
}

class COomInjector : public ombrel_fault::CCountingInjector {
 public:
  explicit COomInjector(ETarget eTarget) : CCountingInjector(g_counter) { g_eTarget = eTarget; }
  ~COomInjector() override { g_eTarget = kNone; }
  bool IsFaultCode(int iCode, bool) const override { return (iCode & 0xff) == SQLITE_NOMEM; }
  bool AllowBadAlloc() const override { return true; }
  long LiveObjects() const override { return g_nEngineLive + g_nNewLive; }
};

class OomFaultTest : public ombrel_test::TempDirTest,
                     public ::testing::WithParamInterface<std::tuple<size_t, ETarget>> {};

TEST_P(OomFaultTest, EveryAllocationFails) {
  ASSERT_TRUE(InstallEngineAllocator());
  ombrel_test::ScopedTZ tz("UTC");
  const auto& scenario = ombrel_fault::Scenarios()[std::get<0>(GetParam())];
  const ETarget eTarget = std::get<1>(GetParam());
  g_nSpared = 0;
  const char* pszTarget = eTarget == kEngine        ? "engine-malloc"
                          : eTarget == kOperatorNew ? "operator-new"
                                                    : "both-from-nth-on";
  ombrel_fault::SDriveResult result;
  {
    COomInjector injector(eTarget);
    result = ombrel_fault::DriveAndReport(
        injector, scenario, Dir(), "fault-oom", std::string("allocator=") + pszTarget,
        [] { return " spared_in_engine=" + std::to_string(g_nSpared); });
  }
  if (eTarget == kEngine) {
    EXPECT_GT(result.nPoints, 0);
  }
}

// An Open whose key call fails and whose error then runs out of memory
// while copying the engine's message must still leave the object closed.
class OomOpenTest : public ombrel_test::TempDirTest {};

TEST_F(OomOpenTest, FailingWhileItsErrorRunsOutOfMemoryLeavesObjectClosed) {
  ASSERT_TRUE(InstallEngineAllocator());
  Ombrel::CSQLite3Conn::SetStaticKey("");
  Ombrel::CSQLite3Conn conn;
  const std::string strPath = Path("empty-key.db");
  bool bBadAlloc = false;
  {
    COomInjector injector(kOperatorNew);
    injector.Arm(1);
    injector.SetCounting(true);
    try {
      conn.Open(strPath, true, "");  // an empty key is refused by the engine
    } catch (const std::bad_alloc&) {
      bBadAlloc = true;
    } catch (const Ombrel::CSQlite3Error&) {
    }
    injector.SetCounting(false);
    injector.Disarm();
  }
  EXPECT_TRUE(bBadAlloc);
  EXPECT_FALSE(conn.IsOpen());
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<size_t, ETarget>>& info) {
  const ETarget eTarget = std::get<1>(info.param);
  return std::string(ombrel_fault::Scenarios()[std::get<0>(info.param)].pszName) +
         (eTarget == kEngine        ? "_EngineMalloc"
          : eTarget == kOperatorNew ? "_OperatorNew"
                                    : "_BothFromNthOn");
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, OomFaultTest,
    ::testing::Combine(::testing::Range<size_t>(0, ombrel_fault::Scenarios().size()),
                       ::testing::Values(kEngine, kOperatorNew, kBothFromNthOn)),
    ParamName);

// Blocks of operator new carry a small header that says whether they were
// allocated inside a scenario's calls, so that leaks there can be counted.
constexpr size_t kHeader = alignof(std::max_align_t);
constexpr std::uint32_t kTagPlain = 0x6f6d6270;
constexpr std::uint32_t kTagCounted = 0x6f6d6263;

// Kept out of line: inlined into the replaced operators, the compiler would
// pair their malloc and free with the callers' new and delete.
__attribute__((noinline)) void* CountedNew(size_t nBytes) noexcept {
  if (ShouldFail(kOperatorNew)) return nullptr;
  void* pBlock = std::malloc(nBytes + kHeader);
  if (pBlock == nullptr) return nullptr;
  *static_cast<std::uint32_t*>(pBlock) = g_counter.bCounting ? kTagCounted : kTagPlain;
  if (g_counter.bCounting) ++g_nNewLive;
  return static_cast<char*>(pBlock) + kHeader;
}

__attribute__((noinline)) void CountedDelete(void* p) noexcept {
  if (p == nullptr) return;
  void* pBlock = static_cast<char*>(p) - kHeader;
  if (*static_cast<std::uint32_t*>(pBlock) == kTagCounted) --g_nNewLive;
  std::free(pBlock);
}

}  // namespace

void* operator new(size_t nBytes) {
  void* p = CountedNew(nBytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t nBytes) {
  void* p = CountedNew(nBytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t nBytes, const std::nothrow_t&) noexcept { return CountedNew(nBytes); }
void* operator new[](size_t nBytes, const std::nothrow_t&) noexcept { return CountedNew(nBytes); }
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
void operator delete(void* p, size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, size_t) noexcept { CountedDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
