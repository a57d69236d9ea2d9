// Benchmark of the whole-file members, side by side with the raw engine, on
// real files in a fresh directory (under $TMPDIR, or the directory given with
// --ombrel_dir=PATH). Heavy: it builds databases of 20, 100 and 200 MB, so it
// is a program of its own that scripts/bench --smoke leaves alone; run it with
// scripts/bench-export.
//
// Workloads (wall time per call, milliseconds; manual timing, the files are
// made and removed outside the timed part):
//   export_raw        the three statements users are given, run raw on the
//                     same engine: ATTACH DATABASE '<copy>' AS enc KEY
//                     '<key>'; SELECT sqlcipher_export('enc'); DETACH
//                     DATABASE enc; on a connection to the 100 MB plain
//                     source;
//   export_ombrel     CSQLite3Conn::ExportTo of the same source to the same
//                     key (its checks and its sync included);
//   convert_ombrel    CSQLite3Conn::ConvertFile of a copy of the source, plain
//                     to the key, in place;
//   export_ombrel_rekey, convert_ombrel_rekey, export_ombrel_decrypt,
//   convert_ombrel_decrypt
//                     the same two calls on the source encrypted with the key:
//                     to a second key, and to a plain file;
//   convert_part_check, convert_part_sync_rename
//                     the parts of a conversion beyond the export, run as
//                     ConvertFile runs them on an exported copy: the check (a
//                     fresh connection with the key and an 8 MiB page cache,
//                     integrity_check, the row count of every table on both
//                     files) and the sync of the copy, its rename over a file
//                     and the directory's sync;
//   convert_part_quick_check
//                     the check with quick_check in place of integrity_check
//                     (which also looks every row up in every index), for
//                     comparison;
//   pair_exportto_raw, pair_convertfile_exportto[_rekey|_decrypt]
//                     the two calls a target compares (the raw statements and
//                     ExportTo; ExportTo and ConvertFile) back to back in one
//                     iteration, in turn first and second, with the ratio of
//                     their times as counter "ratio": the targets take the
//                     median of these per-pair ratios, which the machine's
//                     drift between repetitions moves far less than a ratio
//                     of two medians;
//   peak_rss_<what>_<size>
//                     the peak resident set (kB, counter rss_kb) of a fresh
//                     process (this program started again) that runs ExportTo
//                     or ConvertFile on a database of 20 or 200 MB, beside its
//                     peak when it only opens the file and reads its schema.
// Every connection has the engine's default page cache. The key is a raw key,
// so that no key derivation is timed.
//
// Own flags (before the benchmark library's): --ombrel_dir=PATH,
// --ombrel_short (databases of 2, 5 and 10 MB: a quick check that every
// workload runs).
#include <Ombrel/Ombrel.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Ombrel::CSQLite3Conn;
using Clock = std::chrono::steady_clock;

const char kKey[] = "x'000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F'";
const char kOtherKey[] = "x'F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF000102030405060708090A0B0C0D0E0F'";

// Where a workload converts from and to: the source plain or under kKey, the
// result under kKey, kOtherKey or plain.
struct SDirection {
  bool bFromKey;
  const char* pszFrom;
  bool bToKey;
  const char* pszTo;
};
const SDirection kEncrypt = {false, "", true, kKey};
const SDirection kRekey = {true, kKey, true, kOtherKey};
const SDirection kDecrypt = {true, kKey, false, ""};

std::string g_strDir;
bool g_bShort = false;
int g_iMainMb = 100;
int g_iSmallMb = 20;
int g_iLargeMb = 200;

void Exec(sqlite3* pDb, const std::string& strSql) {
  char* pszErr = nullptr;
  if (sqlite3_exec(pDb, strSql.c_str(), nullptr, nullptr, &pszErr) != SQLITE_OK) {
    const std::string strMsg = pszErr != nullptr ? pszErr : "?";
    sqlite3_free(pszErr);
    throw std::runtime_error(strSql.substr(0, 60) + ": " + strMsg);
  }
}

// A string literal of SQL, as users splice one in.
std::string Quote(const std::string& str) {
  std::string strOut = "'";
  for (char c : str) {
    strOut += c;
    if (c == '\'') strOut += '\'';
  }
  return strOut + "'";
}

void Remove(const std::string& strPath) {
  for (const char* pszSuffix : {"", "-journal", "-wal", "-shm", "-ombrel-convert"}) {
    std::filesystem::remove(strPath + pszSuffix);
  }
}

// A plain database of about `iMb` MB: a table of 200-byte rows with an index,
// a second table of small rows, a view and a trigger.
std::string SourceOf(int iMb) {
  const std::string strPath = g_strDir + "/source-" + std::to_string(iMb) + "mb.db";
  if (std::filesystem::exists(strPath)) return strPath;
  sqlite3* pDb = nullptr;
  sqlite3_open(strPath.c_str(), &pDb);
  const long nRows = static_cast<long>(iMb) * 1024 * 1024 / 260;
  Exec(pDb,
       "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
       "create table big(id integer primary key, k integer, payload blob);"
       "create table small(id integer primary key, name text);"
       "create view v as select id from small;"
       "create trigger tr after insert on small begin select 1; end;"
       "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
           std::to_string(nRows) +
           ") insert into big select i, (i * 7919) % 100003, randomblob(200) from n;"
           "insert into small select id, 'name ' || id from big where id <= 10000;"
           "create index big_k on big(k);"
           "COMMIT; PRAGMA user_version = 7;");
  sqlite3_close(pDb);
  return strPath;
}

// The source of `iMb` MB encrypted with kKey when `bKeyed`, else plain.
std::string SourceOf(int iMb, bool bKeyed) {
  const std::string strPlain = SourceOf(iMb);
  if (!bKeyed) return strPlain;
  const std::string strPath = g_strDir + "/source-" + std::to_string(iMb) + "mb-keyed.db";
  if (std::filesystem::exists(strPath)) return strPath;
  CSQLite3Conn conn;
  conn.Open(strPlain, false, "");
  conn.ExportTo(strPath, true, kKey);
  return strPath;
}

void CopyFile(const std::string& strFrom, const std::string& strTo) {
  Remove(strTo);
  std::filesystem::copy_file(strFrom, strTo);
}

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One run of each timed call, in seconds; the files are made and removed
// outside the timed part.
double TimeExportRaw(const std::string& strSource, const std::string& strCopy) {
  Remove(strCopy);
  const auto t0 = Clock::now();
  sqlite3* pDb = nullptr;
  sqlite3_open(strSource.c_str(), &pDb);
  Exec(pDb, "ATTACH DATABASE " + Quote(strCopy) + " AS enc KEY " + Quote(kKey) +
                "; SELECT sqlcipher_export('enc'); DETACH DATABASE enc;");
  sqlite3_close(pDb);
  const double dSeconds = Seconds(t0);
  Remove(strCopy);
  return dSeconds;
}

double TimeExportOmbrel(const std::string& strSource, const std::string& strCopy,
                        const SDirection& direction) {
  Remove(strCopy);
  const auto t0 = Clock::now();
  CSQLite3Conn conn;
  conn.Open(strSource, direction.bFromKey, direction.pszFrom);
  conn.ExportTo(strCopy, direction.bToKey, direction.pszTo);
  conn.Close();
  const double dSeconds = Seconds(t0);
  Remove(strCopy);
  return dSeconds;
}

double TimeConvert(const std::string& strSource, const std::string& strFile,
                   const SDirection& direction) {
  CopyFile(strSource, strFile);
  const auto t0 = Clock::now();
  CSQLite3Conn::ConvertFile(strFile, direction.bFromKey, direction.pszFrom, direction.bToKey,
                            direction.pszTo);
  const double dSeconds = Seconds(t0);
  Remove(strFile);
  return dSeconds;
}

void BM_ExportRaw(benchmark::State& state) {
  const std::string strSource = SourceOf(g_iMainMb);
  for (auto _ : state) state.SetIterationTime(TimeExportRaw(strSource, g_strDir + "/copy-raw.db"));
}

void BM_ExportOmbrel(benchmark::State& state, SDirection direction) {
  const std::string strSource = SourceOf(g_iMainMb, direction.bFromKey);
  for (auto _ : state) {
    state.SetIterationTime(TimeExportOmbrel(strSource, g_strDir + "/copy-ombrel.db", direction));
  }
}

void BM_ConvertOmbrel(benchmark::State& state, SDirection direction) {
  const std::string strSource = SourceOf(g_iMainMb, direction.bFromKey);
  for (auto _ : state) {
    state.SetIterationTime(TimeConvert(strSource, g_strDir + "/convert.db", direction));
  }
}

// The two calls a target compares, run back to back in each iteration (in
// turn first and second), so that the machine's drift between repetitions
// falls on both: counters base_ms and call_ms (the two calls' times, summed
// over the iterations) and ratio (call over base), whose median over the
// repetitions the targets use.
template <class FBase, class FCall>
void RunPair(benchmark::State& state, int& iTurn, FBase&& base, FCall&& call) {
  double dBase = 0;
  double dCall = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (iTurn++ % 2 == 0) {
      dBase += base();
      dCall += call();
    } else {
      dCall += call();
      dBase += base();
    }
    state.SetIterationTime(Seconds(t0));
  }
  state.counters["base_ms"] = dBase * 1000;
  state.counters["call_ms"] = dCall * 1000;
  state.counters["ratio"] = dCall / dBase;
}

void BM_PairExportToRaw(benchmark::State& state) {
  const std::string strSource = SourceOf(g_iMainMb);
  const std::string strCopy = g_strDir + "/copy-pair.db";
  static int s_iTurn = 0;
  RunPair(
      state, s_iTurn, [&] { return TimeExportRaw(strSource, strCopy); },
      [&] { return TimeExportOmbrel(strSource, strCopy, kEncrypt); });
}

void BM_PairConvertToExport(benchmark::State& state, SDirection direction) {
  const std::string strSource = SourceOf(g_iMainMb, direction.bFromKey);
  const std::string strCopy = g_strDir + "/copy-pair.db";
  const std::string strFile = g_strDir + "/convert-pair.db";
  static int s_iTurn = 0;
  RunPair(
      state, s_iTurn, [&] { return TimeExportOmbrel(strSource, strCopy, direction); },
      [&] { return TimeConvert(strSource, strFile, direction); });
}

// ConvertFile's check of a copy, as it runs it; with `pszCheck` another
// pragma in place of integrity_check.
void CheckLikeConvert(const std::string& strSource, const std::string& strCopy,
                      const char* pszCheck) {
  CSQLite3Conn source;
  source.Open(strSource, false, "");
  CSQLite3Conn copy;
  copy.Open(strCopy, true, kKey);
  copy.Execute("PRAGMA cache_size = -8192");  // as ConvertFile's check
  Ombrel::CSQLite3Recordset rs;
  copy.Execute(pszCheck, rs);
  if (rs.GetString(0) != "ok") throw std::runtime_error("integrity_check");
  for (const char* pszTable : {"big", "small"}) {
    const std::string strCount = std::string("select count(*) from ") + pszTable;
    copy.Execute(strCount, rs);
    const long long nCopy = rs.GetInt64(0);
    source.Execute(strCount, rs);
    if (rs.GetInt64(0) != nCopy) throw std::runtime_error("row count");
  }
  rs.Detach();
}

void BM_ConvertPartCheck(benchmark::State& state, const char* pszCheck) {
  const std::string strSource = SourceOf(g_iMainMb);
  const std::string strCopy = g_strDir + "/part-check.db";
  Remove(strCopy);
  {
    CSQLite3Conn conn;
    conn.Open(strSource, false, "");
    conn.ExportTo(strCopy, true, kKey);
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    CheckLikeConvert(strSource, strCopy, pszCheck);
    state.SetIterationTime(Seconds(t0));
  }
  Remove(strCopy);
}

void BM_ConvertPartSyncRename(benchmark::State& state) {
  const std::string strSource = SourceOf(g_iMainMb);
  const std::string strCopy = g_strDir + "/part-sync.db";
  const std::string strTarget = g_strDir + "/part-target.db";
  for (auto _ : state) {
    CopyFile(strSource, strCopy);
    CopyFile(strSource, strTarget);
    const auto t0 = Clock::now();
    // What the platform seam does: fsync the copy, rename, fsync the folder.
    FILE* pFile = std::fopen(strCopy.c_str(), "rb");
    ::fsync(fileno(pFile));
    std::fclose(pFile);
    std::filesystem::rename(strCopy, strTarget);
    FILE* pDir = std::fopen(g_strDir.c_str(), "r");
    if (pDir != nullptr) {
      ::fsync(fileno(pDir));
      std::fclose(pDir);
    }
    state.SetIterationTime(Seconds(t0));
  }
  Remove(strCopy);
  Remove(strTarget);
}

// Runs in a fresh process (the program started again with --ombrel_rss_child,
// so that nothing of the benchmark's own memory counts): `iWhat` 0 opens the
// file and reads its schema, 1 runs ExportTo to `strCopy`, 2 ConvertFile.
// Prints the process's peak resident set in kB.
int RssChild(int iWhat, const std::string& strFile, const std::string& strCopy) {
  try {
    if (iWhat == 2) {
      CSQLite3Conn::ConvertFile(strFile, false, "", true, kKey);
    } else {
      CSQLite3Conn conn;
      conn.Open(strFile, false, "");
      conn.Execute("select count(*) from sqlite_master");
      if (iWhat == 1) conn.ExportTo(strCopy, true, kKey);
    }
  } catch (...) {
    return 2;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

// The peak resident set of RssChild on a copy of the source of `iMb` MB.
long PeakRssKb(int iMb, int iWhat) {
  const std::string strSource = SourceOf(iMb);
  const std::string strFile = g_strDir + "/rss.db";
  const std::string strCopy = g_strDir + "/rss-copy.db";
  CopyFile(strSource, strFile);
  Remove(strCopy);
  int aiPipe[2];
  if (::pipe(aiPipe) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(aiPipe[1], 1);
    ::close(aiPipe[0]);
    ::close(aiPipe[1]);
    const std::string strWhat = std::to_string(iWhat);
    const char* apszArgs[] = {"ombrel_bench_export", "--ombrel_rss_child", strWhat.c_str(),
                              strFile.c_str(),       strCopy.c_str(),      nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(apszArgs));
    ::_exit(3);
  }
  ::close(aiPipe[1]);
  char szBuf[64] = {};
  const ssize_t n = ::read(aiPipe[0], szBuf, sizeof szBuf - 1);
  ::close(aiPipe[0]);
  int iStatus = 0;
  ::waitpid(pid, &iStatus, 0);
  Remove(strFile);
  Remove(strCopy);
  return n > 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? std::atol(szBuf) : -1;
}

void BM_PeakRss(benchmark::State& state) {
  const int iMb = static_cast<int>(state.range(0));
  const int iWhat = static_cast<int>(state.range(1));
  long nKb = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    nKb = PeakRssKb(iMb, iWhat);
    state.SetIterationTime(Seconds(t0));
  }
  state.counters["rss_kb"] = static_cast<double>(nKb);
  state.counters["mb"] = iMb;
}

void Register() {
  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("export_raw", BM_ExportRaw)->UseManualTime()->Unit(ms);
  const struct {
    const char* pszSuffix;
    SDirection direction;
  } kDirections[] = {{"", kEncrypt}, {"_rekey", kRekey}, {"_decrypt", kDecrypt}};
  benchmark::RegisterBenchmark("pair_exportto_raw", BM_PairExportToRaw)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(ms);
  for (const auto& d : kDirections) {
    benchmark::RegisterBenchmark((std::string("pair_convertfile_exportto") + d.pszSuffix).c_str(),
                                 BM_PairConvertToExport, d.direction)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(ms);
    benchmark::RegisterBenchmark((std::string("export_ombrel") + d.pszSuffix).c_str(),
                                 BM_ExportOmbrel, d.direction)
        ->UseManualTime()
        ->Unit(ms);
    benchmark::RegisterBenchmark((std::string("convert_ombrel") + d.pszSuffix).c_str(),
                                 BM_ConvertOmbrel, d.direction)
        ->UseManualTime()
        ->Unit(ms);
  }
  benchmark::RegisterBenchmark("convert_part_check", BM_ConvertPartCheck, "PRAGMA integrity_check")
      ->UseManualTime()
      ->Unit(ms);
  benchmark::RegisterBenchmark("convert_part_quick_check", BM_ConvertPartCheck,
                               "PRAGMA quick_check")
      ->UseManualTime()
      ->Unit(ms);
  benchmark::RegisterBenchmark("convert_part_sync_rename", BM_ConvertPartSyncRename)
      ->UseManualTime()
      ->Unit(ms);
  for (int iWhat = 0; iWhat < 3; ++iWhat) {
    static const char* const kNames[] = {"open", "export", "convert"};
    for (int iMb : {g_iSmallMb, g_iLargeMb}) {
      const std::string strName =
          std::string("peak_rss_") + kNames[iWhat] + "_" + std::to_string(iMb) + "mb";
      benchmark::RegisterBenchmark(strName.c_str(), BM_PeakRss)
          ->Args({iMb, iWhat})
          ->Iterations(1)
          ->Repetitions(1)
          ->UseManualTime()
          ->Unit(ms);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--ombrel_rss_child") {
    return RssChild(std::atoi(argv[2]), argv[3], argv[4]);
  }
  std::vector<char*> vecArgs;
  for (int i = 0; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "--ombrel_short") {
      g_bShort = true;
    } else if (strArg.rfind("--ombrel_dir=", 0) == 0) {
      g_strDir = strArg.substr(13);
    } else {
      vecArgs.push_back(argv[i]);
    }
  }
  if (g_bShort) {
    g_iMainMb = 5;
    g_iSmallMb = 2;
    g_iLargeMb = 10;
  }
  bool bOwnDir = false;
  if (g_strDir.empty()) {
    const char* pszTmp = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszTmp != nullptr ? pszTmp : "/tmp") + "/ombrel-xb-XXXXXX";
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return 1;
    g_strDir = buf.data();
    bOwnDir = true;
  }
  int iArgc = static_cast<int>(vecArgs.size());
  benchmark::Initialize(&iArgc, vecArgs.data());
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (bOwnDir) std::filesystem::remove_all(g_strDir);
  return 0;
}
