// The date and time accessors against a plain reference: sscanf, then mktime
// with tm_isdst -1, then the range check, under every zone of the system's tz
// database, with TZ unset and with a few POSIX TZ strings. The texts are
// stored in a database file and read back through a recordset; each value is
// converted by the library and by the reference right after it, so that
// mktime's memory of its last call is the same for both.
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
#include <vector>

#include "TestSupport.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define OMBREL_TEST_HAVE_VALGRIND 1
#endif
#endif

namespace {

using ombrel_test::ScopedTZ;
using ombrel_test::TempDirTest;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMaxTime = 32535215999;  // 3000-12-31 23:59:59 UTC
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
  if (OnValgrind()) return 10;
  return UnderSanitizer() ? 3 : 1;
}

std::uint32_t Hash(const std::string& str) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : str) h = (h ^ c) * 16777619u;
  return h;
}

// ---- The reference ---------------------------------------------------------

std::int64_t RangeChecked(std::time_t t) {
  const auto i = static_cast<std::int64_t>(t);
  return i < 0 || i > kMaxTime ? -1 : i;
}

bool FitsInt(long long i) { return i >= INT_MIN && i <= INT_MAX; }

// The fields are scanned as long long with the same rules, so that a number
// that does not fit an int is seen (and gives -1) instead of being undefined.
std::int64_t RefDateTime(const char* psz) {
  long long a[6] = {0, 0, 0, 0, 0, 0};
  const int n =
      std::sscanf(psz, "%lld-%lld-%lld %lld:%lld:%lld", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
  if (n <= 0) return -1;
  for (long long i : a) {
    if (!FitsInt(i)) return -1;
  }
  if (!FitsInt(a[0] - 1900) || !FitsInt(a[1] - 1)) return -1;
  std::tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = static_cast<int>(a[0] - 1900);
  tm.tm_mon = static_cast<int>(a[1] - 1);
  tm.tm_mday = static_cast<int>(a[2]);
  tm.tm_hour = static_cast<int>(a[3]);
  tm.tm_min = static_cast<int>(a[4]);
  tm.tm_sec = static_cast<int>(a[5]);
  tm.tm_isdst = -1;
  return RangeChecked(std::mktime(&tm));
}

std::int64_t RefDate(const std::string& strDate) {
  return RefDateTime((strDate.c_str() + std::string(" 00:00:00")).c_str());
}

std::int64_t RefTime(const char* psz) {
  long long a[3] = {0, 0, 0};
  const int n = std::sscanf(psz, "%02lld:%02lld:%02lld", &a[0], &a[1], &a[2]);
  if (n <= 0) return -1;
  std::tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = 70;
  tm.tm_mday = 4;
  tm.tm_hour = static_cast<int>(a[0]);
  tm.tm_min = static_cast<int>(a[1]);
  tm.tm_sec = static_cast<int>(a[2]);
  tm.tm_isdst = -1;
  return RangeChecked(std::mktime(&tm));
}

// ---- The zone, seen through localtime_r -----------------------------------

// Local civil seconds minus UTC seconds at instant t.
std::int64_t Offset(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return INT64_MIN;
  return static_cast<std::int64_t>(timegm(&tm)) - t;
}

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
std::string DateTimeText(std::int64_t iLocal) {
  const auto tt = static_cast<std::time_t>(iLocal);
  std::tm tm;
  gmtime_r(&tt, &tm);
  char sz[64];
  std::snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return sz;
}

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
  const auto tt = static_cast<std::time_t>(iLocal);
  std::tm tm;
  gmtime_r(&tt, &tm);
  const long long y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday, h = tm.tm_hour,
                  mi = tm.tm_min, s = tm.tm_sec;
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
std::vector<std::string> MakeTexts(std::uint32_t iSeed, bool bReduced) {
  std::vector<std::string> vec;
  std::mt19937_64 rng(iSeed);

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
  for (int i = 0; i < iRandom; ++i) AddLocal(anyTime(rng), vec);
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

  // Stores the texts, reads them back in stored order and in a shuffled
  // order, and compares each with the reference. Returns the mismatches.
  int Compare(const std::string& strZone, const std::vector<std::string>& vecTexts) {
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

    int iMismatches = 0;
    // One recordset for every zone: what it learned in one zone must not
    // leak into the next.
    Ombrel::CSQLite3Recordset& rs = m_rs;
    for (const char* pszQuery : {"select s from v order by rowid", "select s from v order by k"}) {
      m_conn.Execute(pszQuery, rs);
      while (!rs.IsEOF()) {
        const std::string str = rs.GetString(0);
        std::int64_t iLib = 0;
        std::int64_t iRef = 0;
        if (str.size() == 19) {
          iLib = rs.GetDateTime(0);
          iRef = RefDateTime(str.c_str());
        } else if (str.size() == 10) {
          iLib = rs.GetDate(0);
          iRef = RefDate(str);
        } else if (str.size() == 8) {
          iLib = rs.GetTime(0);
          iRef = RefTime(str.c_str());
        } else {
          iLib = rs.GetDateTime(0);  // no conversion for other lengths
        }
        if (iLib != iRef && ++iMismatches <= 5) {
          ADD_FAILURE() << "zone " << strZone << ", text \"" << str << "\": library " << iLib
                        << ", reference " << iRef;
        }
        rs.Next();
      }
    }
    return iMismatches;
  }

  Ombrel::CSQLite3Conn m_conn;
  Ombrel::CSQLite3Recordset m_rs;
};

bool IsZoneFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char aMagic[4] = {0, 0, 0, 0};
  in.read(aMagic, 4);
  return in.gcount() == 4 && std::memcmp(aMagic, "TZif", 4) == 0;
}

// The zones: every zone file of the tz database (links, the posix/ tree of
// links and posixrules left out; a sample of right/), then TZ unset and a
// few POSIX strings. An empty name stands for TZ unset.
std::vector<std::string> Zones(std::uint32_t iSample) {
  std::vector<std::string> vec;
  const std::filesystem::path root = "/usr/share/zoneinfo";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string strName = std::filesystem::relative(it->path(), root).string();
    if (strName == "posixrules" || strName == "localtime") continue;
    const bool bRight = strName.rfind("right/", 0) == 0;
    // Samples taken with another hash than the shards'.
    if (bRight && Hash(strName + "/right") % 8 != 0) continue;
    if (Hash(strName + "/sample") % iSample != 0) continue;
    if (IsZoneFile(it->path())) vec.push_back(strName);
  }
  std::sort(vec.begin(), vec.end());
  for (const char* psz :
       {"", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "NZST-12NZDT,M9.5.0,M4.1.0/3",
        "<+0530>-5:30", "UTC0", "AAA3BBB,J60/0,J300/25", "AAA3BBB,J60/2,J61/1",
        "XXX-14YYY-13,M1.1.0/1,M12.5.0/23"}) {
    vec.emplace_back(psz);
  }
  return vec;
}

TEST_P(DateDiffTest, MatchesMktimeInEveryZone) {
  const std::uint32_t iSample = ZoneSample();
  const bool bReduced = iSample > 1;
  const std::vector<std::string> vecZones = Zones(iSample);
  // Without the zone files there is nothing to compare in the tz database.
  ASSERT_GT(vecZones.size(), 8u);
  int iZones = 0;
  int iMismatches = 0;
  for (const std::string& strZone : vecZones) {
    if (static_cast<int>(Hash(strZone) % kShards) != GetParam()) continue;
    ScopedTZ tz(strZone.empty() ? nullptr : strZone.c_str());
    SCOPED_TRACE(strZone.empty() ? std::string("TZ unset") : "TZ=" + strZone);
    iMismatches += Compare(strZone, MakeTexts(Hash(strZone), bReduced));
    ++iZones;
  }
  EXPECT_EQ(iMismatches, 0) << "over " << iZones << " zones";
}

INSTANTIATE_TEST_SUITE_P(Shards, DateDiffTest, ::testing::Range(0, kShards));

// Where a local time has two instants (or none), mktime picks by the offset
// it found in its previous call. A pass must give what a plain sequence of
// mktime calls over the same values gives, although most values never reach
// mktime.
TEST_F(DateDiffTest, AmbiguousTimesAsInAPlainMktimeSequence) {
  ScopedTZ tz("America/New_York");
  const char* const aOdd[] = {"2021-11-07 01:30:00", "2021-11-07 01:00:00", "2021-11-07 01:59:59",
                              "2021-03-14 02:30:00", "2021-03-14 02:00:00"};
  std::mt19937 rng(20211107);
  std::uniform_int_distribution<std::int64_t> anyTime(1577836800, 1672531199);  // 2020-2022
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<std::string> vecTexts;
  for (int i = 0; i < 3000; ++i) {
    vecTexts.push_back(pick(rng) == 0 ? aOdd[pick(rng) % 5] : DateTimeText(anyTime(rng)));
  }
  m_conn.Begin();
  for (const std::string& str : vecTexts) m_conn.Execute("insert into v values(0, '" + str + "')");
  m_conn.Commit();

  const char* const pszStart = "2021-01-15 12:00:00";  // puts mktime on standard time
  for (int iPass = 0; iPass < 2; ++iPass) {
    SCOPED_TRACE(iPass == 0 ? "first pass" : "second pass");
    RefDateTime(pszStart);
    std::vector<std::int64_t> vecRef;
    for (const std::string& str : vecTexts) vecRef.push_back(RefDateTime(str.c_str()));
    // Both readings of the repeated hour occur, or the test shows nothing.
    std::vector<std::int64_t> vecAmbiguous;
    for (size_t i = 0; i < vecTexts.size(); ++i) {
      if (vecTexts[i] == aOdd[0]) vecAmbiguous.push_back(vecRef[i]);
    }
    ASSERT_NE(std::count(vecAmbiguous.begin(), vecAmbiguous.end(), 1636263000), 0);  // EDT
    ASSERT_NE(std::count(vecAmbiguous.begin(), vecAmbiguous.end(), 1636266600), 0);  // EST

    RefDateTime(pszStart);
    if (iPass == 0) {
      ASSERT_TRUE(m_conn.Execute("select s from v order by rowid", m_rs));
    } else {
      ASSERT_TRUE(m_rs.First());  // keeps what the first pass learned
    }
    int iMismatches = 0;
    for (size_t i = 0; i < vecTexts.size(); ++i, m_rs.Next()) {
      ASSERT_FALSE(m_rs.IsEOF());
      const std::int64_t iLib = m_rs.GetDateTime(0);
      if (iLib != vecRef[i] && ++iMismatches <= 5) {
        ADD_FAILURE() << "row " << i << " \"" << vecTexts[i] << "\": library " << iLib
                      << ", mktime sequence " << vecRef[i];
      }
    }
    EXPECT_EQ(iMismatches, 0);
  }
}

}  // namespace
