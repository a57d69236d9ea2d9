// A change of TZ (setenv and tzset) or of the zone file takes effect from the
// next First() or Attach() on, also after the thread's cache of days has kept
// many days of the old zone; ScopedTZ puts the old zone back. Every check of
// a change of zone lives here.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DateSupport.h"
#include "TestSupport.h"

namespace {

using ombrel_test::CivilSeconds;
using ombrel_test::ScopedTZ;
using ombrel_test::TempDirTest;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kKolkataOffset = 5 * kHour + 30 * 60;  // all year

struct SCase {
  int iYear, iMonth, iDay, iHour;
  std::int64_t iNewYorkOffset;  // east of UTC, away from any change of offset
};

// Noon and thereabouts on days well away from New York's changes of offset.
const SCase kCases[] = {
    {2020, 1, 15, 12, -5 * kHour}, {2020, 2, 10, 3, -5 * kHour},   {2020, 4, 20, 12, -4 * kHour},
    {2020, 7, 4, 23, -4 * kHour},  {2020, 10, 1, 0, -4 * kHour},   {2020, 12, 24, 18, -5 * kHour},
    {2021, 6, 21, 6, -4 * kHour},  {2021, 12, 31, 12, -5 * kHour},
};
constexpr int kRepeats = 50;  // each day many times: the cache keeps them

enum class EZone { kUtc, kNewYork, kKolkata };

const char* ZoneName(EZone eZone) {
  switch (eZone) {
    case EZone::kUtc:
      return "UTC";
    case EZone::kNewYork:
      return "America/New_York";
    case EZone::kKolkata:
      return "Asia/Kolkata";
  }
  return "";
}

std::int64_t OffsetOf(EZone eZone, const SCase& c) {
  switch (eZone) {
    case EZone::kUtc:
      return 0;
    case EZone::kNewYork:
      return c.iNewYorkOffset;
    case EZone::kKolkata:
      return kKolkataOffset;
  }
  return 0;
}

class ZoneChangeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_conn.Open(Path("zone.db"), false, "");
    m_conn.Execute("create table t(s text)");
    m_conn.Begin();
    for (int iRepeat = 0; iRepeat < kRepeats; ++iRepeat) {
      for (const SCase& c : kCases) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:00", c.iYear, c.iMonth, c.iDay,
                      c.iHour, iRepeat);
        m_conn.Execute(std::string("insert into t values('") + sz + "')");
      }
    }
    m_conn.Commit();
  }

  void TearDown() override {
    m_conn.Close();
    TempDirTest::TearDown();
  }

  // Walks the rows of `rs` from where it stands and checks each against the
  // offsets of `eZone`.
  void ExpectRows(Ombrel::CSQLite3Recordset& rs, EZone eZone) {
    SCOPED_TRACE(ZoneName(eZone));
    for (int iRepeat = 0; iRepeat < kRepeats; ++iRepeat) {
      for (const SCase& c : kCases) {
        ASSERT_FALSE(rs.IsEOF());
        EXPECT_EQ(rs.GetDateTime(0),
                  CivilSeconds(c.iYear, c.iMonth, c.iDay, c.iHour, iRepeat) - OffsetOf(eZone, c))
            << rs.GetString(0);
        rs.Next();
      }
    }
    EXPECT_TRUE(rs.IsEOF());
  }

  Ombrel::CSQLite3Conn m_conn;
};

void SetTz(const char* pszZone) {
  ::setenv("TZ", pszZone, 1);
  ::tzset();
}

// The ways a pass starts after a change of TZ: First() on the recordset that
// read the old zone, a new statement attached to it, or a second recordset
// attached while the first still stands in the old pass (whose next First()
// must see the new zone too).
TEST_F(ZoneChangeTest, FirstAndAttachSeeTheNewZone) {
  enum class EStart { kFirst, kAttach, kOtherRecordset };
  const struct {
    const char* pszLabel;
    EStart eStart;
  } kStarts[] = {{"First()", EStart::kFirst},
                 {"Attach() of a new statement", EStart::kAttach},
                 {"another recordset", EStart::kOtherRecordset}};
  const EZone kSequence[] = {EZone::kNewYork, EZone::kKolkata, EZone::kUtc, EZone::kNewYork};
  const char* const pszQuery = "select s from t order by rowid";
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start.pszLabel);
    ScopedTZ restore("America/New_York");
    Ombrel::CSQLite3Recordset rs;
    ASSERT_TRUE(m_conn.Execute(pszQuery, rs));
    ExpectRows(rs, EZone::kNewYork);
    for (const EZone eZone : kSequence) {
      SetTz(ZoneName(eZone));
      Ombrel::CSQLite3Recordset rsOther;
      switch (start.eStart) {
        case EStart::kFirst:
          ASSERT_TRUE(rs.First());
          ExpectRows(rs, eZone);
          break;
        case EStart::kAttach:
          ASSERT_TRUE(m_conn.Execute(pszQuery, rs));
          ExpectRows(rs, eZone);
          break;
        case EStart::kOtherRecordset:
          ASSERT_TRUE(m_conn.Execute(pszQuery, rsOther));
          ExpectRows(rsOther, eZone);
          ASSERT_TRUE(rs.First());
          ExpectRows(rs, eZone);
          break;
      }
    }
  }
  // ScopedTZ has put the zone back, and so the next pass sees it.
  ScopedTZ kolkata("Asia/Kolkata");
  { ScopedTZ newYork("America/New_York"); }
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute(pszQuery, rs));
  ExpectRows(rs, EZone::kKolkata);
}

TEST_F(ZoneChangeTest, DateAndTimeFollowTheZoneToo) {
  m_conn.Execute("create table d(dt text, tm text)");
  m_conn.Execute("insert into d values('2020-07-04', '06:00:00')");
  ScopedTZ newYork("America/New_York");
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select dt, tm from d", rs));
  for (int i = 0; i < 20; ++i) {  // the same row, converted again and again
    EXPECT_EQ(rs.GetDate(0), CivilSeconds(2020, 7, 4) + 4 * kHour);
    EXPECT_EQ(rs.GetTime(1), CivilSeconds(1970, 1, 4, 6) + 5 * kHour);
  }
  ScopedTZ kolkata("Asia/Kolkata");
  ASSERT_TRUE(rs.First());
  EXPECT_EQ(rs.GetDate(0), CivilSeconds(2020, 7, 4) - kKolkataOffset);
  EXPECT_EQ(rs.GetTime(1), CivilSeconds(1970, 1, 4, 6) - kKolkataOffset);
}

TEST_F(ZoneChangeTest, ZoneFileReplacedUnderTheSameTz) {
  const std::string strZone = Path("zone");
  ombrel_test::WriteFileBytes(strZone,
                              ombrel_test::ReadFileBytes("/usr/share/zoneinfo/America/New_York"));
  ScopedTZ tz(strZone.c_str());
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select s from t order by rowid", rs));
  ExpectRows(rs, EZone::kNewYork);
  // Another zone in the same file (a new file, renamed over the old one).
  ombrel_test::WriteFileBytes(strZone + ".new",
                              ombrel_test::ReadFileBytes("/usr/share/zoneinfo/Asia/Kolkata"));
  ASSERT_EQ(std::rename((strZone + ".new").c_str(), strZone.c_str()), 0);
  // The C library reads a zone named in TZ again only when TZ changes.
  SetTz("UTC");
  SetTz(strZone.c_str());
  for (int iPass = 0; iPass < 2; ++iPass) {
    ASSERT_TRUE(rs.First());
    ExpectRows(rs, EZone::kKolkata);
  }
}

// With TZ unset the C library reads the system zone file again when it has
// been replaced; so must the cache, also when the new zone has the old one's
// names and standard offset. New York and Detroit are both EST/EDT, 5 hours
// behind UTC, but Detroit kept standard time in the summer of 1970. The
// child process swaps /etc/localtime by bind mounts in a mount namespace of
// its own, so the machine's zone is never touched; last it hides the file.
TEST_F(ZoneChangeTest, SystemZoneFileReplacedWithTzUnset) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  m_conn.Execute("create table sys(v text)");
  m_conn.Begin();
  for (int i = 0; i < 20; ++i) m_conn.Execute("insert into sys values('1970-07-04 12:00:00')");
  m_conn.Commit();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int iStatus = 0;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    ::unsetenv("TZ");
    const struct {
      const char* pszFile;
      std::int64_t iExpected;  // 1970-07-04 12:00:00 there
    } kZones[] = {{"/usr/share/zoneinfo/America/New_York", 15955200},
                  {"/usr/share/zoneinfo/America/Detroit", 15958800},
                  {"/usr/share/zoneinfo/America/New_York", 15955200},
                  // No system zone file at all (an empty /etc over the real
                  // one): the C library falls back to UTC, and so must the
                  // days kept from New York.
                  {nullptr, 15940800}};
    Ombrel::CSQLite3Recordset rs;
    for (const auto& zone : kZones) {
      const int iMounted = zone.pszFile != nullptr
                               ? ::mount(zone.pszFile, "/etc/localtime", nullptr, MS_BIND, nullptr)
                               : ::mount("none", "/etc", "tmpfs", 0, nullptr);
      if (iMounted != 0) ::_exit(78);
      if (!(rs.IsAttach() ? rs.First() : m_conn.Execute("select v from sys", rs))) ::_exit(79);
      for (; !rs.IsEOF(); rs.Next()) {
        if (rs.GetDateTime(0) != zone.iExpected) iStatus = 1;
      }
    }
    // exit, not _exit: a build with coverage counts what the child ran.
    std::fflush(nullptr);
    std::exit(iStatus);
  }
  int iStatus = 0;
  ASSERT_EQ(::waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus));
  if (WEXITSTATUS(iStatus) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "1 is a stale answer; 78 and 79 a failed set-up";
}

// A TZ too long for the cache to keep its text (a zone file named through
// many "./"): the days kept in the zone before are dropped, and every date of
// the new zone goes to the C library; back to a short TZ, the cache fills
// again.
TEST_F(ZoneChangeTest, TzTooLongForTheCache) {
  std::string strLong = "/usr/share/zoneinfo/";
  while (strLong.size() < 400) strLong += "./";
  strLong += "America/New_York";
  ScopedTZ utc("UTC");
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select s from t order by rowid", rs));
  ExpectRows(rs, EZone::kUtc);
  for (int iPass = 0; iPass < 2; ++iPass) {
    SCOPED_TRACE(iPass);
    SetTz(strLong.c_str());
    ASSERT_TRUE(rs.First());
    ExpectRows(rs, EZone::kNewYork);
    SetTz("Asia/Kolkata");
    ASSERT_TRUE(rs.First());
    ExpectRows(rs, EZone::kKolkata);
  }
}

// With TZ unset, a pass that starts in the zone the cache was filled in
// checks only the system zone file and leaves tzset to the next probe of a
// day: days first read in a later pass still get the system zone's offsets.
TEST_F(ZoneChangeTest, TzUnsetLaterPassesProbeNewDays) {
  m_conn.Execute("create table later(v text)");
  m_conn.Begin();
  for (int iDay = 1; iDay <= 28; iDay += 3) {
    for (int iRepeat = 0; iRepeat < 10; ++iRepeat) {
      m_conn.Execute("insert into later values('1999-03-" + std::to_string(100 + iDay).substr(1) +
                     " 12:00:00')");
    }
  }
  m_conn.Commit();
  ScopedTZ restore("UTC");
  ::unsetenv("TZ");
  ::tzset();
  const auto expectMktime = [](Ombrel::CSQLite3Recordset& rs) {
    int nRows = 0;
    for (; !rs.IsEOF(); rs.Next(), ++nRows) {
      std::tm tmLocal;
      std::memset(&tmLocal, 0, sizeof tmLocal);
      const std::string str = rs.GetString(0);
      std::sscanf(str.c_str(), "%d-%d-%d %d:%d", &tmLocal.tm_year, &tmLocal.tm_mon,
                  &tmLocal.tm_mday, &tmLocal.tm_hour, &tmLocal.tm_min);
      tmLocal.tm_year -= 1900;
      tmLocal.tm_mon -= 1;
      tmLocal.tm_isdst = -1;
      EXPECT_EQ(rs.GetDateTime(0), static_cast<std::int64_t>(std::mktime(&tmLocal))) << str;
    }
    return nRows;
  };
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select s from t order by rowid", rs));
  EXPECT_GT(expectMktime(rs), 0);
  ASSERT_TRUE(m_conn.Execute("select v from later order by rowid", rs));
  EXPECT_EQ(expectMktime(rs), 100);
}

// A zone that counts leap seconds: the day after one, probed with the
// offset of the day before, shows second 60 at its first instant; such a day
// goes to mktime, and every value still matches it.
TEST_F(ZoneChangeTest, LeapSecondZone) {
  if (::access("/usr/share/zoneinfo/right/UTC", R_OK) != 0) {
    GTEST_SKIP() << "no leap-second zones here";
  }
  m_conn.Execute("create table leap(v text)");
  m_conn.Begin();
  for (const char* psz : {"2016-12-30 12:00:00", "2016-12-31 12:00:00", "2017-01-01 12:00:00",
                          "2017-01-02 12:00:00"}) {
    for (int iRepeat = 0; iRepeat < 20; ++iRepeat) {
      m_conn.Execute(std::string("insert into leap values('") + psz + "')");
    }
  }
  m_conn.Commit();
  ScopedTZ tz("right/UTC");
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select v from leap order by rowid", rs));
  int nRows = 0;
  for (; !rs.IsEOF(); rs.Next(), ++nRows) {
    std::tm tmLocal;
    std::memset(&tmLocal, 0, sizeof tmLocal);
    const std::string str = rs.GetString(0);
    std::sscanf(str.c_str(), "%d-%d-%d %d", &tmLocal.tm_year, &tmLocal.tm_mon, &tmLocal.tm_mday,
                &tmLocal.tm_hour);
    tmLocal.tm_year -= 1900;
    tmLocal.tm_mon -= 1;
    tmLocal.tm_isdst = -1;
    EXPECT_EQ(rs.GetDateTime(0), static_cast<std::int64_t>(std::mktime(&tmLocal))) << str;
  }
  EXPECT_EQ(nRows, 80);
}

// Values centuries apart, each read many times right after a change of zone
// (found by the date fuzzer: a value read first in a new zone must not be
// answered from what was kept in the old one).
TEST_F(ZoneChangeTest, FarApartValuesAfterEachChange) {
  m_conn.Execute("create table far(v text)");
  const char* const aValues[] = {"2020-11-30 00:00:00", "1970-06-01 12:00:00",
                                 "2900-06-01 12:00:00"};
  for (const char* psz : aValues) {
    ASSERT_TRUE(m_conn.Execute(std::string("insert into far values('") + psz + "')"));
  }
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select v from far order by rowid", rs));
  for (const char* pszZone : {"America/New_York", "Pacific/Chatham", "Asia/Kolkata", "UTC"}) {
    SCOPED_TRACE(pszZone);
    ScopedTZ tz(pszZone);
    ASSERT_TRUE(rs.First());
    for (const char* psz : aValues) {
      ASSERT_FALSE(rs.IsEOF());
      std::tm tmLocal;
      std::memset(&tmLocal, 0, sizeof tmLocal);
      std::sscanf(psz, "%d-%d-%d %d", &tmLocal.tm_year, &tmLocal.tm_mon, &tmLocal.tm_mday,
                  &tmLocal.tm_hour);
      tmLocal.tm_year -= 1900;
      tmLocal.tm_mon -= 1;
      tmLocal.tm_isdst = -1;
      const auto iExpected = static_cast<std::int64_t>(std::mktime(&tmLocal));
      int iWrong = 0;
      for (int iRead = 0; iRead < 20; ++iRead) {
        if (rs.GetDateTime(0) != iExpected) ++iWrong;
      }
      EXPECT_EQ(iWrong, 0) << psz << ": mktime " << iExpected;
      rs.Next();
    }
  }
}

}  // namespace
