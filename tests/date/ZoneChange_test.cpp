// A change of TZ (setenv and tzset) or of the zone file shows from the next
// First() or Attach() on, also in a recordset that has already converted
// many values in the old zone; and ScopedTZ puts the old zone back.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using ombrel_test::ScopedTZ;
using ombrel_test::TempDirTest;

constexpr std::int64_t kHour = 3600;

// Seconds of the UTC clock for the civil fields, computed without the zone.
std::int64_t Civil(int iYear, int iMonth, int iDay, int iHour) {
  std::tm tm{};
  tm.tm_year = iYear - 1900;
  tm.tm_mon = iMonth - 1;
  tm.tm_mday = iDay;
  tm.tm_hour = iHour;
  return static_cast<std::int64_t>(timegm(&tm));
}

struct Case {
  int iYear, iMonth, iDay, iHour;
  std::int64_t iNewYorkOffset;  // east of UTC, away from any change of offset
};

// Noon and thereabouts on days well away from New York's changes of offset;
// Kolkata is 5:30 east all year.
const Case kCases[] = {
    {2020, 1, 15, 12, -5 * kHour}, {2020, 2, 10, 3, -5 * kHour},   {2020, 4, 20, 12, -4 * kHour},
    {2020, 7, 4, 23, -4 * kHour},  {2020, 10, 1, 0, -4 * kHour},   {2020, 12, 24, 18, -5 * kHour},
    {2021, 6, 21, 6, -4 * kHour},  {2021, 12, 31, 12, -5 * kHour},
};
constexpr std::int64_t kKolkataOffset = 5 * kHour + 30 * 60;

class ZoneChangeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_conn.Open(Path("zone.db"), false, "");
    m_conn.Execute("create table t(s text)");
    // Many rows, so that the recordset has learned the old zone well.
    m_conn.Begin();
    for (int iRepeat = 0; iRepeat < 50; ++iRepeat) {
      for (const Case& c : kCases) {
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

  // Walks the rows from First() and checks each against the offsets given.
  void ExpectRows(Ombrel::CSQLite3Recordset& rs, bool bKolkata) {
    SCOPED_TRACE(bKolkata ? "Asia/Kolkata" : "America/New_York");
    ASSERT_TRUE(rs.First());
    for (int iRepeat = 0; iRepeat < 50; ++iRepeat) {
      for (const Case& c : kCases) {
        ASSERT_FALSE(rs.IsEOF());
        const std::int64_t iOffset = bKolkata ? kKolkataOffset : c.iNewYorkOffset;
        EXPECT_EQ(rs.GetDateTime(0),
                  Civil(c.iYear, c.iMonth, c.iDay, c.iHour) + iRepeat * 60 - iOffset)
            << rs.GetString(0);
        rs.Next();
      }
    }
    EXPECT_TRUE(rs.IsEOF());
  }

  Ombrel::CSQLite3Conn m_conn;
};

TEST_F(ZoneChangeTest, NextFirstSeesTheNewZone) {
  ScopedTZ newYork("America/New_York");
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select s from t order by rowid", rs));
  ExpectRows(rs, false);
  {
    ScopedTZ kolkata("Asia/Kolkata");
    ExpectRows(rs, true);
  }
  // ScopedTZ has put New York back.
  ExpectRows(rs, false);
}

TEST_F(ZoneChangeTest, SetenvAndTzsetThenAttach) {
  ScopedTZ newYork("America/New_York");
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select s from t order by rowid", rs));
  ExpectRows(rs, false);
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // A new statement attached to the same recordset.
  ASSERT_TRUE(m_conn.Execute("select s from t order by rowid", rs));
  const std::int64_t iFirst = rs.GetDateTime(0);
  EXPECT_EQ(iFirst, Civil(2020, 1, 15, 12) - kKolkataOffset);
  ExpectRows(rs, true);
}

TEST_F(ZoneChangeTest, DateAndTimeFollowTheZoneToo) {
  m_conn.Execute("create table d(dt text, tm text)");
  m_conn.Execute("insert into d values('2020-07-04', '06:00:00')");
  ScopedTZ newYork("America/New_York");
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select dt, tm from d", rs));
  for (int i = 0; i < 3; ++i) {  // the same row, converted again and again
    EXPECT_EQ(rs.GetDate(0), Civil(2020, 7, 4, 0) + 4 * kHour);
    EXPECT_EQ(rs.GetTime(1), Civil(1970, 1, 4, 6) + 5 * kHour);
  }
  ScopedTZ kolkata("Asia/Kolkata");
  ASSERT_TRUE(rs.First());
  EXPECT_EQ(rs.GetDate(0), Civil(2020, 7, 4, 0) - kKolkataOffset);
  EXPECT_EQ(rs.GetTime(1), Civil(1970, 1, 4, 6) - kKolkataOffset);
}

TEST_F(ZoneChangeTest, ZoneFileReplacedUnderTheSameTz) {
  const std::string strZone = Path("zone");
  ombrel_test::WriteFileBytes(strZone,
                              ombrel_test::ReadFileBytes("/usr/share/zoneinfo/America/New_York"));
  ScopedTZ tz(strZone.c_str());
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(m_conn.Execute("select s from t order by rowid", rs));
  ExpectRows(rs, false);
  // Another zone in the same file (a new file, renamed over the old one).
  ombrel_test::WriteFileBytes(strZone + ".new",
                              ombrel_test::ReadFileBytes("/usr/share/zoneinfo/Asia/Kolkata"));
  ASSERT_EQ(std::rename((strZone + ".new").c_str(), strZone.c_str()), 0);
  // The C library reads a zone named in TZ again only when TZ changes.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::setenv("TZ", strZone.c_str(), 1);
  ::tzset();
  ExpectRows(rs, true);
  ExpectRows(rs, true);
}

}  // namespace
