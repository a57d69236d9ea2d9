// Fuzz target: the date and time accessors (GetDateTime, GetDate, GetTime,
// GetStrDate), by index and by name, against a reference conversion built
// here from sscanf and mktime.
//
// Input layout:
//   byte 0        the local time zones of the two passes over the rows:
//                 kZones[b % N], then kZones[(b / N) % N]
//   then records  [tag][bytes...], one row each, at most kMaxRows:
//                 tag & 7: 0-3 text, 4 integer (8 bytes), 5 real (8 bytes),
//                          6 blob, 7 NULL;
//                 tag >> 3 picks the length of a text or blob, favouring the
//                 lengths the accessors accept (19, 10, 8).
//
// One database stays open for the life of the process; every input replaces
// the rows of its table through a prepared insert, and one recordset is
// restarted with First() and walked with Next(), once in each zone.
#include <Ombrel/Ombrel.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

using ombrel_fuzz::Escape;
using ombrel_fuzz::Fail;

constexpr std::int64_t kMaxTime = 32535215999;  // 3000-12-31 23:59:59 UTC
constexpr size_t kMaxRows = 16;

// Null: TZ unset, so the system zone file. The last is a rule of the user's
// own, with daylight-saving time that lasts 23 hours.
const char* const kZones[] = {
    "America/New_York", "Europe/Berlin",   "Australia/Lord_Howe",    "UTC",   "Asia/Kolkata",
    "America/Santiago", "Pacific/Chatham", "EST5EDT,M3.2.0,M11.1.0", nullptr, "AAA3BBB,J60/2,J61/1",
};

// Lengths for tag >> 3 (0..31): mostly the accepted ones and their neighbours.
const size_t kLengths[32] = {19, 19, 19, 19, 19, 19, 19, 19, 10, 10, 10, 10, 10, 10, 8, 8,
                             8,  8,  8,  8,  0,  1,  7,  9,  11, 18, 20, 21, 3,  5,  2, 4};

// ---- reference conversion ------------------------------------------------

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct SScan {
  int iCount = 0;          // conversions sscanf makes (<= 0: none)
  bool bOverflow = false;  // a converted number does not fit an int
  int aFields[6] = {0, 0, 0, 0, 0, 0};
};

// sscanf's %d is undefined for numbers beyond int, so the walk below finds
// those first, following sscanf's rules for the two formats used here
// (conversions %d and %2d, a blank for any run of white space, other
// characters literally). Only when every number fits is sscanf itself asked,
// and its answer must agree with the walk.
SScan Scan(const std::string& strText, const char* pszFormat) {
  SScan scan;
  const char* p = strText.c_str();
  for (const char* f = pszFormat; *f != '\0' && !scan.bOverflow; ++f) {
    if (*f == '%') {
      ++f;
      size_t nWidth = 0;
      while (IsDigit(*f)) nWidth = nWidth * 10 + static_cast<size_t>(*f++ - '0');
      while (IsCSpace(*p)) ++p;
      std::string strNumber;  // sign and digits within the width
      const char* q = p;
      if (*q == '+' || *q == '-') strNumber += *q++;
      while (IsDigit(*q) && (nWidth == 0 || strNumber.size() < nWidth)) strNumber += *q++;
      if (strNumber.empty() || !IsDigit(strNumber.back())) break;
      errno = 0;
      const long long llValue = std::strtoll(strNumber.c_str(), nullptr, 10);
      if (errno == ERANGE || llValue > INT_MAX || llValue < INT_MIN) {
        scan.bOverflow = true;
        break;
      }
      scan.aFields[scan.iCount++] = static_cast<int>(llValue);
      p = q;
    } else if (*f == ' ') {
      while (IsCSpace(*p)) ++p;
    } else {
      if (*p != *f) break;
      ++p;
    }
  }
  if (scan.bOverflow) return scan;

  int a[6] = {0, 0, 0, 0, 0, 0};
  // Arguments beyond the format's conversions are ignored by sscanf.
  const int iCount =
      std::sscanf(strText.c_str(), pszFormat, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
  const bool bAgree = (iCount <= 0 && scan.iCount == 0) ||
                      (iCount == scan.iCount && std::memcmp(a, scan.aFields, sizeof a) == 0);
  if (!bAgree) {
    Fail("reference scan disagrees with sscanf",
         "text \"" + Escape(strText) + "\" format " + pszFormat + ": sscanf " +
             std::to_string(iCount) + ", walk " + std::to_string(scan.iCount));
  }
  return scan;
}

std::int64_t InRange(std::int64_t iTime) { return iTime < 0 || iTime > kMaxTime ? -1 : iTime; }

// mktime with tm_isdst -1, then the range; -1 as well when the adjusted year
// or month does not fit a tm field. `pTm` receives the fields before mktime.
std::int64_t MakeLocal(std::int64_t iYear, std::int64_t iMon, int iMday, int iHour, int iMin,
                       int iSec, std::tm* pTm) {
  if (iYear < INT_MIN || iYear > INT_MAX || iMon < INT_MIN || iMon > INT_MAX) return -1;
  std::tm tmLocal;
  std::memset(&tmLocal, 0, sizeof tmLocal);
  tmLocal.tm_year = static_cast<int>(iYear);
  tmLocal.tm_mon = static_cast<int>(iMon);
  tmLocal.tm_mday = iMday;
  tmLocal.tm_hour = iHour;
  tmLocal.tm_min = iMin;
  tmLocal.tm_sec = iSec;
  if (pTm != nullptr) *pTm = tmLocal;
  tmLocal.tm_isdst = -1;
  return InRange(static_cast<std::int64_t>(std::mktime(&tmLocal)));
}

// The reference of GetDateTime for a text of accepted length; `pTm` receives
// the broken-down fields handed to mktime (when it gets that far).
std::int64_t RefDateTime(const std::string& strText, std::tm* pTm, bool* pConverted) {
  *pConverted = false;
  const SScan scan = Scan(strText, "%d-%d-%d %d:%d:%d");
  if (scan.bOverflow || scan.iCount <= 0) return -1;
  *pConverted = true;
  return MakeLocal(static_cast<std::int64_t>(scan.aFields[0]) - 1900,
                   static_cast<std::int64_t>(scan.aFields[1]) - 1, scan.aFields[2], scan.aFields[3],
                   scan.aFields[4], scan.aFields[5], pTm);
}

std::int64_t RefTime(const std::string& strText, std::tm* pTm, bool* pConverted) {
  *pConverted = false;
  const SScan scan = Scan(strText, "%02d:%02d:%02d");
  if (scan.bOverflow || scan.iCount <= 0) return -1;
  *pConverted = true;
  return MakeLocal(70, 0, 4, scan.aFields[0], scan.aFields[1], scan.aFields[2], pTm);
}

// glibc's mktime with tm_isdst -1 resolves a wall time that occurs twice (or
// not at all) from its own memory of earlier calls, so in those hours the
// library and the reference may each pick a different, equally valid,
// instant. True when `tmIn` is such a wall time and both picks are among its
// valid resolutions.
bool EquallyValidPicks(const std::tm& tmIn, std::int64_t iLib, std::int64_t iRef) {
  std::tm tmWall = tmIn;
  const time_t tWall = timegm(&tmWall);  // normalizes the fields, no zone
  if (tWall == static_cast<time_t>(-1)) return false;
  std::tm tmNorm;
  gmtime_r(&tWall, &tmNorm);
  std::vector<std::int64_t> vecAll;
  std::vector<std::int64_t> vecMatching;
  for (int iDst = 0; iDst <= 1; ++iDst) {
    std::tm tmTry = tmIn;
    tmTry.tm_isdst = iDst;
    const time_t t = std::mktime(&tmTry);
    if (t == static_cast<time_t>(-1)) continue;
    std::tm tmBack;
    localtime_r(&t, &tmBack);
    const std::int64_t iPick = InRange(static_cast<std::int64_t>(t));
    vecAll.push_back(iPick);
    if (tmBack.tm_year == tmNorm.tm_year && tmBack.tm_mon == tmNorm.tm_mon &&
        tmBack.tm_mday == tmNorm.tm_mday && tmBack.tm_hour == tmNorm.tm_hour &&
        tmBack.tm_min == tmNorm.tm_min && tmBack.tm_sec == tmNorm.tm_sec) {
      vecMatching.push_back(iPick);
    }
  }
  auto contains = [](const std::vector<std::int64_t>& vec, std::int64_t i) {
    for (const auto v : vec) {
      if (v == i) return true;
    }
    return false;
  };
  if (vecMatching.size() == 2 && vecMatching[0] != vecMatching[1]) {
    return contains(vecMatching, iLib) && contains(vecMatching, iRef);  // repeated hour
  }
  if (vecMatching.empty()) return contains(vecAll, iLib) && contains(vecAll, iRef);  // skipped
  return false;
}

// ---- the database --------------------------------------------------------

struct SState {
  // Released at exit in this order: the statements, the recordset, the
  // connection, so that leak checkers see nothing left.
  ~SState() {
    sqlite3_finalize(pDelete);
    sqlite3_finalize(pInsert);
    sqlite3_finalize(pRaw);
  }
  Ombrel::CSQLite3Conn conn;
  sqlite3_stmt* pDelete = nullptr;
  sqlite3_stmt* pInsert = nullptr;
  sqlite3_stmt* pRaw = nullptr;  // the reference's own view of the stored values
  Ombrel::CSQLite3Recordset rs;
  std::string strZone;
  bool bReady = false;
};

sqlite3_stmt* Prepare(sqlite3* pDb, const char* pszSql) {
  sqlite3_stmt* pStmt = nullptr;
  if (sqlite3_prepare_v2(pDb, pszSql, -1, &pStmt, nullptr) != SQLITE_OK) {
    Fail("prepare failed", std::string(pszSql) + ": " + sqlite3_errmsg(pDb));
  }
  return pStmt;
}

SState& State() {
  static SState st;
  if (!st.bReady) {
    st.bReady = true;
    ombrel_fuzz::CaptureDebugLines();
    st.conn.Open(ombrel_fuzz::ScratchDir() + "/date.db", false, "");
    st.conn.Execute(
        "pragma journal_mode=memory; pragma synchronous=off;"
        "create table if not exists t(id integer primary key, v)");
    sqlite3* pDb = st.conn.GetConnectPtr();
    st.pDelete = Prepare(pDb, "delete from t");
    st.pInsert = Prepare(pDb, "insert into t(v) values(?1)");
    st.pRaw = Prepare(pDb, "select v from t order by id");
    st.conn.Execute("select v as d, v from t order by id", st.rs);
  }
  return st;
}

struct SRecord {
  int iKind;  // 0 text, 1 integer, 2 real, 3 blob, 4 NULL
  std::string strBytes;
};

std::vector<SRecord> Parse(const std::uint8_t* pData, size_t nSize) {
  std::vector<SRecord> vec;
  size_t i = 1;
  while (i < nSize && vec.size() < kMaxRows) {
    const std::uint8_t uTag = pData[i++];
    SRecord rec;
    size_t nWant = kLengths[uTag >> 3];
    switch (uTag & 7) {
      case 4:
        rec.iKind = 1;
        nWant = 8;
        break;
      case 5:
        rec.iKind = 2;
        nWant = 8;
        break;
      case 6:
        rec.iKind = 3;
        break;
      case 7:
        rec.iKind = 4;
        nWant = 0;
        break;
      default:
        rec.iKind = 0;
        break;
    }
    const size_t nTake = nWant < nSize - i ? nWant : nSize - i;
    rec.strBytes.assign(reinterpret_cast<const char*>(pData + i), nTake);
    i += nTake;
    vec.push_back(rec);
  }
  return vec;
}

void Store(SState& st, const std::vector<SRecord>& vecRecords) {
  OMBREL_FUZZ_CHECK(st.conn.Begin(), "begin");
  OMBREL_FUZZ_CHECK(st.conn.Execute(st.pDelete), "delete");
  sqlite3_reset(st.pDelete);
  for (const auto& rec : vecRecords) {
    std::int64_t iValue = 0;
    double dValue = 0;
    switch (rec.iKind) {
      case 0:
        sqlite3_bind_text(st.pInsert, 1, rec.strBytes.data(), static_cast<int>(rec.strBytes.size()),
                          SQLITE_TRANSIENT);
        break;
      case 1:
        std::memcpy(&iValue, rec.strBytes.data(), rec.strBytes.size());
        sqlite3_bind_int64(st.pInsert, 1, iValue);
        break;
      case 2:
        std::memcpy(&dValue, rec.strBytes.data(), rec.strBytes.size());
        sqlite3_bind_double(st.pInsert, 1, dValue);
        break;
      case 3:
        sqlite3_bind_blob(st.pInsert, 1, rec.strBytes.data(), static_cast<int>(rec.strBytes.size()),
                          SQLITE_TRANSIENT);
        break;
      default:
        sqlite3_bind_null(st.pInsert, 1);
        break;
    }
    OMBREL_FUZZ_CHECK(st.conn.Execute(st.pInsert), "insert");
    sqlite3_reset(st.pInsert);
  }
  OMBREL_FUZZ_CHECK(st.conn.Commit(), "commit");
}

void SetZone(SState& st, const char* pszZone) {
  const std::string strZone = pszZone != nullptr ? pszZone : "(unset)";
  if (st.strZone == strZone) return;
  st.strZone = strZone;
  if (pszZone != nullptr) {
    setenv("TZ", pszZone, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The value's text as the reference sees it: the length first, then the text
// up to its first NUL, as the accessors are to read it.
struct SRawValue {
  int iBytes;
  std::string strText;
};

SRawValue ReadRaw(sqlite3_stmt* pRaw) {
  SRawValue raw;
  raw.iBytes = sqlite3_column_bytes(pRaw, 0);
  const auto* psz = reinterpret_cast<const char*>(sqlite3_column_text(pRaw, 0));
  raw.strText = psz != nullptr ? psz : "";
  return raw;
}

void CheckSeconds(const char* pszAccessor, const std::string& strHow, const SRawValue& raw,
                  std::int64_t iLib, std::int64_t iRef, bool bConverted, const std::tm& tmIn) {
  if (iLib == iRef) return;
  if (bConverted && EquallyValidPicks(tmIn, iLib, iRef)) return;
  Fail(std::string(pszAccessor) + " differs from the reference",
       strHow + " value \"" + Escape(raw.strText) + "\" (" + std::to_string(raw.iBytes) +
           " bytes) TZ=" + (std::getenv("TZ") != nullptr ? std::getenv("TZ") : "(unset)") +
           ": library " + std::to_string(iLib) + ", reference " + std::to_string(iRef));
}

void CheckRow(const SState& st, const SRawValue& raw) {
  const Ombrel::CSQLite3Recordset& rs = st.rs;
  // The columns "d" and "v" hold the same value; each is read by index and by
  // name. The reference runs right after the library's first read, so that
  // both start from the same mktime history.
  const int aIndex[2] = {0, 1};
  const char* const aName[2] = {"d", "v"};
  std::tm tmIn;
  std::memset(&tmIn, 0, sizeof tmIn);
  bool bConverted = false;

  std::int64_t iLib = rs.GetDateTime(0);
  std::int64_t iRef = raw.iBytes == 19 ? RefDateTime(raw.strText, &tmIn, &bConverted) : 0;
  for (int c = 0; c < 2; ++c) {
    CheckSeconds("GetDateTime", "index", raw, c == 0 ? iLib : rs.GetDateTime(aIndex[c]), iRef,
                 bConverted, tmIn);
    CheckSeconds("GetDateTime", std::string("name ") + aName[c], raw, rs.GetDateTime(aName[c]),
                 iRef, bConverted, tmIn);
  }

  iLib = rs.GetDate(0);
  bConverted = false;
  iRef = raw.iBytes == 10 ? RefDateTime(raw.strText + " 00:00:00", &tmIn, &bConverted) : 0;
  for (int c = 0; c < 2; ++c) {
    CheckSeconds("GetDate", "index", raw, c == 0 ? iLib : rs.GetDate(aIndex[c]), iRef, bConverted,
                 tmIn);
    CheckSeconds("GetDate", std::string("name ") + aName[c], raw, rs.GetDate(aName[c]), iRef,
                 bConverted, tmIn);
  }

  iLib = rs.GetTime(0);
  bConverted = false;
  iRef = raw.iBytes == 8 ? RefTime(raw.strText, &tmIn, &bConverted) : 0;
  for (int c = 0; c < 2; ++c) {
    CheckSeconds("GetTime", "index", raw, c == 0 ? iLib : rs.GetTime(aIndex[c]), iRef, bConverted,
                 tmIn);
    CheckSeconds("GetTime", std::string("name ") + aName[c], raw, rs.GetTime(aName[c]), iRef,
                 bConverted, tmIn);
  }

  std::string strRef = "2000-01-01";
  if (raw.iBytes == 10 || raw.iBytes == 19) strRef = raw.strText.substr(0, 10);
  for (int c = 0; c < 2; ++c) {
    const std::string strByIndex = rs.GetStrDate(aIndex[c]);
    const std::string strByName = rs.GetStrDate(aName[c]);
    if (strByIndex != strRef || strByName != strRef) {
      Fail("GetStrDate differs from the reference",
           "value \"" + Escape(raw.strText) + "\" (" + std::to_string(raw.iBytes) +
               " bytes): by index \"" + Escape(strByIndex) + "\", by name \"" + Escape(strByName) +
               "\", reference \"" + Escape(strRef) + "\"");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  SState& st = State();
  const std::vector<SRecord> vecRecords = Parse(pData, nSize);
  Store(st, vecRecords);

  // Two passes over the rows, each in its own zone, so that days the
  // thread's cache kept in the first cannot leak into the second.
  constexpr size_t nZones = sizeof kZones / sizeof kZones[0];
  for (const size_t iZone : {pData[0] % nZones, (pData[0] / nZones) % nZones}) {
    SetZone(st, kZones[iZone]);
    // First() re-runs the query, which also makes the recordset see the zone.
    bool bRow = st.rs.First();
    sqlite3_reset(st.pRaw);
    size_t nRows = 0;
    for (; bRow; bRow = st.rs.Next()) {
      OMBREL_FUZZ_CHECK(sqlite3_step(st.pRaw) == SQLITE_ROW, "reference query ended early");
      const SRecord& rec = vecRecords[nRows];
      const SRawValue raw = ReadRaw(st.pRaw);
      if (rec.iKind == 0 || rec.iKind == 3) {
        OMBREL_FUZZ_CHECK(raw.iBytes == static_cast<int>(rec.strBytes.size()),
                          "stored length " + std::to_string(raw.iBytes));
      }
      CheckRow(st, raw);
      ++nRows;
    }
    OMBREL_FUZZ_CHECK(nRows == vecRecords.size(), "recordset saw " + std::to_string(nRows) +
                                                      " of " + std::to_string(vecRecords.size()) +
                                                      " rows");
    OMBREL_FUZZ_CHECK(st.rs.IsEOF(), "IsEOF after the last row");
  }
  OMBREL_FUZZ_CHECK(ombrel_fuzz::DebugLineCount() == 0, ombrel_fuzz::LastDebugLine());
  return 0;
}
