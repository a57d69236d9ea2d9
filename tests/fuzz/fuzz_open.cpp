// Fuzz target: arbitrary bytes as a database file, opened plain and keyed
// (raw key), then a fixed set of statements. Each statement either succeeds
// or throws CSQlite3Error; nothing else may escape, and Close() must succeed
// afterwards.
//
// Input layout:
//   byte 0      what the bytes after the main file are: 1 a rollback journal
//               ("-journal"), 2 a write-ahead log ("-wal"), else nothing
//   bytes 1-2   the main file's length, little-endian (capped by the input)
//   then        the main file's bytes, then the side file's bytes
// The files are written afresh before each of the two opens, since the first
// open may roll back a journal or replay a log.
#include <Ombrel/Ombrel.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"

namespace {

using ombrel_fuzz::Escape;
using ombrel_fuzz::Fail;

constexpr size_t kMaxInput = 64 * 1024;
constexpr int kProgressOps = 100;
constexpr int kProgressBudget = 20000;
constexpr int kMaxRows = 64;

int g_iProgress = 0;

int OnProgress(void* /*pContext*/) { return ++g_iProgress > kProgressBudget ? 1 : 0; }

void WriteFile(const std::string& strPath, const char* pData, size_t nSize) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(pData, static_cast<std::streamsize>(nSize));
  if (!out) Fail("cannot write", strPath);
}

// The page size in the header of a rollback journal (kind 1: big-endian, at
// byte 24) or of a write-ahead log (kind 2: at byte 8); UINT32_MAX when the
// header is too short to give one.
std::uint32_t SidePageSize(std::uint8_t uKind, const char* pHeader, size_t nSize) {
  const size_t nOffset = uKind == 1 ? 24 : 8;
  if (nSize < nOffset + 4) return UINT32_MAX;
  const auto* p = reinterpret_cast<const unsigned char*>(pHeader) + nOffset;
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

std::string QuoteIdentifier(const std::string& strName) {
  std::string strOut = "\"";
  for (const char c : strName) {
    if (c == '"') strOut += '"';
    strOut += c;
  }
  return strOut + "\"";
}

// Runs `fn`; a CSQlite3Error must carry a code and its message.
template <typename Fn>
bool Attempt(const char* pszWhat, Fn fn) {
  try {
    fn();
    return true;
  } catch (const Ombrel::CSQlite3Error& e) {
    OMBREL_FUZZ_CHECK(e.ErrCode() != 0, pszWhat);
    OMBREL_FUZZ_CHECK(std::strcmp(e.what(), e.ErrMsg()) == 0, pszWhat);
    return false;
  }
}

void Probe(const std::string& strPath, bool bKeyed) {
  Ombrel::CSQLite3Conn conn;
  if (!Attempt("Open", [&] { conn.Open(strPath, bKeyed, ombrel_fuzz::kRawKeyA); })) {
    OMBREL_FUZZ_CHECK(!conn.IsOpen(), "a failed Open left the connection open");
    return;
  }
  sqlite3_progress_handler(conn.GetConnectPtr(), kProgressOps, &OnProgress, nullptr);

  // Fewer syncs, many more inputs per second; it does not read the file.
  Attempt("synchronous", [&] { conn.Execute("pragma synchronous=off"); });
  std::string strTable;
  Attempt("schema query", [&] {
    g_iProgress = 0;
    Ombrel::CSQLite3Recordset rs;
    conn.Execute("select name, type from sqlite_master", rs);
    for (int i = 0; i < kMaxRows && !rs.IsEOF(); ++i, rs.Next()) {
      const std::string strName = rs.GetString("name");
      OMBREL_FUZZ_CHECK(strName == rs.GetString(0), "name by index and by name");
      if (strTable.empty() && rs.GetString("type") == "table") strTable = strName;
    }
  });
  if (!strTable.empty()) {
    Attempt("count", [&] {
      g_iProgress = 0;
      Ombrel::CSQLite3Recordset rs;
      conn.Execute("select count(*) as n from " + QuoteIdentifier(strTable), rs);
      if (!rs.IsEOF()) (void)rs.GetInt64("n");
    });
  }
  Attempt("quick_check", [&] {
    g_iProgress = 0;
    Ombrel::CSQLite3Recordset rs;
    conn.Execute("pragma quick_check", rs);
    for (int i = 0; i < kMaxRows && !rs.IsEOF(); ++i, rs.Next()) (void)rs.GetString(0);
  });
  Attempt("write", [&] {
    g_iProgress = 0;
    conn.Execute("create table if not exists ombrel_probe(x); insert into ombrel_probe values(1)");
  });
  g_iProgress = 0;
  OMBREL_FUZZ_CHECK(conn.Close(), std::string("Close refused, keyed ") + (bKeyed ? "yes" : "no"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, size_t nSize) {
  if (nSize < 3 || nSize > kMaxInput) return 0;
  static const bool bQuiet = [] {
    ombrel_fuzz::CaptureDebugLines();
    return true;
  }();
  (void)bQuiet;
  const std::string strPath = ombrel_fuzz::ScratchDir() + "/open.db";
  const char* pBytes = reinterpret_cast<const char*>(pData);
  const size_t nMain = std::min<size_t>(pData[1] | (static_cast<size_t>(pData[2]) << 8), nSize - 3);
  const char* pszSide = pData[0] == 1 ? "-journal" : pData[0] == 2 ? "-wal" : nullptr;

  for (const bool bKeyed : {false, true}) {
    for (const char* pszSuffix : {"-journal", "-wal", "-shm"}) {
      std::error_code ec;
      std::filesystem::remove(strPath + pszSuffix, ec);
    }
    WriteFile(strPath, pBytes + 3, nMain);
    const char* pSide = pBytes + 3 + nMain;
    const size_t nSide = nSize - 3 - nMain;
    // SQLCipher 3.4.1 reads out of bounds (inside the engine) when a keyed
    // connection rolls back a hot journal, or reads a log, whose header gives
    // a page size below its cipher page size of 1024: a crash for the journal
    // (HostileFileTest.DISABLED_KeyedOpenWithSmallPageHotJournal shows it),
    // uninitialised reads under valgrind for the log. Such side files are
    // left out of the keyed open so that the fuzzer can get past them.
    const bool bSkipSide = bKeyed && SidePageSize(pData[0], pSide, nSide) < 1024;
    if (pszSide != nullptr && !bSkipSide) WriteFile(strPath + pszSide, pSide, nSide);
    try {
      Probe(strPath, bKeyed);
    } catch (const std::exception& e) {
      Fail("unexpected exception escaped", e.what());
    } catch (...) {
      Fail("unexpected non-standard exception escaped",
           Escape(std::string(pBytes, std::min<size_t>(nSize, 16))));
    }
  }
  return 0;
}
