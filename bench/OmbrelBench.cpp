// Side-by-side benchmark of the hot paths: the raw C API, Ombrel and SQLiteCpp,
// all three on the same engine (SQLCipher) and the same keyed data file.
//
// Workloads (one benchmark each; the counters raw, ombrel and sqlitecpp are
// the time per row or value of that path's passes in one repetition, their
// median when there are several, in nanoseconds, and "units" is the number
// of rows or values of a pass):
//   read_by_index            every row of a table (INTEGER, INTEGER, REAL,
//                            8-byte TEXT), all four columns by index, the text
//                            copied into a std::string;
//   wide16_by_index/_by_name the last column of a 16-column INTEGER table, by
//   wide64_by_index/_by_name index and by name, SELECT * (the raw path looks
//                            the name up once per pass, as a C caller would;
//                            Ombrel gets the name as a std::string made once,
//                            SQLiteCpp as a C string);
//   int64_tz_unset, datetime_tz_unset, int64_tz_ny, datetime_tz_ny
//                            a pass reading an INTEGER column beside a pass
//                            converting a stored 19-byte local date-time, with
//                            TZ unset and with TZ=America/New_York; the raw and
//                            SQLiteCpp paths convert with sscanf and mktime;
//   query_<N>_<tz>, query_reused_<N>_<tz>
//                            queries of N = 1, 10, 100, 1000 or 10000 rows of
//                            the date-times, each compiled, stepped to its end
//                            and finalized, every value converted: a fresh
//                            recordset per query, or one recordset reused for
//                            all; TZ unset and TZ=America/New_York; the
//                            counters are the time per query;
//   adv_uniform_<tz>, adv_years_<tz>, adv_changes_<tz>
//                            a date-time pass over spreads chosen against a
//                            cache: uniform over 1970-3000, each value in a
//                            random year of 1970-3000 with the years shuffled,
//                            and values within three hours of New York's
//                            changes of offset of 1970-3000;
//   insert                   inserting rows in one transaction through one
//                            prepared statement (bind, step, reset), commit
//                            included;
//   update_texts             small UPDATE texts in one transaction;
//   stmt_insert              three numbers bound and the statement run per row,
//                            through one statement prepared once
//                            (CSQLite3Statement against bind, step, reset), in
//                            one transaction;
//   stmt_point_query         one row looked up by rowid, again and again: a new
//                            binding, the query run, one value read
//                            (CSQLite3Statement::Query against reset, bind,
//                            step, column);
//   stmt_fresh_<N>           a statement prepared, run for N rows and finalized;
//   allocs_stmt_<operation>  heap allocations per numeric Bind, per Execute and
//                            per re-run Query;
//   restart_<n>              a query of n rows (1, 10, 100) of read_rows run
//                            again from its start and walked, all four columns
//                            by index: reset and step (raw), First and Next,
//                            which read the column names again (Ombrel), reset
//                            and executeStep (SQLiteCpp); per walk;
//   restart_wide64           the same over one row of the 64-column table, the
//                            last column by index: the most names to read again;
//   fresh_<n>                the same query compiled, walked and finalized
//                            anew for every walk (1 and 100 rows): a fresh
//                            recordset per query; per walk;
//   open_new_keyed           a new file opened, keyed with a raw key and closed,
//                            nothing written (Ombrel checks the page sizes of a
//                            new file after keying); per open;
//   allocs_<accessor>_<index|name>
//                            heap allocations per accessor call, counted by the
//                            replacement operator new below (counters
//                            allocs_raw, allocs_ombrel, allocs_sqlitecpp).
// A pass walks every row of its query, stepping included. Each path runs the
// same pass with its own natural API. Within one repetition the three paths
// take turns, the first place rotating, so that all three are measured under
// the same conditions: pass by pass, and in workloads 1 and 2 every 2000 rows
// of their passes (see RunLockstep); every pass computes a checksum of what
// it read, and a path whose checksum differs from the raw path's fails the
// run (its times are still reported).
//
// The data file lives in a fresh temporary directory and is encrypted with a
// raw key. Every connection gets a page cache large enough for the whole file
// and synchronous=OFF, so that the figures show the cost of the interfaces
// rather than of decryption and the disk; the three connections share one
// page cache (the engine's shared-cache mode), so that all paths read the same
// memory. Each repetition starts with one untimed pass, which brings the data
// back into the processor's caches after other workloads.
//
// Own flags (before the benchmark library's): --ombrel_short (small tables,
// one pass per path: the smoke test), --ombrel_passes=N (timed passes per
// path and repetition).
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ombrel/Ombrel.h"

// ---------------------------------------------------------------------------
// Counting allocator: every operator new of the process, the library's
// included, goes through these.

namespace {
std::atomic<std::uint64_t> g_iAllocs{0};

void* CountedAlloc(std::size_t nBytes) {
  g_iAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(nBytes != 0 ? nBytes : 1)) return p;
  throw std::bad_alloc();
}

void* CountedAlignedAlloc(std::size_t nBytes, std::align_val_t align) {
  g_iAllocs.fetch_add(1, std::memory_order_relaxed);
  const auto nAlign = static_cast<std::size_t>(align);
  const std::size_t nRounded = (nBytes + nAlign - 1) / nAlign * nAlign;
  if (void* p = std::aligned_alloc(nAlign, nRounded != 0 ? nRounded : nAlign)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t nBytes) { return CountedAlloc(nBytes); }
void* operator new[](std::size_t nBytes) { return CountedAlloc(nBytes); }
void* operator new(std::size_t nBytes, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(nBytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t nBytes, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(nBytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t nBytes, std::align_val_t align) {
  return CountedAlignedAlloc(nBytes, align);
}
void* operator new[](std::size_t nBytes, std::align_val_t align) {
  return CountedAlignedAlloc(nBytes, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;

// ---------------------------------------------------------------------------
// Sizes and shared state.

struct SSizes {
  int iRows = 200000;         // read_by_index, the date passes, insert
  int iWideRows = 50000;      // wide16, wide64
  int iUpdates = 20000;       // update_texts
  int iAccessRows = 20000;    // allocation counts
  int iQueryRows = 20000;     // rows per pass of the per-query workloads
  int iAdversarial = 200000;  // rows of each adversarial spread
  int iPasses = 1;            // timed passes per path and repetition
};

SSizes g_sizes;

// A raw key: no key derivation at open.
const char kKey[] = "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'";
const std::int64_t kMaxTime = 32535215999;  // 3000-12-31 23:59:59 UTC

sqlite3* g_pRaw = nullptr;
CSQLite3Conn g_conn;
std::unique_ptr<SQLite::Database> g_pCpp;

std::map<std::string, std::int64_t> g_mapSums;
bool g_bMismatch = false;

[[noreturn]] void Die(const std::string& strWhat) { throw std::runtime_error(strWhat); }

void RawExec(sqlite3* pDb, const std::string& strSql) {
  char* pszErr = nullptr;
  if (sqlite3_exec(pDb, strSql.c_str(), nullptr, nullptr, &pszErr) != SQLITE_OK) {
    const std::string strMsg = pszErr != nullptr ? pszErr : "";
    sqlite3_free(pszErr);
    Die(strSql + ": " + strMsg);
  }
}

sqlite3_stmt* RawPrepare(sqlite3* pDb, const std::string& strSql) {
  sqlite3_stmt* pStmt = nullptr;
  if (sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &pStmt, nullptr) != SQLITE_OK) {
    Die(strSql + ": " + sqlite3_errmsg(pDb));
  }
  return pStmt;
}

// The first column of the first row of `strSql` on a raw connection, as text.
std::string RawScalar(sqlite3* pDb, const std::string& strSql) {
  sqlite3_stmt* pStmt = RawPrepare(pDb, strSql);
  std::string strValue;
  if (sqlite3_step(pStmt) == SQLITE_ROW) {
    const unsigned char* pszText = sqlite3_column_text(pStmt, 0);
    if (pszText != nullptr) strValue = reinterpret_cast<const char*>(pszText);
  }
  sqlite3_finalize(pStmt);
  return strValue;
}

void SetZone(const char* pszZone) {
  if (pszZone != nullptr) {
    setenv("TZ", pszZone, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

enum EPath { kRaw, kOmbrel, kCpp, kPathCount };
const char* const kPathNames[kPathCount] = {"raw", "ombrel", "sqlitecpp"};

using Pass = std::function<std::int64_t()>;

// Compares `iSum` with the reference of `strWorkload` (the first checksum seen
// for it, which the raw path gives). A difference fails the run, but the workload goes on being
// measured; it is reported once per workload and path.
bool CheckSum(const std::string& strWorkload, EPath ePath, std::int64_t iSum) {
  const auto it = g_mapSums.emplace(strWorkload, iSum).first;
  if (it->second == iSum) return true;
  g_bMismatch = true;
  static std::map<std::string, bool> s_mapReported;
  if (!s_mapReported[strWorkload + "/" + kPathNames[ePath]]) {
    s_mapReported[strWorkload + "/" + kPathNames[ePath]] = true;
    std::fprintf(stderr, "ombrel_bench: %s/%s: checksum %lld, expected %lld\n", strWorkload.c_str(),
                 kPathNames[ePath], static_cast<long long>(iSum),
                 static_cast<long long>(it->second));
  }
  return false;
}

std::uint64_t g_iRotation = 0;

// The CPU time of this thread, user and system: time the thread spends
// preempted by other processes does not count.
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One repetition of a workload: an untimed pass of the raw path that brings
// the data back into the processor's caches after other workloads and gives
// the reference checksum, then the timed passes,
// the three paths taking turns and the first place rotating from one
// repetition to the next. `after` runs untimed after every pass (inserts
// remove their rows there); its result joins the pass's checksum.
void RunWorkload(benchmark::State& state, const std::string& strWorkload, std::int64_t iUnits,
                 const Pass (&passes)[kPathCount], const Pass& after = Pass(),
                 bool bWarmEveryPath = false) {
  std::vector<double> aNs[kPathCount];
  double aDiffers[kPathCount] = {0, 0, 0};
  auto run = [&](int iPath) {
    const double dStart = ThreadCpuNs();
    std::int64_t iSum = passes[iPath]();
    const double dNs = ThreadCpuNs() - dStart;
    if (after) iSum += after();
    if (!CheckSum(strWorkload, static_cast<EPath>(iPath), iSum)) aDiffers[iPath] = 1;
    return dNs;
  };
  // The raw path warms up: its checksum is the reference of the workload.
  // Where a path keeps caches of its own that other workloads disturb (the
  // date conversions), every path warms up.
  run(kRaw);
  if (bWarmEveryPath) {
    run(kOmbrel);
    run(kCpp);
  }
  for (auto _ : state) {
    const std::uint64_t iFirst = g_iRotation++;
    for (int k = 0; k < kPathCount; ++k) {
      const int iPath = static_cast<int>((iFirst + static_cast<std::uint64_t>(k)) % kPathCount);
      aNs[iPath].push_back(run(iPath));
    }
  }
  // Of several passes in one repetition, the median: one pass that something
  // else on the machine slowed down does not move it.
  for (int iPath = 0; iPath < kPathCount; ++iPath) {
    std::vector<double>& vec = aNs[iPath];
    std::sort(vec.begin(), vec.end());
    const double dMedian =
        vec.empty() ? 0.0 : (vec[(vec.size() - 1) / 2] + vec[vec.size() / 2]) / 2;
    state.counters[kPathNames[iPath]] = dMedian / static_cast<double>(iUnits);
    // 1 when a pass of this path gave a result that differs from the raw path's.
    state.counters[std::string("differs_") + kPathNames[iPath]] = aDiffers[iPath];
  }
  state.counters["units"] = static_cast<double>(iUnits);
}

// The frame of the workloads whose paths take turns within a pass: one
// untimed pass (caches and checksums), then the timed ones. `pass(bTimed,
// aNs, aSums)` walks one pass of every path, adding each path's time (when
// timed) to aNs and its checksum to aSums. The counters are the time per
// unit.
using TurnsPass = std::function<void(bool, double*, std::int64_t*)>;

void RunPasses(benchmark::State& state, const std::string& strWorkload, std::int64_t iUnits,
               const TurnsPass& pass) {
  double aNs[kPathCount] = {0, 0, 0};
  double aDiffers[kPathCount] = {0, 0, 0};
  auto checked = [&](bool bTimed) {
    std::int64_t aSums[kPathCount] = {0, 0, 0};
    pass(bTimed, aNs, aSums);
    for (int iPath = 0; iPath < kPathCount; ++iPath) {
      if (!CheckSum(strWorkload, static_cast<EPath>(iPath), aSums[iPath])) aDiffers[iPath] = 1;
    }
  };
  checked(false);
  std::int64_t iPasses = 0;
  for (auto _ : state) {
    checked(true);
    ++iPasses;
  }
  for (int iPath = 0; iPath < kPathCount; ++iPath) {
    state.counters[kPathNames[iPath]] = aNs[iPath] /
                                        static_cast<double>(std::max<std::int64_t>(1, iPasses)) /
                                        static_cast<double>(iUnits);
    state.counters[std::string("differs_") + kPathNames[iPath]] = aDiffers[iPath];
  }
  state.counters["units"] = static_cast<double>(iUnits);
}

// One repetition of a workload of many small queries: the paths take turns
// query by query (the first place rotating), each query timed on its own, so
// that all three meet the same conditions of the machine. The counters are
// the time per query.
using Query = std::function<std::int64_t(int)>;

void RunInTurns(benchmark::State& state, const std::string& strWorkload, int iQueries,
                const Query (&queries)[kPathCount]) {
  RunPasses(state, strWorkload, iQueries, [&](bool bTimed, double* aNs, std::int64_t* aSums) {
    for (int q = 0; q < iQueries; ++q) {
      const std::uint64_t iFirst = g_iRotation++;
      for (std::uint64_t k = 0; k < kPathCount; ++k) {
        const auto iPath = static_cast<int>((iFirst + k) % kPathCount);
        const double dStart = ThreadCpuNs();
        aSums[iPath] += queries[iPath](q);
        if (bTimed) aNs[iPath] += ThreadCpuNs() - dStart;
      }
    }
  });
}

// A statement of the raw path, finalized at the end of the scope.
class CRawStmt {
 public:
  CRawStmt(sqlite3* pDb, const std::string& strSql) : m_pStmt(RawPrepare(pDb, strSql)) {}
  ~CRawStmt() { sqlite3_finalize(m_pStmt); }
  CRawStmt(const CRawStmt&) = delete;
  CRawStmt& operator=(const CRawStmt&) = delete;
  sqlite3_stmt* Get() const { return m_pStmt; }

 private:
  sqlite3_stmt* m_pStmt;
};

// ---------------------------------------------------------------------------
// The straightforward date conversions a caller of the C API writes: sscanf,
// then mktime with the daylight-saving flag -1, then the range check.

std::int64_t RangeChecked(std::tm& tmLocal) {
  tmLocal.tm_isdst = -1;
  const auto iTime = static_cast<std::int64_t>(std::mktime(&tmLocal));
  return iTime < 0 || iTime > kMaxTime ? -1 : iTime;
}

std::int64_t RefDateTime(const char* pszText) {
  std::tm tmLocal{};
  if (std::sscanf(pszText, "%d-%d-%d %d:%d:%d", &tmLocal.tm_year, &tmLocal.tm_mon, &tmLocal.tm_mday,
                  &tmLocal.tm_hour, &tmLocal.tm_min, &tmLocal.tm_sec) <= 0) {
    return -1;
  }
  tmLocal.tm_year -= 1900;
  tmLocal.tm_mon -= 1;
  return RangeChecked(tmLocal);
}

std::int64_t RefDate(const char* pszText) {
  char szDateTime[32];
  std::snprintf(szDateTime, sizeof szDateTime, "%.10s 00:00:00", pszText);
  return RefDateTime(szDateTime);
}

std::int64_t RefTime(const char* pszText) {
  std::tm tmLocal{};
  if (std::sscanf(pszText, "%02d:%02d:%02d", &tmLocal.tm_hour, &tmLocal.tm_min, &tmLocal.tm_sec) <=
      0) {
    return -1;
  }
  tmLocal.tm_year = 70;
  tmLocal.tm_mday = 4;
  return RangeChecked(tmLocal);
}

// A text of exactly `iWanted` bytes converted by `convert`; 0 otherwise.
template <typename Convert>
std::int64_t RawConvert(sqlite3_stmt* pStmt, int iCol, int iWanted, Convert convert) {
  if (sqlite3_column_bytes(pStmt, iCol) != iWanted) return 0;
  return convert(reinterpret_cast<const char*>(sqlite3_column_text(pStmt, iCol)));
}

template <typename Convert>
std::int64_t CppConvert(const SQLite::Column& col, int iWanted, Convert convert) {
  if (col.getBytes() != iWanted) return 0;
  return convert(col.getText());
}

// ---------------------------------------------------------------------------
// The data file.

std::string g_strDir;
std::string g_strPath;

std::string Text8(int i) {
  char sz[16];
  std::snprintf(sz, sizeof sz, "%08x", static_cast<unsigned>(i) * 2654435761u);
  return sz;
}

std::string WideTable(int iCols) {
  std::string strSql = "CREATE TABLE wide" + std::to_string(iCols) + "(";
  for (int c = 0; c < iCols; ++c) strSql += (c > 0 ? ", c" : "c") + std::to_string(c) + " INTEGER";
  return strSql + ")";
}

void FillWide(sqlite3* pDb, int iCols, int iRows) {
  RawExec(pDb, WideTable(iCols));
  std::string strSql = "INSERT INTO wide" + std::to_string(iCols) + " VALUES(";
  for (int c = 0; c < iCols; ++c) strSql += c > 0 ? ", ?" : "?";
  sqlite3_stmt* pStmt = RawPrepare(pDb, strSql + ")");
  for (int r = 0; r < iRows; ++r) {
    for (int c = 0; c < iCols; ++c) sqlite3_bind_int64(pStmt, c + 1, std::int64_t{r} * (c + 1));
    if (sqlite3_step(pStmt) != SQLITE_DONE) Die(sqlite3_errmsg(pDb));
    sqlite3_reset(pStmt);
  }
  sqlite3_finalize(pStmt);
}

const char kNewYork[] = "America/New_York";

// `t` as "YYYY-MM-DD hh:mm:ss" of UTC.
std::string UtcText(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tmUtc{};
  gmtime_r(&tt, &tmUtc);
  char sz[32];
  std::strftime(sz, sizeof sz, "%Y-%m-%d %H:%M:%S", &tmUtc);
  return sz;
}

// `t` as "YYYY-MM-DD hh:mm:ss" of the local zone.
std::string LocalText(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tmLocal{};
  localtime_r(&tt, &tmLocal);
  char sz[32];
  std::strftime(sz, sizeof sz, "%Y-%m-%d %H:%M:%S", &tmLocal);
  return sz;
}

// True when the local time `pszText` occurs exactly once in the local zone:
// of the instants mktime finds for it as standard and as daylight-saving
// time, exactly one shows it again.
bool OccursOnce(const char* pszText) {
  std::tm tmIn{};
  std::sscanf(pszText, "%d-%d-%d %d:%d:%d", &tmIn.tm_year, &tmIn.tm_mon, &tmIn.tm_mday,
              &tmIn.tm_hour, &tmIn.tm_min, &tmIn.tm_sec);
  tmIn.tm_year -= 1900;
  tmIn.tm_mon -= 1;
  std::int64_t aFound[2] = {-1, -1};
  int iFound = 0;
  for (int iDst = 0; iDst <= 1; ++iDst) {
    std::tm tm = tmIn;
    tm.tm_isdst = iDst;
    const std::time_t t = std::mktime(&tm);
    std::tm tmBack{};
    localtime_r(&t, &tmBack);
    if (tmBack.tm_year == tmIn.tm_year && tmBack.tm_mon == tmIn.tm_mon &&
        tmBack.tm_mday == tmIn.tm_mday && tmBack.tm_hour == tmIn.tm_hour &&
        tmBack.tm_min == tmIn.tm_min && tmBack.tm_sec == tmIn.tm_sec &&
        (iFound == 0 || aFound[0] != t)) {
      aFound[iFound++] = t;
    }
  }
  return iFound == 1;
}

// The adversarial spreads, local times of New York that occur once (the
// current zone is New York): adv_uniform, adv_years and adv_changes.
void FillAdversarial(sqlite3* pDb) {
  const std::int64_t iEnd = 32503680000;  // 3000-01-01 00:00:00 UTC
  std::mt19937_64 rng(30001);
  // New York's changes of offset: a daily scan, then bisection.
  std::vector<std::int64_t> vecChanges;
  auto offset = [](std::int64_t t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm.tm_gmtoff;
  };
  for (std::int64_t t = 0; t < iEnd; t += 86400) {
    if (offset(t) == offset(t + 86400)) continue;
    std::int64_t iSame = t;
    std::int64_t iOther = t + 86400;
    while (iOther - iSame > 1) {
      const std::int64_t iMid = iSame + (iOther - iSame) / 2;
      (offset(iMid) == offset(t) ? iSame : iOther) = iMid;
    }
    vecChanges.push_back(iOther);
  }
  std::uniform_int_distribution<std::int64_t> anyTime(0, iEnd - 1);
  std::uniform_int_distribution<std::int64_t> inYear(0, 365 * 86400 - 1);
  std::uniform_int_distribution<std::int64_t> near(-3 * 3600, 3 * 3600);
  std::uniform_int_distribution<std::size_t> anyChange(0, vecChanges.size() - 1);
  std::vector<std::int64_t> vecYears;
  for (std::int64_t iYear = 0; iYear < 1030; ++iYear) vecYears.push_back(iYear);
  for (const char* pszTable : {"adv_uniform", "adv_years", "adv_changes"}) {
    RawExec(pDb, std::string("CREATE TABLE ") + pszTable + "(dt TEXT)");
    sqlite3_stmt* pStmt = RawPrepare(pDb, std::string("INSERT INTO ") + pszTable + " VALUES(?)");
    const std::string strTable = pszTable;
    for (int i = 0; i < g_sizes.iAdversarial;) {
      std::int64_t t = 0;
      if (strTable == "adv_uniform") {
        t = anyTime(rng);
      } else if (strTable == "adv_years") {
        // Every year once in a shuffled order, then again in another.
        if (i % 1030 == 0) std::shuffle(vecYears.begin(), vecYears.end(), rng);
        t = vecYears[static_cast<std::size_t>(i % 1030)] * 31556952 + inYear(rng);
      } else {
        t = vecChanges[anyChange(rng)] + near(rng);
      }
      const std::string strText = LocalText(t);
      if (!OccursOnce(strText.c_str())) continue;
      sqlite3_bind_text(pStmt, 1, strText.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(pStmt) != SQLITE_DONE) Die(sqlite3_errmsg(pDb));
      sqlite3_reset(pStmt);
      ++i;
    }
    sqlite3_finalize(pStmt);
  }
}

void Prepare() {
  const char* pszTmp = std::getenv("TMPDIR");
  std::string strTemplate =
      std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/ombrel-bench-XXXXXX";
  const char* pszDir = mkdtemp(strTemplate.data());
  if (pszDir == nullptr) Die("cannot create a temporary directory");
  g_strDir = pszDir;
  g_strPath = g_strDir + "/bench.db";

  sqlite3* pDb = nullptr;
  if (sqlite3_open(g_strPath.c_str(), &pDb) != SQLITE_OK) Die("cannot create the data file");
  if (sqlite3_key(pDb, kKey, static_cast<int>(std::strlen(kKey))) != SQLITE_OK) Die("key");
  RawExec(pDb, "PRAGMA synchronous=OFF");
  RawExec(pDb, "BEGIN");

  RawExec(pDb, "CREATE TABLE read_rows(a INTEGER, b INTEGER, c REAL, d TEXT)");
  RawExec(pDb, "CREATE TABLE insert_rows(a INTEGER, b INTEGER, c REAL, d TEXT)");
  sqlite3_stmt* pStmt = RawPrepare(pDb, "INSERT INTO read_rows VALUES(?, ?, ?, ?)");
  for (int i = 0; i < g_sizes.iRows; ++i) {
    const std::string strText = Text8(i);
    sqlite3_bind_int(pStmt, 1, i);
    sqlite3_bind_int64(pStmt, 2, std::int64_t{i} * 1000003);
    sqlite3_bind_double(pStmt, 3, i * 0.25);
    sqlite3_bind_text(pStmt, 4, strText.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(pStmt) != SQLITE_DONE) Die(sqlite3_errmsg(pDb));
    sqlite3_reset(pStmt);
  }
  sqlite3_finalize(pStmt);

  FillWide(pDb, 16, g_sizes.iWideRows);
  FillWide(pDb, 64, g_sizes.iWideRows);

  // Local date-times spread at random over 2000-2030, beside an integer.
  // Local times that New York's clocks show twice or skip are left out: for
  // them any of mktime's answers is right, so the paths' checksums could
  // differ without a fault.
  SetZone(kNewYork);
  RawExec(pDb, "CREATE TABLE dates(n INTEGER, dt TEXT)");
  pStmt = RawPrepare(pDb, "INSERT INTO dates VALUES(?, ?)");
  std::mt19937_64 rng(20001);
  std::uniform_int_distribution<std::int64_t> spread(946684800, 1924991999);
  for (int i = 0; i < g_sizes.iRows;) {
    const std::int64_t t = spread(rng);
    const std::string strText = UtcText(t);
    if (!OccursOnce(strText.c_str())) continue;
    sqlite3_bind_int64(pStmt, 1, t);
    sqlite3_bind_text(pStmt, 2, strText.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(pStmt) != SQLITE_DONE) Die(sqlite3_errmsg(pDb));
    sqlite3_reset(pStmt);
    ++i;
  }
  sqlite3_finalize(pStmt);
  FillAdversarial(pDb);
  SetZone(nullptr);

  RawExec(pDb, "CREATE TABLE update_rows(id INTEGER PRIMARY KEY, v INTEGER)");
  RawExec(pDb, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(g_sizes.iUpdates) +
                   ") INSERT INTO update_rows SELECT i, 0 FROM n");

  // One column per accessor of the allocation counts.
  RawExec(pDb,
          "CREATE TABLE access_rows(i INTEGER, i64 INTEGER, d REAL, dt TEXT, dd TEXT, tm TEXT)");
  pStmt = RawPrepare(pDb,
                     "INSERT INTO access_rows SELECT n, n * 4294967311, n * 0.5, "
                     "strftime('%Y-%m-%d %H:%M:%S', 1000000000 + n * 3601, 'unixepoch'), "
                     "strftime('%Y-%m-%d', 1000000000 + n * 86399, 'unixepoch'), "
                     "strftime('%H:%M:%S', n * 7, 'unixepoch') FROM dates "
                     "WHERE rowid <= ?");
  sqlite3_bind_int(pStmt, 1, g_sizes.iAccessRows);
  if (sqlite3_step(pStmt) != SQLITE_DONE) Die(sqlite3_errmsg(pDb));
  sqlite3_finalize(pStmt);

  RawExec(pDb, "COMMIT");
  sqlite3_close(pDb);
}

void Cleanup() {
  g_pCpp.reset();
  g_conn.Close();
  if (g_pRaw != nullptr) sqlite3_close(g_pRaw);
  g_pRaw = nullptr;
  for (const char* pszSuffix : {"", "-journal"}) std::remove((g_strPath + pszSuffix).c_str());
  rmdir(g_strDir.c_str());
}

const char kSettings[] = "PRAGMA cache_size=-262144; PRAGMA synchronous=OFF";

// Opens the three connections to the data file with the same key and the
// same settings, and checks that all three run the same engine.
void OpenPaths() {
  // One page cache for the three connections: all paths read the same memory.
  if (sqlite3_enable_shared_cache(1) != SQLITE_OK) Die("shared cache");
  if (sqlite3_open(g_strPath.c_str(), &g_pRaw) != SQLITE_OK) Die("raw open");
  if (sqlite3_key(g_pRaw, kKey, static_cast<int>(std::strlen(kKey))) != SQLITE_OK) Die("key");
  RawExec(g_pRaw, kSettings);

  g_conn.Open(g_strPath, true, kKey);
  g_conn.Execute(kSettings);

  g_pCpp = std::make_unique<SQLite::Database>(g_strPath, SQLite::OPEN_READWRITE);
  if (sqlite3_key(g_pCpp->getHandle(), kKey, static_cast<int>(std::strlen(kKey))) != SQLITE_OK) {
    Die("key");
  }
  g_pCpp->exec(kSettings);

  // The engine each path runs: the version it reports and the one its
  // connection reports from SQL, with the cipher's version.
  const std::string strRaw = std::string(sqlite3_libversion()) + " / " +
                             RawScalar(g_pRaw, "SELECT sqlite_version()") + " / cipher " +
                             RawScalar(g_pRaw, "PRAGMA cipher_version");
  std::string strOmbrel;
  {
    CSQLite3Recordset rs;
    g_conn.Execute("SELECT sqlite_version()", rs);
    const std::string strSql = rs.GetString(0);
    g_conn.Execute("PRAGMA cipher_version", rs);
    strOmbrel = std::string(sqlite3_libversion()) + " / " + strSql + " / cipher " +
                (rs.IsEOF() ? std::string() : rs.GetString(0));
  }
  std::string strCpp = std::string(SQLite::getLibVersion()) + " / " +
                       g_pCpp->execAndGet("SELECT sqlite_version()").getString() + " / cipher ";
  {
    SQLite::Statement query(*g_pCpp, "PRAGMA cipher_version");
    if (query.executeStep()) strCpp += query.getColumn(0).getString();
  }
  if (strRaw != strOmbrel || strRaw != strCpp || strRaw.find("cipher 3") == std::string::npos ||
      std::string(SQLite::getLibVersion()) != sqlite3_libversion()) {
    Die("the paths run different engines: raw " + strRaw + ", Ombrel " + strOmbrel +
        ", SQLiteCpp " + strCpp);
  }
  benchmark::AddCustomContext(
      "engine", "SQLite " + std::string(sqlite3_libversion()) + ", SQLCipher " +
                    RawScalar(g_pRaw, "PRAGMA cipher_version") + ", the same on all three paths");

  // The counter must see the library's allocations, or the allocation
  // workload would count nothing.
  CSQLite3Recordset rs;
  g_conn.Execute("SELECT dt || dt || dt FROM dates LIMIT 1", rs);
  const std::uint64_t iBefore = g_iAllocs.load();
  benchmark::DoNotOptimize(rs.GetString(0));
  if (g_iAllocs.load() == iBefore) Die("the allocation counter misses the library's allocations");
}

// ---------------------------------------------------------------------------
// Read passes in lockstep. The plain reads (workloads 1 and 2) cost so little
// per row that machine noise within one pass would drown the differences
// between the paths: there the three paths walk their passes side by side,
// taking turns every kChunkRows rows (the first place rotating from turn to
// turn), and each path's time is the sum of its turns. Every path still walks
// every row of its query, stepping included.

constexpr int kChunkRows = 2000;

// One path's cursor over a read pass: Restart() goes back to the first row
// (stepping included); Chunk() reads up to kChunkRows rows from there into
// the checksum, moving on after each, and tells whether rows remain.
struct SReader {
  std::function<void()> restart;
  std::function<bool(std::int64_t&)> chunk;
};

template <typename Read>
SReader RawReader(sqlite3_stmt* pStmt, Read read) {
  auto pRow = std::make_shared<bool>(false);
  return {[=] {
            sqlite3_reset(pStmt);
            *pRow = sqlite3_step(pStmt) == SQLITE_ROW;
          },
          [=](std::int64_t& iSum) {
            bool bRow = *pRow;
            for (int i = 0; i < kChunkRows && bRow; ++i) {
              iSum += read(pStmt);
              bRow = sqlite3_step(pStmt) == SQLITE_ROW;
            }
            return *pRow = bRow;
          }};
}

template <typename Read>
SReader OmbrelReader(CSQLite3Recordset& rs, Read read) {
  auto pRow = std::make_shared<bool>(false);
  return {[=, &rs] { *pRow = rs.First(); },
          [=, &rs](std::int64_t& iSum) {
            bool bRow = *pRow;
            for (int i = 0; i < kChunkRows && bRow; ++i) {
              iSum += read(rs);
              bRow = rs.Next();
            }
            return *pRow = bRow;
          }};
}

template <typename Read>
SReader CppReader(SQLite::Statement& query, Read read) {
  auto pRow = std::make_shared<bool>(false);
  return {[=, &query] {
            query.reset();
            *pRow = query.executeStep();
          },
          [=, &query](std::int64_t& iSum) {
            bool bRow = *pRow;
            for (int i = 0; i < kChunkRows && bRow; ++i) {
              iSum += read(query);
              bRow = query.executeStep();
            }
            return *pRow = bRow;
          }};
}

// One repetition of a read workload: an untimed pass in lockstep (caches and
// checksums), then the timed ones.
void RunLockstep(benchmark::State& state, const std::string& strWorkload, std::int64_t iUnits,
                 const SReader (&readers)[kPathCount]) {
  RunPasses(state, strWorkload, iUnits, [&](bool bTimed, double* aNs, std::int64_t* aSums) {
    bool aStarted[kPathCount] = {false, false, false};
    bool aMore[kPathCount] = {true, true, true};
    for (std::uint64_t iTurn = g_iRotation++; aMore[0] || aMore[1] || aMore[2]; ++iTurn) {
      for (std::uint64_t k = 0; k < kPathCount; ++k) {
        const auto iPath = static_cast<int>((iTurn + k) % kPathCount);
        if (!aMore[iPath]) continue;
        const double dStart = ThreadCpuNs();
        if (!aStarted[iPath]) {
          readers[iPath].restart();
          aStarted[iPath] = true;
        }
        aMore[iPath] = readers[iPath].chunk(aSums[iPath]);
        if (bTimed) aNs[iPath] += ThreadCpuNs() - dStart;
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Workload 1: read every row by index.

const char kReadSql[] = "SELECT a, b, c, d FROM read_rows";

std::int64_t RowSum(int a, std::int64_t b, double c, const std::string& d) {
  return a + b + std::llround(c * 4) + static_cast<std::int64_t>(d.size()) + d[0];
}

void ReadByIndex(benchmark::State& state) {
  const CRawStmt raw(g_pRaw, kReadSql);
  CSQLite3Recordset rs;
  g_conn.Execute(kReadSql, rs);
  SQLite::Statement query(*g_pCpp, kReadSql);
  RunLockstep(
      state, "read_by_index", g_sizes.iRows,
      {RawReader(raw.Get(),
                 [](sqlite3_stmt* pStmt) {
                   const int a = sqlite3_column_int(pStmt, 0);
                   const std::int64_t b = sqlite3_column_int64(pStmt, 1);
                   const double c = sqlite3_column_double(pStmt, 2);
                   const auto* pszD = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 3));
                   const std::string d = pszD != nullptr ? std::string(pszD) : std::string();
                   return RowSum(a, b, c, d);
                 }),
       OmbrelReader(rs,
                    [](const CSQLite3Recordset& r) {
                      const int a = r.GetInt(0);
                      const std::int64_t b = r.GetInt64(1);
                      const double c = r.GetDouble(2);
                      const std::string d = r.GetString(3);
                      return RowSum(a, b, c, d);
                    }),
       CppReader(query, [](const SQLite::Statement& q) {
         const int a = q.getColumn(0).getInt();
         const std::int64_t b = q.getColumn(1).getInt64();
         const double c = q.getColumn(2).getDouble();
         const std::string d = q.getColumn(3).getString();
         return RowSum(a, b, c, d);
       })});
}

// ---------------------------------------------------------------------------
// Workload 2: the last column of a wide table, by index and by name.

std::string WideWorkload(int iCols, bool bByName) {
  return "wide" + std::to_string(iCols) + (bByName ? "_by_name" : "_by_index");
}

void Wide(benchmark::State& state, int iCols, bool bByName) {
  const std::string strSql = "SELECT * FROM wide" + std::to_string(iCols);
  const std::string strName = "c" + std::to_string(iCols - 1);
  const int iLast = iCols - 1;
  const CRawStmt raw(g_pRaw, strSql);
  CSQLite3Recordset rs;
  g_conn.Execute(strSql, rs);
  SQLite::Statement query(*g_pCpp, strSql);
  // The raw path looks the name up once per pass, when it starts over.
  auto pRawCol = std::make_shared<int>(iLast);
  SReader rawReader = RawReader(raw.Get(), [pRawCol](sqlite3_stmt* pStmt) {
    return std::int64_t{sqlite3_column_int64(pStmt, *pRawCol)};
  });
  if (bByName) {
    rawReader.restart = [pRawCol, strName, pStmt = raw.Get(), restart = rawReader.restart] {
      restart();
      for (*pRawCol = 0; *pRawCol < sqlite3_column_count(pStmt); ++*pRawCol) {
        if (std::strcmp(sqlite3_column_name(pStmt, *pRawCol), strName.c_str()) == 0) break;
      }
    };
  }
  SReader ombrelReader =
      bByName
          ? OmbrelReader(rs, [&strName](const CSQLite3Recordset& r) { return r.GetInt64(strName); })
          : OmbrelReader(rs, [iLast](const CSQLite3Recordset& r) { return r.GetInt64(iLast); });
  SReader cppReader = bByName ? CppReader(query,
                                          [&strName](const SQLite::Statement& q) {
                                            return q.getColumn(strName.c_str()).getInt64();
                                          })
                              : CppReader(query, [iLast](const SQLite::Statement& q) {
                                  return q.getColumn(iLast).getInt64();
                                });
  RunLockstep(state, WideWorkload(iCols, bByName), g_sizes.iWideRows,
              {rawReader, ombrelReader, cppReader});
}

// ---------------------------------------------------------------------------
// Workload 3: date-times beside integers, with TZ unset and set.

const char kDatesSql[] = "SELECT n, dt FROM dates";

std::string DatesWorkload(bool bDateTime, const char* pszZone) {
  return std::string(bDateTime ? "datetime" : "int64") +
         (pszZone != nullptr ? "_tz_ny" : "_tz_unset");
}

void Dates(benchmark::State& state, bool bDateTime, const char* pszZone) {
  SetZone(pszZone);
  const CRawStmt raw(g_pRaw, kDatesSql);
  CSQLite3Recordset rs;
  g_conn.Execute(kDatesSql, rs);
  SQLite::Statement query(*g_pCpp, kDatesSql);
  RunWorkload(state, DatesWorkload(bDateTime, pszZone), g_sizes.iRows,
              {[&] {
                 std::int64_t iSum = 0;
                 sqlite3_stmt* pStmt = raw.Get();
                 sqlite3_reset(pStmt);
                 if (bDateTime) {
                   while (sqlite3_step(pStmt) == SQLITE_ROW) {
                     iSum += RawConvert(pStmt, 1, 19, RefDateTime);
                   }
                 } else {
                   while (sqlite3_step(pStmt) == SQLITE_ROW) iSum += sqlite3_column_int64(pStmt, 0);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 if (bDateTime) {
                   for (bool bRow = rs.First(); bRow; bRow = rs.Next()) iSum += rs.GetDateTime(1);
                 } else {
                   for (bool bRow = rs.First(); bRow; bRow = rs.Next()) iSum += rs.GetInt64(0);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 query.reset();
                 if (bDateTime) {
                   while (query.executeStep()) {
                     iSum += CppConvert(query.getColumn(1), 19, RefDateTime);
                   }
                 } else {
                   while (query.executeStep()) iSum += query.getColumn(0).getInt64();
                 }
                 return iSum;
               }},
              Pass(), true);
  SetZone(nullptr);
}

// ---------------------------------------------------------------------------
// Workload 3b: date-times read by queries of N rows, each compiled, stepped
// to its end and finalized; a fresh recordset per query, or one reused.

std::string QueryWorkload(int iRowsPerQuery, bool bReused, const char* pszZone) {
  return std::string(bReused ? "query_reused_" : "query_") + std::to_string(iRowsPerQuery) +
         (pszZone != nullptr ? "_tz_ny" : "_tz_unset");
}

void Queries(benchmark::State& state, int iRowsPerQuery, bool bReused, const char* pszZone) {
  SetZone(pszZone);
  // The texts are made once: every path compiles the same ones. The queries
  // start at rows spread over the table.
  const int iQueries = std::max(2, std::min(2000, g_sizes.iQueryRows / iRowsPerQuery));
  std::vector<std::string> vecSql;
  std::mt19937 rng(static_cast<unsigned>(iRowsPerQuery));
  std::uniform_int_distribution<int> start(0, std::max(0, g_sizes.iRows - iRowsPerQuery));
  for (int q = 0; q < iQueries; ++q) {
    vecSql.push_back("SELECT dt FROM dates WHERE rowid > " + std::to_string(start(rng)) +
                     " LIMIT " + std::to_string(iRowsPerQuery));
  }
  CSQLite3Recordset rsReused;
  RunInTurns(state, QueryWorkload(iRowsPerQuery, bReused, pszZone), iQueries,
             {[&](int q) {
                std::int64_t iSum = 0;
                sqlite3_stmt* pStmt = RawPrepare(g_pRaw, vecSql[static_cast<std::size_t>(q)]);
                while (sqlite3_step(pStmt) == SQLITE_ROW)
                  iSum += RawConvert(pStmt, 0, 19, RefDateTime);
                sqlite3_finalize(pStmt);
                return iSum;
              },
              [&](int q) {
                std::int64_t iSum = 0;
                CSQLite3Recordset rsFresh;
                CSQLite3Recordset& rs = bReused ? rsReused : rsFresh;
                g_conn.Execute(vecSql[static_cast<std::size_t>(q)], rs);
                for (; !rs.IsEOF(); rs.Next()) iSum += rs.GetDateTime(0);
                return iSum;
              },
              [&](int q) {
                std::int64_t iSum = 0;
                SQLite::Statement query(*g_pCpp, vecSql[static_cast<std::size_t>(q)]);
                while (query.executeStep()) iSum += CppConvert(query.getColumn(0), 19, RefDateTime);
                return iSum;
              }});
  SetZone(nullptr);
}

// ---------------------------------------------------------------------------
// Workload 3c: a date-time pass over spreads chosen against a cache.

std::string AdversarialWorkload(const char* pszTable, const char* pszZone) {
  return std::string(pszTable) + (pszZone != nullptr ? "_tz_ny" : "_tz_unset");
}

void Adversarial(benchmark::State& state, const char* pszTable, const char* pszZone) {
  SetZone(pszZone);
  const std::string strSql = std::string("SELECT dt FROM ") + pszTable;
  const CRawStmt raw(g_pRaw, strSql);
  CSQLite3Recordset rs;
  g_conn.Execute(strSql, rs);
  SQLite::Statement query(*g_pCpp, strSql);
  RunWorkload(state, AdversarialWorkload(pszTable, pszZone), g_sizes.iAdversarial,
              {[&] {
                 std::int64_t iSum = 0;
                 sqlite3_stmt* pStmt = raw.Get();
                 sqlite3_reset(pStmt);
                 while (sqlite3_step(pStmt) == SQLITE_ROW) {
                   iSum += RawConvert(pStmt, 0, 19, RefDateTime);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (bool bRow = rs.First(); bRow; bRow = rs.Next()) iSum += rs.GetDateTime(0);
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 query.reset();
                 while (query.executeStep())
                   iSum += CppConvert(query.getColumn(0), 19, RefDateTime);
                 return iSum;
               }});
  SetZone(nullptr);
}

// ---------------------------------------------------------------------------
// Workload 4: inserts through one prepared statement in one transaction.

const char kInsertSql[] = "INSERT INTO insert_rows VALUES(?, ?, ?, ?)";
const char kBegin[] = "begin immediate;";
std::vector<std::string> g_vecTexts;

void BindRow(sqlite3_stmt* pStmt, int i) {
  sqlite3_bind_int(pStmt, 1, i);
  sqlite3_bind_int64(pStmt, 2, std::int64_t{i} * 1000003);
  sqlite3_bind_double(pStmt, 3, i * 0.25);
  const std::string& strText = g_vecTexts[static_cast<std::size_t>(i)];
  sqlite3_bind_text(pStmt, 4, strText.data(), static_cast<int>(strText.size()), SQLITE_TRANSIENT);
}

void Insert(benchmark::State& state) {
  RawExec(g_pRaw, "DELETE FROM insert_rows");
  const CRawStmt raw(g_pRaw, kInsertSql);
  const CRawStmt ombrel(g_conn.GetConnectPtr(), kInsertSql);
  SQLite::Statement insert(*g_pCpp, kInsertSql);
  const Pass checkAndRemove = [] {
    const std::int64_t iSum =
        std::stoll(RawScalar(g_pRaw, "SELECT count(*) + sum(a) + sum(length(d)) FROM insert_rows"));
    RawExec(g_pRaw, "DELETE FROM insert_rows");
    return iSum;
  };
  RunWorkload(state, "insert", g_sizes.iRows,
              {[&] {
                 sqlite3_stmt* pStmt = raw.Get();
                 RawExec(g_pRaw, kBegin);
                 for (int i = 0; i < g_sizes.iRows; ++i) {
                   BindRow(pStmt, i);
                   if (sqlite3_step(pStmt) != SQLITE_DONE) Die(sqlite3_errmsg(g_pRaw));
                   sqlite3_reset(pStmt);
                 }
                 RawExec(g_pRaw, "commit");
                 return std::int64_t{0};
               },
               [&] {
                 sqlite3_stmt* pStmt = ombrel.Get();
                 if (!g_conn.Begin()) Die("Begin");
                 for (int i = 0; i < g_sizes.iRows; ++i) {
                   BindRow(pStmt, i);
                   g_conn.Execute(pStmt);
                   sqlite3_reset(pStmt);
                 }
                 if (!g_conn.Commit()) Die("Commit");
                 return std::int64_t{0};
               },
               [&] {
                 g_pCpp->exec(kBegin);
                 for (int i = 0; i < g_sizes.iRows; ++i) {
                   insert.bind(1, i);
                   insert.bind(2, std::int64_t{i} * 1000003);
                   insert.bind(3, i * 0.25);
                   insert.bind(4, g_vecTexts[static_cast<std::size_t>(i)]);
                   insert.exec();
                   insert.reset();
                 }
                 g_pCpp->exec("commit");
                 return std::int64_t{0};
               }},
              checkAndRemove);
}

// ---------------------------------------------------------------------------
// Workload 7: small queries run again, compiled anew, and new keyed files.

constexpr int kWalksPerPass = 2000;

std::string SmallQuery(int iRows) {
  return "SELECT a, b, c, d FROM read_rows LIMIT " + std::to_string(iRows);
}

std::int64_t RawWalk(sqlite3_stmt* pStmt) {
  std::int64_t iSum = 0;
  while (sqlite3_step(pStmt) == SQLITE_ROW) {
    const auto* pszD = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 3));
    iSum += RowSum(sqlite3_column_int(pStmt, 0), sqlite3_column_int64(pStmt, 1),
                   sqlite3_column_double(pStmt, 2), pszD != nullptr ? pszD : "");
  }
  return iSum;
}

std::int64_t OmbrelWalk(const CSQLite3Recordset& rs) {
  return RowSum(rs.GetInt(0), rs.GetInt64(1), rs.GetDouble(2), rs.GetString(3));
}

std::int64_t CppWalk(const SQLite::Statement& q) {
  return RowSum(q.getColumn(0).getInt(), q.getColumn(1).getInt64(), q.getColumn(2).getDouble(),
                q.getColumn(3).getString());
}

void Restart(benchmark::State& state, int iRows) {
  const std::string strSql = SmallQuery(iRows);
  const CRawStmt raw(g_pRaw, strSql);
  CSQLite3Recordset rs;
  g_conn.Execute(strSql, rs);
  SQLite::Statement query(*g_pCpp, strSql);
  RunWorkload(state, "restart_" + std::to_string(iRows), kWalksPerPass,
              {[&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < kWalksPerPass; ++i) {
                   sqlite3_reset(raw.Get());
                   iSum += RawWalk(raw.Get());
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < kWalksPerPass; ++i) {
                   for (bool bRow = rs.First(); bRow; bRow = rs.Next()) iSum += OmbrelWalk(rs);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < kWalksPerPass; ++i) {
                   query.reset();
                   while (query.executeStep()) iSum += CppWalk(query);
                 }
                 return iSum;
               }});
}

void RestartWide(benchmark::State& state) {
  const std::string strSql = "SELECT * FROM wide64 LIMIT 1";
  const CRawStmt raw(g_pRaw, strSql);
  CSQLite3Recordset rs;
  g_conn.Execute(strSql, rs);
  SQLite::Statement query(*g_pCpp, strSql);
  RunWorkload(state, "restart_wide64", kWalksPerPass,
              {[&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < kWalksPerPass; ++i) {
                   sqlite3_reset(raw.Get());
                   while (sqlite3_step(raw.Get()) == SQLITE_ROW) {
                     iSum += sqlite3_column_int64(raw.Get(), 63);
                   }
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < kWalksPerPass; ++i) {
                   for (bool bRow = rs.First(); bRow; bRow = rs.Next()) iSum += rs.GetInt64(63);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < kWalksPerPass; ++i) {
                   query.reset();
                   while (query.executeStep()) iSum += query.getColumn(63).getInt64();
                 }
                 return iSum;
               }});
}

void Fresh(benchmark::State& state, int iRows) {
  const std::string strSql = SmallQuery(iRows);
  const int iWalks = kWalksPerPass / 4;
  RunWorkload(state, "fresh_" + std::to_string(iRows), iWalks,
              {[&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iWalks; ++i) {
                   const CRawStmt raw(g_pRaw, strSql);
                   iSum += RawWalk(raw.Get());
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iWalks; ++i) {
                   CSQLite3Recordset rs;
                   g_conn.Execute(strSql, rs);
                   for (; !rs.IsEOF(); rs.Next()) iSum += OmbrelWalk(rs);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iWalks; ++i) {
                   SQLite::Statement query(*g_pCpp, strSql);
                   while (query.executeStep()) iSum += CppWalk(query);
                 }
                 return iSum;
               }});
}

void OpenNewKeyed(benchmark::State& state) {
  constexpr int kOpens = 50;
  const std::string strPath = g_strDir + "/new.db";
  const int iKeyBytes = static_cast<int>(std::strlen(kKey));
  // Each open finds no file: the one before left none.
  const Pass removeFile = [strPath] {
    std::remove(strPath.c_str());
    return std::int64_t{0};
  };
  RunWorkload(state, "open_new_keyed", kOpens,
              {[&] {
                 for (int i = 0; i < kOpens; ++i) {
                   sqlite3* pDb = nullptr;
                   if (sqlite3_open(strPath.c_str(), &pDb) != SQLITE_OK) Die("open");
                   if (sqlite3_key(pDb, kKey, iKeyBytes) != SQLITE_OK) Die("key");
                   sqlite3_close(pDb);
                   removeFile();
                 }
                 return std::int64_t{0};
               },
               [&] {
                 for (int i = 0; i < kOpens; ++i) {
                   CSQLite3Conn conn;
                   conn.Open(strPath, true, kKey);
                   conn.Close();
                   removeFile();
                 }
                 return std::int64_t{0};
               },
               [&] {
                 for (int i = 0; i < kOpens; ++i) {
                   SQLite::Database db(strPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                   if (sqlite3_key(db.getHandle(), kKey, iKeyBytes) != SQLITE_OK) Die("key");
                   removeFile();
                 }
                 return std::int64_t{0};
               }});
}

// ---------------------------------------------------------------------------
// Workload 8: bound statements. Inserts through one statement prepared once
// (three numbers bound, then run, per row, in one transaction); a point query
// run again and again with a new binding and one value read; fresh
// statements of 1, 10 and 100 rows (prepared, run, finalized); and the heap
// allocations per numeric Bind, per Execute and per re-run Query.

const char kStmtInsertSql[] = "INSERT INTO stmt_rows VALUES(?1, ?2, ?3)";
const char kPointSql[] = "SELECT b FROM read_rows WHERE rowid = ?1";

// One row of the statement workloads, bound and run by each path.
void RawInsertRow(sqlite3_stmt* pStmt, int i) {
  sqlite3_bind_int(pStmt, 1, i);
  sqlite3_bind_int64(pStmt, 2, std::int64_t{i} * 1000003);
  sqlite3_bind_double(pStmt, 3, i * 0.25);
  if (sqlite3_step(pStmt) != SQLITE_DONE) Die(sqlite3_errmsg(g_pRaw));
  sqlite3_reset(pStmt);
}

void OmbrelInsertRow(Ombrel::CSQLite3Statement& insert, int i) {
  insert.Bind(1, i);
  insert.Bind(2, std::int64_t{i} * 1000003);
  insert.Bind(3, i * 0.25);
  insert.Execute();
}

void CppInsertRow(SQLite::Statement& insert, int i) {
  insert.bind(1, i);
  insert.bind(2, std::int64_t{i} * 1000003);
  insert.bind(3, i * 0.25);
  insert.exec();
  insert.reset();
}

void MakeStmtTable() {
  RawExec(g_pRaw, "CREATE TABLE IF NOT EXISTS stmt_rows(a INTEGER, b INTEGER, c REAL)");
}

// The rows that a pass inserted, checked and removed.
std::int64_t CheckAndRemoveStmtRows() {
  const std::int64_t iSum = std::stoll(RawScalar(
      g_pRaw, "SELECT count(*) + sum(a) + sum(b) + CAST(sum(c) AS INTEGER) FROM stmt_rows"));
  RawExec(g_pRaw, "DELETE FROM stmt_rows");
  return iSum;
}

void StmtInsert(benchmark::State& state) {
  MakeStmtTable();
  RawExec(g_pRaw, "DELETE FROM stmt_rows");
  const CRawStmt raw(g_pRaw, kStmtInsertSql);
  Ombrel::CSQLite3Statement insert;
  if (!insert.Prepare(g_conn, kStmtInsertSql)) Die("Prepare");
  SQLite::Statement cpp(*g_pCpp, kStmtInsertSql);
  const int iRows = g_sizes.iRows;
  RunWorkload(state, "stmt_insert", iRows,
              {[&] {
                 sqlite3_stmt* pStmt = raw.Get();
                 RawExec(g_pRaw, kBegin);
                 for (int i = 0; i < iRows; ++i) RawInsertRow(pStmt, i);
                 RawExec(g_pRaw, "commit");
                 return std::int64_t{0};
               },
               [&] {
                 Ombrel::CSQLite3Transaction txn(g_conn);
                 for (int i = 0; i < iRows; ++i) OmbrelInsertRow(insert, i);
                 txn.Commit();
                 return std::int64_t{0};
               },
               [&] {
                 g_pCpp->exec(kBegin);
                 for (int i = 0; i < iRows; ++i) CppInsertRow(cpp, i);
                 g_pCpp->exec("commit");
                 return std::int64_t{0};
               }},
              &CheckAndRemoveStmtRows);
}

// The rowids a point-query pass looks up: spread over the table.
std::int64_t PointRowId(int i) { return 1 + (static_cast<std::int64_t>(i) * 7919) % g_sizes.iRows; }

void StmtPointQuery(benchmark::State& state) {
  const CRawStmt raw(g_pRaw, kPointSql);
  Ombrel::CSQLite3Statement query;
  if (!query.Prepare(g_conn, kPointSql)) Die("Prepare");
  CSQLite3Recordset rs;
  SQLite::Statement cpp(*g_pCpp, kPointSql);
  const int iQueries = g_sizes.iRows / 4;
  RunWorkload(state, "stmt_point_query", iQueries,
              {[&] {
                 sqlite3_stmt* pStmt = raw.Get();
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iQueries; ++i) {
                   sqlite3_reset(pStmt);
                   sqlite3_bind_int64(pStmt, 1, PointRowId(i));
                   if (sqlite3_step(pStmt) == SQLITE_ROW) iSum += sqlite3_column_int64(pStmt, 0);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iQueries; ++i) {
                   query.Bind(1, PointRowId(i));
                   query.Query(rs);
                   if (!rs.IsEOF()) iSum += rs.GetInt64(0);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iQueries; ++i) {
                   cpp.reset();
                   cpp.bind(1, PointRowId(i));
                   if (cpp.executeStep()) iSum += cpp.getColumn(0).getInt64();
                 }
                 return iSum;
               }});
}

// A statement prepared, run for `iRows` rows, and finalized, per unit.
void StmtFresh(benchmark::State& state, int iRows) {
  MakeStmtTable();
  RawExec(g_pRaw, "DELETE FROM stmt_rows");
  const int iUnits = std::max(1, kWalksPerPass / 4 / iRows);
  RunWorkload(state, "stmt_fresh_" + std::to_string(iRows), iUnits,
              {[&] {
                 RawExec(g_pRaw, kBegin);
                 for (int u = 0; u < iUnits; ++u) {
                   const CRawStmt raw(g_pRaw, kStmtInsertSql);
                   for (int i = 0; i < iRows; ++i) RawInsertRow(raw.Get(), i);
                 }
                 RawExec(g_pRaw, "commit");
                 return std::int64_t{0};
               },
               [&] {
                 Ombrel::CSQLite3Transaction txn(g_conn);
                 for (int u = 0; u < iUnits; ++u) {
                   Ombrel::CSQLite3Statement insert;
                   insert.Prepare(g_conn, kStmtInsertSql);
                   for (int i = 0; i < iRows; ++i) OmbrelInsertRow(insert, i);
                 }
                 txn.Commit();
                 return std::int64_t{0};
               },
               [&] {
                 g_pCpp->exec(kBegin);
                 for (int u = 0; u < iUnits; ++u) {
                   SQLite::Statement cpp(*g_pCpp, kStmtInsertSql);
                   for (int i = 0; i < iRows; ++i) CppInsertRow(cpp, i);
                 }
                 g_pCpp->exec("commit");
                 return std::int64_t{0};
               }},
              &CheckAndRemoveStmtRows);
}

// Heap allocations per call of one statement operation, on statements and a
// recordset that have run once already (the steady state of a loop).
enum class EStmtOp { kBindInt, kBindInt64, kBindDouble, kExecute, kQuery };

struct SStmtOp {
  EStmtOp eWhich;
  const char* pszName;
};

const SStmtOp kStmtOps[] = {{EStmtOp::kBindInt, "Bind(int)"},
                            {EStmtOp::kBindInt64, "Bind(int64)"},
                            {EStmtOp::kBindDouble, "Bind(double)"},
                            {EStmtOp::kExecute, "Execute"},
                            {EStmtOp::kQuery, "Query"}};

void StmtAllocs(benchmark::State& state, const SStmtOp& op) {
  MakeStmtTable();
  const bool bQuery = op.eWhich == EStmtOp::kQuery;
  const char* pszSql = bQuery ? kPointSql : "UPDATE stmt_rows SET a = ?1 WHERE rowid = -1";
  const CRawStmt raw(g_pRaw, pszSql);
  Ombrel::CSQLite3Statement stmt;
  if (!stmt.Prepare(g_conn, pszSql)) Die("Prepare");
  CSQLite3Recordset rs;
  SQLite::Statement cpp(*g_pCpp, pszSql);
  const int iCalls = g_sizes.iAccessRows;
  std::uint64_t aAllocs[kPathCount] = {0, 0, 0};
  std::uint64_t aCalls[kPathCount] = {0, 0, 0};
  auto counted = [&](EPath ePath, auto call) {
    const std::uint64_t iBefore = g_iAllocs.load(std::memory_order_relaxed);
    const std::int64_t iValue = call();
    aAllocs[ePath] += g_iAllocs.load(std::memory_order_relaxed) - iBefore;
    ++aCalls[ePath];
    return iValue;
  };
  // Every path binds a rowid, runs the statement once untimed, then counts
  // its calls.
  auto rawCall = [&](int i) -> std::int64_t {
    sqlite3_stmt* p = raw.Get();
    switch (op.eWhich) {
      case EStmtOp::kBindInt:
        sqlite3_reset(p);
        return sqlite3_bind_int(p, 1, i) == SQLITE_OK ? 1 : 0;
      case EStmtOp::kBindInt64:
        sqlite3_reset(p);
        return sqlite3_bind_int64(p, 1, i) == SQLITE_OK ? 1 : 0;
      case EStmtOp::kBindDouble:
        sqlite3_reset(p);
        return sqlite3_bind_double(p, 1, i) == SQLITE_OK ? 1 : 0;
      case EStmtOp::kExecute: {
        const int iResult = sqlite3_step(p);
        sqlite3_reset(p);
        return iResult == SQLITE_DONE ? 1 : 0;
      }
      case EStmtOp::kQuery:
        sqlite3_reset(p);
        return sqlite3_step(p) == SQLITE_ROW ? sqlite3_column_int64(p, 0) : 0;
    }
    return 0;
  };
  auto ombrelCall = [&](int i) -> std::int64_t {
    switch (op.eWhich) {
      case EStmtOp::kBindInt:
        stmt.Bind(1, i);
        return 1;
      case EStmtOp::kBindInt64:
        stmt.Bind(1, std::int64_t{i});
        return 1;
      case EStmtOp::kBindDouble:
        stmt.Bind(1, static_cast<double>(i));
        return 1;
      case EStmtOp::kExecute:
        return stmt.Execute() == 0 ? 1 : 0;
      case EStmtOp::kQuery:
        stmt.Query(rs);
        return rs.IsEOF() ? 0 : rs.GetInt64(0);
    }
    return 0;
  };
  auto cppCall = [&](int i) -> std::int64_t {
    switch (op.eWhich) {
      case EStmtOp::kBindInt:
        cpp.reset();
        cpp.bind(1, i);
        return 1;
      case EStmtOp::kBindInt64:
        cpp.reset();
        cpp.bind(1, std::int64_t{i});
        return 1;
      case EStmtOp::kBindDouble:
        cpp.reset();
        cpp.bind(1, static_cast<double>(i));
        return 1;
      case EStmtOp::kExecute:
        cpp.exec();
        cpp.reset();
        return 1;
      case EStmtOp::kQuery:
        cpp.reset();
        return cpp.executeStep() ? cpp.getColumn(0).getInt64() : 0;
    }
    return 0;
  };
  // The binding that Execute and Query run with, and one run of each path.
  sqlite3_bind_int64(raw.Get(), 1, 5);
  stmt.Bind(1, std::int64_t{5});
  cpp.bind(1, std::int64_t{5});
  rawCall(5);
  ombrelCall(5);
  cppCall(5);
  RunWorkload(state, std::string("allocs_stmt_") + op.pszName, iCalls,
              {[&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iCalls; ++i) iSum += counted(kRaw, [&] { return rawCall(5); });
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iCalls; ++i)
                   iSum += counted(kOmbrel, [&] { return ombrelCall(5); });
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (int i = 0; i < iCalls; ++i) iSum += counted(kCpp, [&] { return cppCall(5); });
                 return iSum;
               }});
  for (int iPath = 0; iPath < kPathCount; ++iPath) {
    state.counters[std::string("allocs_") + kPathNames[iPath]] =
        aCalls[iPath] > 0 ? static_cast<double>(aAllocs[iPath]) / static_cast<double>(aCalls[iPath])
                          : 0.0;
  }
}

// ---------------------------------------------------------------------------
// Workload 5: small UPDATE texts in one transaction.

std::vector<std::string> g_vecUpdates;

void UpdateTexts(benchmark::State& state) {
  const auto iCount = static_cast<std::int64_t>(g_vecUpdates.size());
  RunWorkload(
      state, "update_texts", iCount,
      {[&] {
         RawExec(g_pRaw, kBegin);
         for (const std::string& strSql : g_vecUpdates) {
           char* pszErr = nullptr;
           if (sqlite3_exec(g_pRaw, strSql.c_str(), nullptr, nullptr, &pszErr) != SQLITE_OK) {
             Die(pszErr != nullptr ? pszErr : "update");
           }
         }
         RawExec(g_pRaw, "commit");
         return iCount;
       },
       [&] {
         if (!g_conn.Begin()) Die("Begin");
         for (const std::string& strSql : g_vecUpdates) g_conn.Execute(strSql);
         if (!g_conn.Commit()) Die("Commit");
         return iCount;
       },
       [&] {
         g_pCpp->exec(kBegin);
         for (const std::string& strSql : g_vecUpdates) g_pCpp->exec(strSql);
         g_pCpp->exec("commit");
         return iCount;
       }});
}

// ---------------------------------------------------------------------------
// Workload 6: heap allocations per accessor call.

const char kAccessSql[] = "SELECT i, i64, d, dt, dd, tm FROM access_rows";

enum class EAccessor { kInt, kInt64, kDouble, kDateTime, kDate, kTime };

struct SAccessor {
  EAccessor eWhich;
  const char* pszName;  // the accessor's name in Ombrel
  const char* pszColumn;
  int iColumn;
};

const SAccessor kAccessors[] = {
    {EAccessor::kInt, "GetInt", "i", 0},       {EAccessor::kInt64, "GetInt64", "i64", 1},
    {EAccessor::kDouble, "GetDouble", "d", 2}, {EAccessor::kDateTime, "GetDateTime", "dt", 3},
    {EAccessor::kDate, "GetDate", "dd", 4},    {EAccessor::kTime, "GetTime", "tm", 5},
};

// The conversion of the raw and SQLiteCpp paths for `eWhich`, given the
// value's byte length and text.
std::int64_t RefConvert(EAccessor eWhich, int iBytes, const char* pszText) {
  switch (eWhich) {
    case EAccessor::kDateTime:
      return iBytes == 19 ? RefDateTime(pszText) : 0;
    case EAccessor::kDate:
      return iBytes == 10 ? RefDate(pszText) : 0;
    default:
      return iBytes == 8 ? RefTime(pszText) : 0;
  }
}

void Allocs(benchmark::State& state, const SAccessor& acc, bool bByName) {
  const CRawStmt raw(g_pRaw, kAccessSql);
  CSQLite3Recordset rs;
  g_conn.Execute(kAccessSql, rs);
  SQLite::Statement query(*g_pCpp, kAccessSql);
  const std::string strName = acc.pszColumn;
  const int iIndex = acc.iColumn;
  std::uint64_t aAllocs[kPathCount] = {0, 0, 0};
  std::uint64_t aCalls[kPathCount] = {0, 0, 0};

  // Counts what the accessor calls of a pass allocate; the cursor moves
  // outside the count.
  auto counted = [&](EPath ePath, auto read) {
    const std::uint64_t iBefore = g_iAllocs.load(std::memory_order_relaxed);
    const std::int64_t iValue = read();
    aAllocs[ePath] += g_iAllocs.load(std::memory_order_relaxed) - iBefore;
    ++aCalls[ePath];
    return iValue;
  };
  auto rawRead = [&] {
    sqlite3_stmt* pStmt = raw.Get();
    int iCol = iIndex;
    if (bByName) {
      for (iCol = 0; iCol < sqlite3_column_count(pStmt); ++iCol) {
        if (std::strcmp(sqlite3_column_name(pStmt, iCol), acc.pszColumn) == 0) break;
      }
    }
    switch (acc.eWhich) {
      case EAccessor::kInt:
        return std::int64_t{sqlite3_column_int(pStmt, iCol)};
      case EAccessor::kInt64:
        return std::int64_t{sqlite3_column_int64(pStmt, iCol)};
      case EAccessor::kDouble:
        return std::int64_t{std::llround(sqlite3_column_double(pStmt, iCol) * 2)};
      default: {
        const int iBytes = sqlite3_column_bytes(pStmt, iCol);
        const auto* pszText = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, iCol));
        return RefConvert(acc.eWhich, iBytes, pszText);
      }
    }
  };
  auto ombrelRead = [&]() -> std::int64_t {
    switch (acc.eWhich) {
      case EAccessor::kInt:
        return bByName ? rs.GetInt(strName) : rs.GetInt(iIndex);
      case EAccessor::kInt64:
        return bByName ? rs.GetInt64(strName) : rs.GetInt64(iIndex);
      case EAccessor::kDouble:
        return std::llround((bByName ? rs.GetDouble(strName) : rs.GetDouble(iIndex)) * 2);
      case EAccessor::kDateTime:
        return bByName ? rs.GetDateTime(strName) : rs.GetDateTime(iIndex);
      case EAccessor::kDate:
        return bByName ? rs.GetDate(strName) : rs.GetDate(iIndex);
      case EAccessor::kTime:
        return bByName ? rs.GetTime(strName) : rs.GetTime(iIndex);
    }
    return 0;
  };
  auto cppRead = [&]() -> std::int64_t {
    const SQLite::Column col = bByName ? query.getColumn(acc.pszColumn) : query.getColumn(iIndex);
    switch (acc.eWhich) {
      case EAccessor::kInt:
        return col.getInt();
      case EAccessor::kInt64:
        return col.getInt64();
      case EAccessor::kDouble:
        return std::llround(col.getDouble() * 2);
      default:
        return RefConvert(acc.eWhich, col.getBytes(), col.getText());
    }
  };

  RunWorkload(state, std::string("allocs_") + acc.pszName + (bByName ? "_name" : "_index"),
              g_sizes.iAccessRows,
              {[&] {
                 std::int64_t iSum = 0;
                 sqlite3_reset(raw.Get());
                 while (sqlite3_step(raw.Get()) == SQLITE_ROW) {
                   iSum += counted(kRaw, rawRead);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 for (bool bRow = rs.First(); bRow; bRow = rs.Next()) {
                   iSum += counted(kOmbrel, ombrelRead);
                 }
                 return iSum;
               },
               [&] {
                 std::int64_t iSum = 0;
                 query.reset();
                 while (query.executeStep()) iSum += counted(kCpp, cppRead);
                 return iSum;
               }});
  // Every pass counts, the untimed one included: an allocation that happens
  // once per statement shows as well.
  for (int iPath = 0; iPath < kPathCount; ++iPath) {
    state.counters[std::string("allocs_") + kPathNames[iPath]] =
        aCalls[iPath] > 0 ? static_cast<double>(aAllocs[iPath]) / static_cast<double>(aCalls[iPath])
                          : 0.0;
  }
}

// ---------------------------------------------------------------------------

// Every benchmark is wrapped so that an exception from any path fails that
// benchmark instead of ending the run.
benchmark::internal::Benchmark* Register(const std::string& strName,
                                         std::function<void(benchmark::State&)> fn) {
  return benchmark::RegisterBenchmark(strName.c_str(),
                                      [fn](benchmark::State& state) {
                                        try {
                                          fn(state);
                                        } catch (const std::exception& e) {
                                          g_bMismatch = true;
                                          std::fprintf(stderr, "ombrel_bench: %s\n", e.what());
                                          state.SkipWithError(e.what());
                                        }
                                      })
      ->Iterations(g_sizes.iPasses)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void RegisterAll() {
  Register("read_by_index", ReadByIndex);
  for (const int iCols : {16, 64}) {
    for (const bool bByName : {false, true}) {
      Register(WideWorkload(iCols, bByName),
               [=](benchmark::State& state) { Wide(state, iCols, bByName); });
    }
  }
  for (const char* pszZone : {static_cast<const char*>(nullptr), kNewYork}) {
    for (const bool bDateTime : {false, true}) {
      // An integer pass is short and noisy: five of them per path and
      // repetition, against one date-time pass.
      Register(DatesWorkload(bDateTime, pszZone), [=](benchmark::State& state) {
        Dates(state, bDateTime, pszZone);
      })->Iterations((bDateTime ? 1 : 5) * g_sizes.iPasses);
    }
  }
  for (const char* pszZone : {static_cast<const char*>(nullptr), kNewYork}) {
    for (const bool bReused : {false, true}) {
      for (const int iRowsPerQuery : {1, 10, 100, 1000, 10000}) {
        Register(QueryWorkload(iRowsPerQuery, bReused, pszZone),
                 [=](benchmark::State& state) { Queries(state, iRowsPerQuery, bReused, pszZone); });
      }
    }
    for (const char* pszTable : {"adv_uniform", "adv_years", "adv_changes"}) {
      Register(AdversarialWorkload(pszTable, pszZone),
               [=](benchmark::State& state) { Adversarial(state, pszTable, pszZone); });
    }
  }
  Register("insert", Insert);
  for (const int iRows : {1, 10, 100}) {
    Register("restart_" + std::to_string(iRows),
             [=](benchmark::State& state) { Restart(state, iRows); });
  }
  Register("restart_wide64", RestartWide);
  for (const int iRows : {1, 100}) {
    Register("fresh_" + std::to_string(iRows),
             [=](benchmark::State& state) { Fresh(state, iRows); });
  }
  Register("open_new_keyed", OpenNewKeyed);
  Register("stmt_insert", StmtInsert);
  Register("stmt_point_query", StmtPointQuery);
  for (const int iRows : {1, 10, 100}) {
    Register("stmt_fresh_" + std::to_string(iRows),
             [=](benchmark::State& state) { StmtFresh(state, iRows); });
  }
  // Each text is compiled anew: the cost per value is large, and so is the
  // noise of one pass; five passes per path and repetition.
  Register("update_texts", UpdateTexts)->Iterations(5 * g_sizes.iPasses);
  // Counts do not vary: one repetition of one pass per path.
  for (const SStmtOp& op : kStmtOps) {
    const SStmtOp* pOp = &op;
    Register(std::string("allocs_stmt_") + op.pszName,
             [=](benchmark::State& state) { StmtAllocs(state, *pOp); })
        ->Iterations(1)
        ->Repetitions(1);
  }
  for (const SAccessor& acc : kAccessors) {
    for (const bool bByName : {false, true}) {
      const SAccessor* pAcc = &acc;
      Register(std::string("allocs_") + acc.pszName + (bByName ? "_name" : "_index"),
               [=](benchmark::State& state) { Allocs(state, *pAcc, bByName); })
          ->Iterations(1)
          ->Repetitions(1);
    }
  }
}

// Takes this program's own flags out of argv.
void ParseOwnFlags(int& argc, char** argv) {
  int iOut = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "--ombrel_short") {
      g_sizes = SSizes{20000, 1000, 500, 500, 2000, 5000, 1};
    } else if (strArg.rfind("--ombrel_passes=", 0) == 0) {
      g_sizes.iPasses = std::max(1, std::atoi(strArg.c_str() + 16));
    } else {
      argv[iOut++] = argv[i];
    }
  }
  argc = iOut;
  argv[argc] = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  ParseOwnFlags(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  SetZone(nullptr);
  for (int i = 0; i < g_sizes.iRows; ++i) g_vecTexts.push_back(Text8(i));
  for (int i = 1; i <= g_sizes.iUpdates; ++i) {
    g_vecUpdates.push_back("UPDATE update_rows SET v = v + 1 WHERE id = " + std::to_string(i));
  }

  int iResult = 0;
  try {
    Prepare();
    OpenPaths();
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_bMismatch) {
      std::fprintf(stderr, "ombrel_bench: a path failed or gave different results\n");
      iResult = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombrel_bench: %s\n", e.what());
    iResult = 2;
  }
  Cleanup();
  return iResult;
}
