// Fuzz target: SQL text through every Execute overload of a connection, and
// every accessor of the recordset, by arbitrary index and name, on whatever
// comes back.
//
// For each input (at most kMaxInput bytes of SQL):
//   1. the first statement is compiled directly, as the reference;
//   2. Execute(text, rs) on a recordset that holds an earlier query: it must
//      throw CSQlite3Error exactly when the reference compile failed (same
//      code and message) and leave rs untouched then, or when the text holds
//      no statement; else rs walks the new statement's rows, and every
//      accessor is called on each row with good and bad indexes and names;
//   3. the reference statement is run with Execute(pStmt), reset and run
//      again;
//   4. Execute(text) runs the whole text;
//   5. Rollback() ends whatever transaction the text left open.
// Only CSQlite3Error may escape an Execute, only std::out_of_range and
// std::invalid_argument (with their fixed messages) an accessor given a bad
// address; each CSQlite3Error must have written its one debug line.
//
// One keyed scratch database serves many inputs and is replaced every
// kInputsPerDatabase inputs or when it grows past kMaxDbBytes. Runaway
// statements are interrupted by a progress handler; ATTACH and the pragmas
// that touch other files, process-wide settings or slow key derivation are
// refused by an authorizer.
#include <Ombrel/Ombrel.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

using ombrel_fuzz::Escape;
using ombrel_fuzz::Fail;

constexpr size_t kMaxInput = 4096;
constexpr std::uint64_t kInputsPerDatabase = 64;
constexpr std::uintmax_t kMaxDbBytes = 4u << 20;
constexpr int kProgressOps = 100;
constexpr int kProgressBudget = 5000;  // callbacks, so about 500000 VM steps
constexpr int kMaxRows = 8;
constexpr int kMaxProbedColumns = 16;

const char kIndexMessage[] = "CSQLite3Recordset, iIndex out of range";
const char kNameMessage[] = "Invalid filed name";

int g_iProgress = 0;

int OnProgress(void* /*pContext*/) { return ++g_iProgress > kProgressBudget ? 1 : 0; }

bool StartsWith(const char* psz, const char* pszPrefix) {
  return std::strncmp(psz, pszPrefix, std::strlen(pszPrefix)) == 0;
}

int OnAuthorize(void* /*pContext*/, int iAction, const char* pszArg1, const char* /*pszArg2*/,
                const char* /*pszDb*/, const char* /*pszTrigger*/) {
  if (iAction == SQLITE_ATTACH || iAction == SQLITE_DETACH) return SQLITE_DENY;
  if (iAction == SQLITE_PRAGMA && pszArg1 != nullptr) {
    std::string strName;
    for (const char* p = pszArg1; *p != '\0'; ++p) {
      strName += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    // Other files, process-wide settings, and key derivations that take
    // seconds each.
    if (strName.find("key") != std::string::npos || strName.find("kdf") != std::string::npos ||
        StartsWith(strName.c_str(), "cipher") || strName == "temp_store_directory" ||
        strName == "data_store_directory") {
      return SQLITE_DENY;
    }
  }
  return SQLITE_OK;
}

struct SState {
  Ombrel::CSQLite3Conn conn;
  std::string strPath;
  std::uint64_t nInputs = 0;
};

void OpenScratch(SState& st) {
  for (const char* pszSuffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(st.strPath + pszSuffix, ec);
  }
  st.conn.Open(st.strPath, true, ombrel_fuzz::kRawKeyA);
  sqlite3* pDb = st.conn.GetConnectPtr();
  sqlite3_limit(pDb, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(pDb, SQLITE_LIMIT_LENGTH, 1 << 20);
  sqlite3_limit(pDb, SQLITE_LIMIT_TRIGGER_DEPTH, 10);
  sqlite3_progress_handler(pDb, kProgressOps, &OnProgress, nullptr);
  sqlite3_set_authorizer(pDb, &OnAuthorize, nullptr);
}

SState& State() {
  static SState st;  // closed at exit
  if (st.strPath.empty()) {
    ombrel_fuzz::CaptureDebugLines();
    st.strPath = ombrel_fuzz::ScratchDir() + "/sql.db";
    OpenScratch(st);
  }
  return st;
}

// A CSQlite3Error must carry a code, and building it must have written
// exactly one debug line in the fixed format.
void CheckError(const Ombrel::CSQlite3Error& e, std::uint64_t nLinesBefore, const char* pszWhere) {
  OMBREL_FUZZ_CHECK(e.ErrCode() != 0, pszWhere);
  OMBREL_FUZZ_CHECK(std::strcmp(e.what(), e.ErrMsg()) == 0, pszWhere);
  OMBREL_FUZZ_CHECK(ombrel_fuzz::DebugLineCount() == nLinesBefore + 1,
                    std::string(pszWhere) + ": debug lines " +
                        std::to_string(ombrel_fuzz::DebugLineCount() - nLinesBefore));
  // The debug line writes a line break of the message as \n (\r likewise).
  std::string strMsg;
  for (const char* p = e.ErrMsg(); *p != '\0'; ++p) {
    strMsg += *p == '\n'   ? std::string("\\n")
              : *p == '\r' ? std::string("\\r")
                           : std::string(1, *p);
  }
  const std::string strLine = " ======= sqlite error, code[" + std::to_string(e.ErrCode()) +
                              "], message[" + strMsg + "] ======= ";
  OMBREL_FUZZ_CHECK(
      ombrel_fuzz::LastDebugLine() == strLine,
      std::string(pszWhere) + ": line \"" + Escape(ombrel_fuzz::LastDebugLine()) + "\"");
}

template <typename Exception>
void ExpectThrow(const std::function<void()>& fn, const char* pszMessage,
                 const std::string& strWhat) {
  try {
    fn();
  } catch (const Exception& e) {
    OMBREL_FUZZ_CHECK(std::strcmp(e.what(), pszMessage) == 0, strWhat + ": " + e.what());
    return;
  }
  Fail("no exception from a bad column address", strWhat);
}

bool SameDouble(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Every accessor by index: a good index must not throw, a bad one must throw
// std::out_of_range with its message.
void ProbeIndexes(const Ombrel::CSQLite3Recordset& rs) {
  const int n = rs.GetFieldCount();
  std::vector<int> vecIndexes = {-1, n, n + 1, INT_MIN, INT_MAX};
  for (int i = 0; i < n && i < kMaxProbedColumns; ++i) vecIndexes.push_back(i);
  const std::vector<std::function<void(int)>> vecAccessors = {
      [&](int i) { (void)rs.GetFieldName(i); }, [&](int i) { (void)rs.GetFieldType(i); },
      [&](int i) { (void)rs.GetString(i); },    [&](int i) { (void)rs.GetInt(i); },
      [&](int i) { (void)rs.GetInt64(i); },     [&](int i) { (void)rs.GetDouble(i); },
      [&](int i) { (void)rs.GetBlob(i); },      [&](int i) { (void)rs.GetFieldBytes(i); },
      [&](int i) { (void)rs.GetDateTime(i); },  [&](int i) { (void)rs.GetDate(i); },
      [&](int i) { (void)rs.GetTime(i); },      [&](int i) { (void)rs.GetStrDate(i); },
  };
  for (const int i : vecIndexes) {
    for (size_t a = 0; a < vecAccessors.size(); ++a) {
      const std::string strWhat = "accessor " + std::to_string(a) + " index " + std::to_string(i) +
                                  " of " + std::to_string(n);
      if (i >= 0 && i < n) {
        vecAccessors[a](i);
      } else {
        ExpectThrow<std::out_of_range>([&] { vecAccessors[a](i); }, kIndexMessage, strWhat);
      }
    }
    if (i >= 0 && i < n) {
      const int iType = rs.GetFieldType(i);
      OMBREL_FUZZ_CHECK(iType >= SQLITE_INTEGER && iType <= SQLITE_NULL, std::to_string(iType));
    }
  }
}

// Every accessor by name: a name resolves to the first column whose name
// compares equal as C strings do, and then gives what the index overload
// gives; any other name throws std::invalid_argument with its message.
void ProbeNames(const Ombrel::CSQLite3Recordset& rs, const std::vector<std::string>& vecNames) {
  std::vector<std::string> vecProbe = {"", "no such column", std::string("\0", 1)};
  for (size_t i = 0; i < vecNames.size() && i < static_cast<size_t>(kMaxProbedColumns); ++i) {
    vecProbe.push_back(vecNames[i]);
    std::string strUpper = vecNames[i];
    for (auto& c : strUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    vecProbe.push_back(strUpper);
    vecProbe.push_back(vecNames[i] + std::string("\0tail", 5));
    if (!vecNames[i].empty()) vecProbe.push_back(vecNames[i].substr(1));
  }
  for (const auto& strName : vecProbe) {
    int iExpected = -1;
    if (!strName.empty()) {
      for (size_t j = 0; j < vecNames.size(); ++j) {
        if (std::strcmp(vecNames[j].c_str(), strName.c_str()) == 0) {
          iExpected = static_cast<int>(j);
          break;
        }
      }
    }
    const int iIndex = rs.GetFieldIndex(strName);
    OMBREL_FUZZ_CHECK(iIndex == iExpected, "GetFieldIndex(\"" + Escape(strName) +
                                               "\") = " + std::to_string(iIndex) + ", expected " +
                                               std::to_string(iExpected));
    const std::string strWhat = "name \"" + Escape(strName) + "\"";
    if (iIndex < 0) {
      const std::vector<std::function<void()>> vecAccessors = {
          [&] { (void)rs.GetString(strName); },   [&] { (void)rs.GetInt(strName); },
          [&] { (void)rs.GetInt64(strName); },    [&] { (void)rs.GetDouble(strName); },
          [&] { (void)rs.GetBlob(strName); },     [&] { (void)rs.GetFieldBytes(strName); },
          [&] { (void)rs.GetDateTime(strName); }, [&] { (void)rs.GetDate(strName); },
          [&] { (void)rs.GetTime(strName); },     [&] { (void)rs.GetStrDate(strName); },
      };
      for (const auto& fn : vecAccessors) {
        ExpectThrow<std::invalid_argument>(fn, kNameMessage, strWhat);
      }
      continue;
    }
    OMBREL_FUZZ_CHECK(rs.GetString(strName) == rs.GetString(iIndex), strWhat);
    OMBREL_FUZZ_CHECK(rs.GetInt(strName) == rs.GetInt(iIndex), strWhat);
    OMBREL_FUZZ_CHECK(rs.GetInt64(strName) == rs.GetInt64(iIndex), strWhat);
    OMBREL_FUZZ_CHECK(SameDouble(rs.GetDouble(strName), rs.GetDouble(iIndex)), strWhat);
    OMBREL_FUZZ_CHECK(rs.GetBlob(strName) == rs.GetBlob(iIndex), strWhat);
    OMBREL_FUZZ_CHECK(rs.GetFieldBytes(strName) == rs.GetFieldBytes(iIndex), strWhat);
    OMBREL_FUZZ_CHECK(rs.GetDateTime(strName) == rs.GetDateTime(iIndex), strWhat);
    OMBREL_FUZZ_CHECK(rs.GetDate(strName) == rs.GetDate(iIndex), strWhat);
    OMBREL_FUZZ_CHECK(rs.GetTime(strName) == rs.GetTime(iIndex), strWhat);
    OMBREL_FUZZ_CHECK(rs.GetStrDate(strName) == rs.GetStrDate(iIndex), strWhat);
  }
}

void WalkAndProbe(Ombrel::CSQLite3Recordset& rs) {
  std::vector<std::string> vecNames(3, "stale");
  OMBREL_FUZZ_CHECK(rs.GetFieldNames(vecNames), "GetFieldNames on an attached recordset");
  OMBREL_FUZZ_CHECK(vecNames.size() == static_cast<size_t>(rs.GetFieldCount()), "names");
  for (int i = 0; i < rs.GetFieldCount(); ++i) {
    OMBREL_FUZZ_CHECK(rs.GetFieldName(i) == vecNames[static_cast<size_t>(i)], "GetFieldName");
  }
  int nRows = 0;
  while (!rs.IsEOF() && nRows < kMaxRows) {
    ProbeIndexes(rs);
    ProbeNames(rs, vecNames);
    ++nRows;
    OMBREL_FUZZ_CHECK(rs.Next() == !rs.IsEOF(), "Next and IsEOF disagree");
  }
  // Past the rows (or in the middle) reading is not refused.
  ProbeIndexes(rs);
  OMBREL_FUZZ_CHECK(rs.First() == !rs.IsEOF(), "First and IsEOF disagree");
  OMBREL_FUZZ_CHECK(rs.IsAttach(), "still attached");
}

void RunInput(SState& st, const std::string& strSql) {
  sqlite3* pDb = st.conn.GetConnectPtr();

  // 1. The reference compile of the first statement. Every step gets its own
  // budget of VM steps.
  g_iProgress = 0;
  sqlite3_stmt* pRef = nullptr;
  const int iRefResult =
      sqlite3_prepare_v2(pDb, strSql.data(), static_cast<int>(strSql.size()), &pRef, nullptr);
  const std::string strRefMessage = sqlite3_errmsg(pDb);
  // A text holding a NUL byte is refused by both Execute overloads before
  // anything is compiled or run.
  const bool bHasNul = strSql.find('\0') != std::string::npos;

  // 2. The query overload, on a recordset that already holds a query.
  {
    Ombrel::CSQLite3Recordset rs;
    OMBREL_FUZZ_CHECK(st.conn.Execute("select 1 as one", rs), "earlier query");
    g_iProgress = 0;
    const std::uint64_t nLines = ombrel_fuzz::DebugLineCount();
    bool bThrew = false;
    try {
      OMBREL_FUZZ_CHECK(st.conn.Execute(strSql, rs), "Execute(text, rs) on an open connection");
    } catch (const Ombrel::CSQlite3Error& e) {
      bThrew = true;
      CheckError(e, nLines, "Execute(text, rs)");
      // A compile that reads the schema can be interrupted; apart from that
      // the library's compile fails exactly as the reference did.
      if (bHasNul) {
        OMBREL_FUZZ_CHECK(e.ErrCode() == SQLITE_MISUSE,
                          "a text with a NUL byte gave " + std::to_string(e.ErrCode()));
      } else if ((iRefResult & 0xff) != SQLITE_INTERRUPT &&
                 (e.ErrCode() & 0xff) != SQLITE_INTERRUPT) {
        OMBREL_FUZZ_CHECK(iRefResult != SQLITE_OK,
                          std::string("compile failed only in the library: ") + e.ErrMsg());
        OMBREL_FUZZ_CHECK(
            e.ErrCode() == iRefResult,
            "code " + std::to_string(e.ErrCode()) + ", reference " + std::to_string(iRefResult));
        OMBREL_FUZZ_CHECK(strRefMessage == e.ErrMsg(),
                          Escape(e.ErrMsg()) + " | reference " + Escape(strRefMessage));
      }
    }
    if (!bThrew && bHasNul) Fail("Execute(text, rs) ran a text with a NUL byte", Escape(strSql));
    if (!bThrew && !bHasNul && iRefResult != SQLITE_OK && (iRefResult & 0xff) != SQLITE_INTERRUPT) {
      Fail("compile failed only in the reference", strRefMessage);
    }
    if (bThrew || (iRefResult == SQLITE_OK && pRef == nullptr)) {
      // Untouched: still the earlier query on its first row.
      OMBREL_FUZZ_CHECK(rs.IsAttach() && rs.GetFieldCount() == 1 && rs.GetFieldName(0) == "one" &&
                            !rs.IsEOF() && rs.GetInt(0) == 1,
                        "recordset changed by a failed or empty Execute");
    } else if (rs.IsAttach()) {
      WalkAndProbe(rs);
    }
  }

  // 3. Execute(pStmt) on the reference statement, twice.
  if (pRef != nullptr) {
    g_iProgress = 0;
    for (int iRun = 0; iRun < 2; ++iRun) {
      const std::uint64_t nLines = ombrel_fuzz::DebugLineCount();
      try {
        st.conn.Execute(pRef);
      } catch (const Ombrel::CSQlite3Error& e) {
        CheckError(e, nLines, "Execute(pStmt)");
      }
      sqlite3_reset(pRef);
    }
    sqlite3_finalize(pRef);
  }
  OMBREL_FUZZ_CHECK(!st.conn.Execute(static_cast<sqlite3_stmt*>(nullptr)), "Execute(nullptr)");

  // 4. The whole text.
  g_iProgress = 0;
  {
    const std::uint64_t nLines = ombrel_fuzz::DebugLineCount();
    bool bThrew = false;
    try {
      OMBREL_FUZZ_CHECK(st.conn.Execute(strSql), "Execute(text) on an open connection");
    } catch (const Ombrel::CSQlite3Error& e) {
      bThrew = true;
      CheckError(e, nLines, "Execute(text)");
      if (bHasNul) {
        OMBREL_FUZZ_CHECK(e.ErrCode() == SQLITE_MISUSE,
                          "a text with a NUL byte gave " + std::to_string(e.ErrCode()));
      }
    }
    if (!bThrew && bHasNul) Fail("Execute(text) ran a text with a NUL byte", Escape(strSql));
  }

  // 5. Whatever the text left open.
  g_iProgress = 0;
  st.conn.Rollback();
  OMBREL_FUZZ_CHECK(st.conn.IsOpen(), "connection closed by a statement");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, size_t nSize) {
  if (nSize > kMaxInput) return 0;
  SState& st = State();
  const std::string strSql(reinterpret_cast<const char*>(pData), nSize);
  try {
    RunInput(st, strSql);
  } catch (const std::exception& e) {
    Fail("unexpected exception escaped", std::string(e.what()) + " for \"" + Escape(strSql) + "\"");
  } catch (...) {
    Fail("unexpected non-standard exception escaped", Escape(strSql));
  }

  std::error_code ec;
  const std::uintmax_t nBytes = std::filesystem::file_size(st.strPath, ec);
  if (++st.nInputs % kInputsPerDatabase == 0 || (!ec && nBytes > kMaxDbBytes)) {
    OMBREL_FUZZ_CHECK(st.conn.Close(), "Close refused with every statement finalized");
    OpenScratch(st);
  }
  return 0;
}
