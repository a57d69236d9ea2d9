// The date and time accessors against a plain reference: sscanf, then mktime
// with tm_isdst -1, then the range check, under every zone of the system's tz
// database (the right/ zones with leap seconds included), with TZ unset, with
// POSIX TZ strings and with zone files built by zic whose daylight-saving time
// lasts less than a day. The texts are stored in a database file and read
// back through a recordset. A local time that occurs once must convert
// exactly as mktime converts it; one that occurs twice or not at all, to one
// of the instants mktime may give for it (JudgeLocal).
//
// OMBREL_DATE_ZONE_SAMPLE=N runs every N-th zone only (valgrind and the
// sanitizers take a sample of their own when it is not set).
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DateSupport.h"
#include "TestSupport.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define OMBREL_TEST_HAVE_VALGRIND 1
#endif
#endif

namespace {

using ombrel_test::CivilText;
using ombrel_test::InRange;
using ombrel_test::JudgeLocal;
using ombrel_test::kDay;
using ombrel_test::kMaxTime;
using ombrel_test::ScopedTZ;
using ombrel_test::TempDirTest;

constexpr int kShards = 8;

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Sanitizers and valgrind slow everything down: they get one zone in
// ZoneSample() (and coarser steps), 1 being every zone.
bool OnValgrind() {
#ifdef OMBREL_TEST_HAVE_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

std::uint32_t ZoneSample() {
  const char* pszSample = std::getenv("OMBREL_DATE_ZONE_SAMPLE");
  if (pszSample != nullptr && std::atoi(pszSample) > 0) {
    return static_cast<std::uint32_t>(std::atoi(pszSample));
  }
  if (OnValgrind()) return 20;
  return UnderSanitizer() ? 3 : 1;
}

std::uint32_t Hash(const std::string& str) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : str) h = (h ^ c) * 16777619u;
  return h;
}

// ---- The reference ---------------------------------------------------------

bool FitsInt(long long i) { return i >= INT_MIN && i <= INT_MAX; }

// The fields are scanned as long long with the same rules, so that a number
// that does not fit an int is seen (and gives -1) instead of being undefined.
// `tmIn` receives the fields handed to mktime; false when it is not called.
std::int64_t RefDateTime(const char* psz, std::tm& tmIn, bool& bCalled) {
  bCalled = false;
  long long a[6] = {0, 0, 0, 0, 0, 0};
  const int n =
      std::sscanf(psz, "%lld-%lld-%lld %lld:%lld:%lld", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
  if (n <= 0) return -1;
  for (long long i : a) {
    if (!FitsInt(i)) return -1;
  }
  if (!FitsInt(a[0] - 1900) || !FitsInt(a[1] - 1)) return -1;
  std::memset(&tmIn, 0, sizeof tmIn);
  tmIn.tm_year = static_cast<int>(a[0] - 1900);
  tmIn.tm_mon = static_cast<int>(a[1] - 1);
  tmIn.tm_mday = static_cast<int>(a[2]);
  tmIn.tm_hour = static_cast<int>(a[3]);
  tmIn.tm_min = static_cast<int>(a[4]);
  tmIn.tm_sec = static_cast<int>(a[5]);
  std::tm tm = tmIn;
  tm.tm_isdst = -1;
  bCalled = true;
  return InRange(static_cast<std::int64_t>(std::mktime(&tm)));
}

std::int64_t RefTime(const char* psz, std::tm& tmIn, bool& bCalled) {
  bCalled = false;
  long long a[3] = {0, 0, 0};
  const int n = std::sscanf(psz, "%02lld:%02lld:%02lld", &a[0], &a[1], &a[2]);
  if (n <= 0) return -1;
  std::memset(&tmIn, 0, sizeof tmIn);
  tmIn.tm_year = 70;
  tmIn.tm_mday = 4;
  tmIn.tm_hour = static_cast<int>(a[0]);
  tmIn.tm_min = static_cast<int>(a[1]);
  tmIn.tm_sec = static_cast<int>(a[2]);
  std::tm tm = tmIn;
  tm.tm_isdst = -1;
  bCalled = true;
  return InRange(static_cast<std::int64_t>(std::mktime(&tm)));
}

// The value `str` as the recordset reads it, by its length: the library's
// result and the judgement of it against the reference, converted right
// after it. Empty when it holds.
std::string Judge(const Ombrel::CSQLite3Recordset& rs, const std::string& str,
                  std::int64_t* pLib = nullptr) {
  std::tm tmIn;
  bool bCalled = false;
  std::int64_t iLib = 0;
  std::int64_t iRef = 0;
  if (str.size() == 19) {
    iLib = rs.GetDateTime(0);
    iRef = RefDateTime(str.c_str(), tmIn, bCalled);
  } else if (str.size() == 10) {
    iLib = rs.GetDate(0);
    iRef = RefDateTime((str + " 00:00:00").c_str(), tmIn, bCalled);
  } else if (str.size() == 8) {
    iLib = rs.GetTime(0);
    iRef = RefTime(str.c_str(), tmIn, bCalled);
  } else {
    iLib = rs.GetDateTime(0);  // no conversion for other lengths
  }
  if (pLib != nullptr) *pLib = iLib;
  if (iLib == iRef) return std::string();
  const std::string strWhy =
      bCalled ? JudgeLocal(tmIn, iLib, iRef) : std::string("mktime is not called for it");
  if (strWhy.empty()) return strWhy;
  return "text \"" + str + "\": library " + std::to_string(iLib) + ", mktime " +
         std::to_string(iRef) + ": " + strWhy;
}

// ---- The zone, seen through localtime_r -----------------------------------

std::int64_t Offset(std::int64_t t) { return ombrel_test::LocalOffset(t); }

struct Transition {
  std::int64_t iAt;  // the first second with the new offset
  std::int64_t iBefore;
  std::int64_t iAfter;
};

// Every change of offset from 1970 to 2040: a daily scan, then bisection.
std::vector<Transition> Transitions() {
  std::vector<Transition> vec;
  std::int64_t t = -kDay;
  std::int64_t iOffset = Offset(t);
  for (; t < 2240611200; t += kDay) {  // 2041-01-01
    const std::int64_t iNext = Offset(t + kDay);
    if (iNext == iOffset) continue;
    std::int64_t iSame = t;
    std::int64_t iOther = t + kDay;
    while (iOther - iSame > 1) {
      const std::int64_t iMid = iSame + (iOther - iSame) / 2;
      (Offset(iMid) == iOffset ? iSame : iOther) = iMid;
    }
    vec.push_back({iOther, iOffset, Offset(iOther)});
    iOffset = iNext;
  }
  return vec;
}

// ---- Texts ------------------------------------------------------------------

// The local civil time `iLocal` (seconds of a clock that starts at
// 1970-01-01 00:00:00) as "YYYY-MM-DD hh:mm:ss".
std::string DateTimeText(std::int64_t iLocal) { return CivilText(iLocal); }

// Fields written as "%d-%d-%d %d:%d:%d" and padded with blanks to 19 bytes;
// empty when longer.
std::string FieldsText(long long y, long long mo, long long d, long long h, long long mi,
                       long long s) {
  char sz[160];
  std::snprintf(sz, sizeof sz, "%lld-%lld-%lld %lld:%lld:%lld", y, mo, d, h, mi, s);
  std::string str = sz;
  if (str.size() > 19) return std::string();
  str.resize(19, ' ');
  return str;
}

// The same local time with fields that need normalizing: a field borrowed
// from the next larger one, or lent to it.
void AddDenormalized(std::int64_t iLocal, std::vector<std::string>& vec) {
  long long y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(CivilText(iLocal).c_str(), "%lld-%lld-%lld %lld:%lld:%lld", &y, &mo, &d, &h, &mi, &s);
  const std::string aTexts[] = {
      FieldsText(y - 1, mo + 12, d, h, mi, s), FieldsText(y, mo, d - 1, h + 24, mi, s),
      FieldsText(y, mo, d, h - 1, mi + 60, s), FieldsText(y, mo, d, h, mi - 1, s + 60),
      FieldsText(y, mo, d, h + 1, mi - 60, s), FieldsText(y, mo, d, h, mi + 1, s - 60),
      FieldsText(y, mo - 1, d + 31, h, mi, s),
  };
  for (const std::string& str : aTexts) {
    if (!str.empty()) vec.push_back(str);
  }
}

void AddLocal(std::int64_t iLocal, std::vector<std::string>& vec) {
  vec.push_back(DateTimeText(iLocal));
}

// Texts worth converting under the current zone: 19-byte date-times, 10-byte
// dates and 8-byte times.
std::vector<std::string> MakeTexts(std::uint32_t iSeed, bool bReduced, bool bShortDst) {
  std::vector<std::string> vec;
  std::mt19937_64 rng(iSeed);

  // The zones built with zic: their daylight-saving time of a day or less
  // falls between the daily samples below, so their days around 10 March,
  // every 5 minutes (and the seconds next to each change), in a few years.
  if (bShortDst) {
    for (const int iYear : {1970, 1999, 2021, 2037, 2038, 2100, 2999}) {
      const std::int64_t iFrom = ombrel_test::CivilSeconds(iYear, 3, 9);
      for (std::int64_t i = 0; i < 3 * kDay; i += 300) AddLocal(iFrom + i, vec);
    }
  }

  // Every change of offset: the seconds around both local ends of the jump,
  // two hours around it, and its local days every 15 minutes (a leap second
  // of a right/ zone only the seconds around it).
  const std::int64_t iNearStep = bReduced ? 600 : 120;
  for (const Transition& tr : Transitions()) {
    const std::int64_t iOld = tr.iAt + tr.iBefore;  // where the old clock would go on
    const std::int64_t iNew = tr.iAt + tr.iAfter;   // where the new clock starts
    for (std::int64_t iEnd : {iOld, iNew}) {
      for (std::int64_t i = -5; i <= 5; ++i) AddLocal(iEnd + i, vec);
      AddDenormalized(iEnd, vec);
      AddDenormalized(iEnd - 1, vec);
    }
    if (std::abs(iOld - iNew) <= 1) continue;
    const std::int64_t iLow = std::min(iOld, iNew);
    for (std::int64_t i = -7200; i <= 7200 + std::abs(iOld - iNew); i += iNearStep) {
      AddLocal(iLow + i, vec);
    }
    std::vector<std::int64_t> vecDays = {iOld - iOld % kDay};
    if (iNew - iNew % kDay != vecDays[0]) vecDays.push_back(iNew - iNew % kDay);
    for (std::int64_t iDayStart : vecDays) {
      for (std::int64_t i = 0; i < kDay; i += (bReduced ? 3600 : 900)) {
        AddLocal(iDayStart + i, vec);
      }
      for (std::int64_t i : {-kDay, std::int64_t{0}, kDay}) {
        vec.push_back(DateTimeText(iDayStart + i).substr(0, 10));
      }
    }
  }

  // Random date-times over the whole range and a little beyond, and random
  // dates.
  std::uniform_int_distribution<std::int64_t> anyTime(-2 * kDay, kMaxTime + 2 * kDay);
  const int iRandom = bReduced ? 100 : 400;
  // Each random date-time comes with eight more of its local day, so that
  // the day is converted often enough to be probed and kept.
  std::uniform_int_distribution<std::int64_t> anySecond(0, kDay - 1);
  for (int i = 0; i < iRandom; ++i) {
    const std::int64_t iLocal = anyTime(rng) + Offset(0);
    AddLocal(iLocal, vec);
    const std::int64_t iDayStart = iLocal - ((iLocal % kDay) + kDay) % kDay;
    for (int k = 0; k < 8; ++k) AddLocal(iDayStart + anySecond(rng), vec);
  }
  for (int i = 0; i < iRandom / 8; ++i) vec.push_back(DateTimeText(anyTime(rng)).substr(0, 10));

  // Random fields, some out of their ranges, some negative.
  std::uniform_int_distribution<int> year(1968, 3002), month(-13, 25), day(-31, 63), hour(-25, 49),
      minute(-61, 121), second(-61, 121), pick(0, 3);
  for (int i = 0; i < iRandom / 2; ++i) {
    const bool bWild = pick(rng) == 0;
    const std::string str = FieldsText(year(rng), bWild ? month(rng) : 1 + pick(rng) * 3,
                                       bWild ? day(rng) : 15, hour(rng), minute(rng), second(rng));
    if (!str.empty()) vec.push_back(str);
  }
  AddDenormalized(anyTime(rng), vec);

  // The ends of the range.
  for (std::int64_t iEdge : {std::int64_t{0}, kMaxTime}) {
    const std::int64_t iLocal = iEdge + Offset(iEdge);
    for (std::int64_t i = -5; i <= 5; ++i) AddLocal(iLocal + i, vec);
    for (std::int64_t i = -2 * kDay; i <= 2 * kDay; i += 3600) AddLocal(iLocal + i, vec);
    AddDenormalized(iLocal, vec);
    vec.push_back(DateTimeText(iLocal).substr(0, 10));
    vec.push_back(DateTimeText(iLocal + kDay).substr(0, 10));
  }

  // Fixed texts: fields to normalize, partial matches, overflow.
  const char* const aFixed[] = {
      "2021-13-01 00:00:00", "2021-00-10 12:00:00",  "2021-03-00 00:00:00", "2021-02-32 00:00:00",
      "2021-03-14 24:00:00", "2021-11-07 23:60:60",  "2021-03-14 -1:-1:-1", "2021-03-14T02:30:00",
      "2021/03/14 02:30:00", "9999999999999999999",  "-2147483648-1-1 0:0", "2147483647-1-1 0:0 ",
      "1970-1-1 0:0:0     ", "  2021-06-01 1:2:3 ",  "+2021-+6-+1 +1:+2:+", "3000-12-31 23:59:59",
      "3001-01-01 00:00:00", "1969-12-31 23:59:59",  "1970-01-01 00:00:00", "2000-02-29 12:00:00",
      "1999-12-31 24:00:00", "x021-06-01 00:00:00",  "2021-06-01 00:00:0x", "2021-06-01 00:00:009",
      "2021-06-01 00:00 07", "2021-06-01\t00:00:01",
  };
  for (const char* psz : aFixed) vec.emplace_back(psz);

  // Times of day, on 1970-01-04.
  for (int i = 0; i < 24 * 60; i += (bReduced ? 60 : 15)) {
    char sz[48];
    std::snprintf(sz, sizeof sz, "%02d:%02d:%02d", i / 60, i % 60, i % 7);
    vec.emplace_back(sz);
  }
  for (const char* psz :
       {"24:00:00", "99:99:99", "-1:-1:-1", "1:2:3   ", "12:3    ", "ab:cd:ef", "23:59:60",
        "00:00:-1", " 1: 2: 3", "+1:+2:+3", "00:00:00", "12:34:567"}) {
    vec.emplace_back(psz);
  }
  return vec;
}

// ---- The comparison ----------------------------------------------------------

class DateDiffTest : public TempDirTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_conn.Open(Path("dates.db"), false, "");
    m_conn.Execute("pragma journal_mode=off");
    m_conn.Execute("pragma synchronous=off");
    m_conn.Execute("create table v(k integer, s text)");
  }

  void TearDown() override {
    m_rs.Detach();
    m_conn.Close();
    TempDirTest::TearDown();
  }

  void Store(const std::string& strZone, const std::vector<std::string>& vecTexts) {
    m_conn.Execute("delete from v");
    m_conn.Begin();
    sqlite3_stmt* pStmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(m_conn.GetConnectPtr(), "insert into v values(?, ?)", -1, &pStmt,
                                 nullptr),
              SQLITE_OK);
    std::mt19937 rng(Hash(strZone));
    for (const std::string& str : vecTexts) {
      sqlite3_bind_int64(pStmt, 1, static_cast<sqlite3_int64>(rng()));
      sqlite3_bind_text(pStmt, 2, str.data(), static_cast<int>(str.size()), SQLITE_STATIC);
      sqlite3_step(pStmt);
      sqlite3_reset(pStmt);
    }
    sqlite3_finalize(pStmt);
    m_conn.Commit();
  }

  // Reads the rows of `rs` from where it stands to the end, judging each.
  // Returns the number of values read; counts the faults in m_iFaults.
  int ReadAll(Ombrel::CSQLite3Recordset& rs, const std::string& strZone) {
    int iRows = 0;
    for (; !rs.IsEOF(); rs.Next(), ++iRows) {
      const std::string strWhy = Judge(rs, rs.GetString(0));
      if (!strWhy.empty() && ++m_iFaults <= 5)
        ADD_FAILURE() << "zone " << strZone << ", " << strWhy;
    }
    return iRows;
  }

  // Stores the texts, reads them back in stored order and in a shuffled
  // order, and judges each. Returns the values checked.
  int Compare(const std::string& strZone, const std::vector<std::string>& vecTexts) {
    Store(strZone, vecTexts);
    int iValues = 0;
    // One recordset for every zone: nothing of one zone may leak into the next.
    for (const char* pszQuery : {"select s from v order by rowid", "select s from v order by k"}) {
      m_conn.Execute(pszQuery, m_rs);
      iValues += ReadAll(m_rs, strZone);
    }
    return iValues;
  }

  Ombrel::CSQLite3Conn m_conn;
  Ombrel::CSQLite3Recordset m_rs;
  int m_iFaults = 0;
};

bool IsZoneFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char aMagic[4] = {0, 0, 0, 0};
  in.read(aMagic, 4);
  return in.gcount() == 4 && std::memcmp(aMagic, "TZif", 4) == 0;
}

// POSIX TZ strings: rules alone, no zone file. The last two have
// daylight-saving time of 23 hours across midnight and of 20 hours inside one
// day.
const char* const kPosixZones[] = {
    "EST5EDT,M3.2.0,M11.1.0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "<+0530>-5:30",
    "UTC0",
    "AAA3BBB,J60/0,J300/25",
    "XXX-14YYY-13,M1.1.0/1,M12.5.0/23",
    "AAA3BBB,J60/2,J61/1",
    "EST5EDT,J60/1,J60/22",
};

// The zones: every zone file of the tz database (links, the posix/ tree of
// links and posixrules left out; the right/ tree in full), then TZ unset, the
// POSIX strings and the zic-built zones whose daylight-saving time lasts 6
// hours or more. An empty name stands for TZ unset.
std::vector<std::string> Zones(std::uint32_t iSample) {
  std::vector<std::string> vec;
  const std::filesystem::path root = "/usr/share/zoneinfo";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string strName = std::filesystem::relative(it->path(), root).string();
    if (strName == "posixrules" || strName == "localtime") continue;
    if (Hash(strName + "/sample") % iSample != 0) continue;
    if (IsZoneFile(it->path())) vec.push_back(strName);
  }
  std::sort(vec.begin(), vec.end());
  vec.emplace_back("");
  for (const char* psz : kPosixZones) vec.emplace_back(psz);
  for (const ombrel_test::SBuiltZone& zone : ombrel_test::BuiltZones()) {
    if (zone.iDstMinutes >= 6 * 60) vec.push_back(zone.strPath);
  }
  return vec;
}

bool IsBuilt(const std::string& strZone) { return strZone.find("/Test/DST") != std::string::npos; }

// A zone's name for the shards: the zic-built ones by their name, not by the
// path of their directory, which every process makes anew.
std::uint32_t ShardOf(const std::string& strZone) {
  const std::size_t nAt = strZone.find("/Test/DST");
  return Hash(nAt == std::string::npos ? strZone : strZone.substr(nAt)) % kShards;
}

TEST_P(DateDiffTest, MatchesMktimeInEveryZone) {
  const std::uint32_t iSample = ZoneSample();
  const bool bReduced = iSample > 1;
  const std::vector<std::string> vecZones = Zones(iSample);
  // Without the zone files there is nothing to compare in the tz database.
  ASSERT_GT(vecZones.size(), 8u);
  int iZones = 0;
  long long iValues = 0;
  for (const std::string& strZone : vecZones) {
    if (static_cast<int>(ShardOf(strZone)) != GetParam()) continue;
    ScopedTZ tz(strZone.empty() ? nullptr : strZone.c_str());
    SCOPED_TRACE(strZone.empty() ? std::string("TZ unset") : "TZ=" + strZone);
    // The right/ zones repeat the changes of their plain twins (and add the
    // leap seconds): coarser steps around the changes for them.
    const bool bRight = strZone.rfind("right/", 0) == 0;
    iValues += Compare(strZone, MakeTexts(Hash(strZone), bReduced || bRight, IsBuilt(strZone)));
    ++iZones;
  }
  EXPECT_EQ(m_iFaults, 0) << "over " << iZones << " zones";
  std::printf("[ figures  ] shard %d: %d zones, %lld values checked, %d faults\n", GetParam(),
              iZones, iValues, m_iFaults);
}

INSTANTIATE_TEST_SUITE_P(Shards, DateDiffTest, ::testing::Range(0, kShards));

// The values of one pass in New York: spread over 2020-2022 and around both
// changes of 2021, the repeated hour of 7 November and the skipped one of 14
// March among them.
std::vector<std::string> NewYorkTexts() {
  const char* const aOdd[] = {"2021-11-07 01:30:00", "2021-11-07 01:00:00", "2021-11-07 01:59:59",
                              "2021-03-14 02:30:00", "2021-03-14 02:00:00", "2021-11-07 00:59:59",
                              "2021-11-07 02:00:00", "2021-03-14 01:59:59", "2021-03-14 03:00:00"};
  std::mt19937 rng(20211107);
  std::uniform_int_distribution<std::int64_t> anyTime(1577836800, 1672531199);  // 2020-2022
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<std::string> vec;
  for (int i = 0; i < 1500; ++i) {
    vec.push_back(pick(rng) < 3 ? aOdd[rng() % 9] : DateTimeText(anyTime(rng)));
  }
  return vec;
}

// Repeated and skipped local times give one of their instants, and every
// other value mktime's, whatever came before: two recordsets read in turn, a
// recordset detached and attached again, the application's own mktime calls
// between rows (which move mktime's memory of its last offset), passes
// restarted with First(), and a change of TZ between passes.
TEST_F(DateDiffTest, EveryOrderOfReadingGivesValidInstants) {
  ScopedTZ tz("America/New_York");
  const std::vector<std::string> vecTexts = NewYorkTexts();
  Store("America/New_York", vecTexts);
  const std::string strZone = "America/New_York";
  const char* const pszQuery = "select s from v order by rowid";

  // Both instants of the repeated hour must turn up somewhere, or the test
  // would show nothing: the library's and mktime's answers differ there.
  std::vector<std::int64_t> vecAnswers;

  Ombrel::CSQLite3Recordset rsOther;
  ASSERT_TRUE(m_conn.Execute(pszQuery, m_rs));
  ASSERT_TRUE(m_conn.Execute("select s from v order by k", rsOther));
  for (int iRow = 0; !m_rs.IsEOF() || !rsOther.IsEOF(); ++iRow) {
    for (Ombrel::CSQLite3Recordset* pRs : {&m_rs, &rsOther}) {
      if (pRs->IsEOF()) continue;
      std::int64_t iLib = 0;
      const std::string str = pRs->GetString(0);
      const std::string strWhy = Judge(*pRs, str, &iLib);
      if (!strWhy.empty() && ++m_iFaults <= 5) ADD_FAILURE() << "in turn: " << strWhy;
      if (str == "2021-11-07 01:30:00") vecAnswers.push_back(iLib);
      pRs->Next();
    }
    // The application converts a winter or a summer time of its own.
    std::tm tm{};
    tm.tm_year = 121;
    tm.tm_mon = iRow % 2 == 0 ? 0 : 6;
    tm.tm_mday = 15;
    tm.tm_isdst = -1;
    std::mktime(&tm);
  }
  EXPECT_NE(std::count(vecAnswers.begin(), vecAnswers.end(), 1636263000), 0);  // EDT
  EXPECT_NE(std::count(vecAnswers.begin(), vecAnswers.end(), 1636266600), 0);  // EST

  m_rs.Detach();
  ASSERT_TRUE(m_conn.Execute(pszQuery, m_rs));
  EXPECT_EQ(ReadAll(m_rs, strZone + ", attached again"), static_cast<int>(vecTexts.size()));
  ASSERT_TRUE(m_rs.First());
  EXPECT_EQ(ReadAll(m_rs, strZone + ", restarted"), static_cast<int>(vecTexts.size()));
  for (const char* pszNext : {"Europe/Berlin", "right/America/New_York", "America/New_York"}) {
    ScopedTZ next(pszNext);
    ASSERT_TRUE(m_rs.First());
    EXPECT_EQ(ReadAll(m_rs, pszNext), static_cast<int>(vecTexts.size()));
  }
  EXPECT_EQ(m_iFaults, 0);
}

// Each thread keeps days of its own. Two threads read at once, each its own
// recordset over its own connection; a third reads a recordset attached on
// this thread, so its own cache starts unchecked.
TEST_F(DateDiffTest, ThreadsKeepDaysOfTheirOwn) {
  ScopedTZ tz("Europe/Berlin");
  const std::vector<std::string> vecTexts = NewYorkTexts();
  Store("Europe/Berlin", vecTexts);
  const std::string strPath = Path("dates.db");
  int aFaults[3] = {0, 0, 0};
  auto readAll = [&](Ombrel::CSQLite3Recordset& rs, int& iFaults) {
    // Enough passes for every day to be kept.
    for (int iPass = 0; iPass < 8; ++iPass) {
      for (bool bRow = rs.First(); bRow; bRow = rs.Next()) {
        if (!Judge(rs, rs.GetString(0)).empty()) ++iFaults;
      }
    }
  };
  Ombrel::CSQLite3Recordset rsHere;
  ASSERT_TRUE(m_conn.Execute("select s from v order by k", rsHere));
  std::vector<std::thread> vecThreads;
  for (int i = 0; i < 2; ++i) {
    vecThreads.emplace_back([&, i] {
      Ombrel::CSQLite3Conn conn;
      conn.Open(strPath, false, "");
      Ombrel::CSQLite3Recordset rs;
      conn.Execute(i == 0 ? "select s from v order by rowid" : "select s from v order by k", rs);
      readAll(rs, aFaults[i]);
      rs.Detach();
      conn.Close();
    });
  }
  vecThreads.emplace_back([&] {
    for (; !rsHere.IsEOF(); rsHere.Next()) {
      if (!Judge(rsHere, rsHere.GetString(0)).empty()) ++aFaults[2];
    }
  });
  for (std::thread& thread : vecThreads) thread.join();
  EXPECT_EQ(aFaults[0], 0);
  EXPECT_EQ(aFaults[1], 0);
  EXPECT_EQ(aFaults[2], 0);
}

// The right/ zones count leap seconds: their clocks show 23:59:60, and the
// offset changes by a second there. The repeated hour is no exception.
TEST_F(DateDiffTest, RepeatedHourInARightZone) {
  ScopedTZ tz("right/America/New_York");
  std::vector<std::string> vecTexts;
  for (int i = 0; i < 90; ++i) {
    vecTexts.push_back("2016-07-0" + std::to_string(1 + i % 9) + " 12:00:00");
  }
  for (int i = 0; i < 12; ++i) vecTexts.push_back("2016-11-06 01:30:00");
  // The leap second of 2016 falls at 18:59:60 local time: the day before,
  // that day and the day after, every ten minutes and around it.
  for (std::int64_t i = 0; i < 3 * kDay; i += 600) {
    vecTexts.push_back(DateTimeText(ombrel_test::CivilSeconds(2016, 12, 30) + i));
  }
  for (const char* psz : {"2016-12-31 18:59:59", "2016-12-31 18:59:60", "2016-12-31 19:00:00",
                          "2016-12-31 19:00:01"}) {
    vecTexts.emplace_back(psz);
  }
  Store("right", vecTexts);
  ASSERT_TRUE(m_conn.Execute("select s from v order by rowid", m_rs));
  ReadAll(m_rs, "right/America/New_York");
  ASSERT_TRUE(m_rs.First());
  ReadAll(m_rs, "right/America/New_York, again");
  EXPECT_EQ(m_iFaults, 0);
}

// The cache of days assumes that every offset holds for at least 6 hours, so
// that none falls between its probes (local 00:00, 06:00, 12:00, 18:00 and
// 23:59:59). Daylight-saving time of 23, 20 and 6 hours is seen: its days go
// to mktime and convert exactly (MatchesMktimeInEveryZone runs those zones).
// Daylight-saving time of 2 hours between two probes breaks the assumption;
// this test shows what then happens. The day is kept at its standard offset,
// so of the local times that occur once, exactly those whose only instant
// lies in the hidden 2 hours come out at the standard offset, an hour off;
// every other value of the year converts as mktime does.
TEST_F(DateDiffTest, DaylightSavingTimeBetweenTwoProbes) {
  const std::vector<ombrel_test::SBuiltZone>& vecBuilt = ombrel_test::BuiltZones();
  const auto it =
      std::find_if(vecBuilt.begin(), vecBuilt.end(),
                   [](const ombrel_test::SBuiltZone& z) { return z.iDstMinutes == 120; });
  if (it == vecBuilt.end()) GTEST_SKIP() << "zic is missing";
  for (const std::string& strZone : {it->strPath, std::string("AAA5BBB,J69/8,J69/11")}) {
    SCOPED_TRACE(strZone);
    ScopedTZ tz(strZone.c_str());
    // 10 March 2021 (day 69 of the year) every minute, and 11 March.
    std::vector<std::string> vecTexts;
    const std::int64_t iFrom = ombrel_test::CivilSeconds(2021, 3, 10);
    for (std::int64_t i = 0; i < 2 * kDay; i += 60) vecTexts.push_back(DateTimeText(iFrom + i));
    Store(strZone, vecTexts);
    ASSERT_TRUE(m_conn.Execute("select s from v order by rowid", m_rs));
    int iHidden = 0;
    for (; !m_rs.IsEOF(); m_rs.Next()) {
      const std::string str = m_rs.GetString(0);
      std::tm tmIn;
      bool bCalled = false;
      const std::int64_t iLib = m_rs.GetDateTime(0);
      const std::int64_t iRef = RefDateTime(str.c_str(), tmIn, bCalled);
      const std::int64_t iCivil =
          ombrel_test::CivilSeconds(tmIn.tm_year + 1900, tmIn.tm_mon + 1, tmIn.tm_mday,
                                    tmIn.tm_hour, tmIn.tm_min, tmIn.tm_sec);
      const std::int64_t iStandard = iCivil + 5 * 3600;
      // Only in the hidden period does mktime find another offset than the
      // standard one for a local time that occurs once.
      if (ombrel_test::OccursOnce(tmIn) && iRef != iStandard) {
        ++iHidden;
        EXPECT_EQ(iRef, iStandard - 3600) << str;
        EXPECT_EQ(iLib, iStandard) << str;
      } else {
        EXPECT_EQ(JudgeLocal(tmIn, iLib, iRef), "") << str;
      }
    }
    // The local times 09:00..09:59 of 10 March occur only in daylight-saving
    // time (10:00..10:59 occur twice, 08:00..08:59 not at all).
    EXPECT_EQ(iHidden, 60);
  }
}

}  // namespace
