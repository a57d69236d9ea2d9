// BindDateTime and BindDate are the inverses of GetDateTime and GetDate:
// every instant whose local time occurs once comes back as it went in, in
// zones with and without daylight-saving time, over the whole range and
// around the changes of offset.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQLite3Recordset;
using Ombrel::CSQLite3Statement;

constexpr std::int64_t kMaxTime = 32535215999;  // 3000-12-31 23:59:59 UTC

class StatementDatesTest : public ombrel_test::ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    m_conn.Open(Path("d.db"), false, "");
    ASSERT_TRUE(m_dateTime.Prepare(m_conn, "select ?1"));
    ASSERT_TRUE(m_date.Prepare(m_conn, "select ?1"));
  }

  // The text BindDateTime wrote for `iTime`, and GetDateTime of it.
  std::int64_t RoundTrip(std::int64_t iTime, std::string& strText) {
    m_dateTime.BindDateTime(1, iTime);
    EXPECT_TRUE(m_dateTime.Query(m_rs));
    strText = m_rs.GetString(0);
    return m_rs.GetDateTime(0);
  }

  // The text BindDate wrote for `iTime`, and GetDate of it.
  std::int64_t RoundTripDate(std::int64_t iTime, std::string& strText) {
    m_date.BindDate(1, iTime);
    EXPECT_TRUE(m_date.Query(m_rs));
    strText = m_rs.GetString(0);
    return m_rs.GetDate(0);
  }

  // True when the local time of `iTime` occurs once: neither the hour before
  // nor after shows the same local time at another instant.
  bool OccursOnce(std::int64_t iTime, const std::string& strText) {
    for (const std::int64_t iOther : {iTime - 3600, iTime + 3600, iTime - 1800, iTime + 1800}) {
      if (iOther < 0 || iOther > kMaxTime) continue;
      std::string strOther;
      RoundTrip(iOther, strOther);
      if (strOther == strText) return false;
    }
    return true;
  }

  CSQLite3Conn m_conn;
  CSQLite3Statement m_dateTime;
  CSQLite3Statement m_date;
  CSQLite3Recordset m_rs;
};

TEST_F(StatementDatesTest, FixedTextsInThreeZones) {
  struct SCase {
    const char* pszZone;
    std::int64_t iTime;
    const char* pszDateTime;
    const char* pszDate;
  };
  for (const SCase& c : {
           SCase{"UTC", 0, "1970-01-01 00:00:00", "1970-01-01"},
           SCase{"UTC", kMaxTime, "3000-12-31 23:59:59", "3000-12-31"},
           SCase{"UTC", 951782400, "2000-02-29 00:00:00", "2000-02-29"},
           SCase{"America/New_York", 0, "1969-12-31 19:00:00", "1969-12-31"},
           SCase{"America/New_York", 1710054000, "2024-03-10 03:00:00", "2024-03-10"},
           SCase{"America/New_York", 1730611800, "2024-11-03 01:30:00", "2024-11-03"},
           SCase{"Australia/Lord_Howe", 1712417400, "2024-04-07 02:00:00", "2024-04-07"},
           SCase{"Australia/Lord_Howe", kMaxTime, "3001-01-01 10:59:59", "3001-01-01"},
       }) {
    SCOPED_TRACE(std::string(c.pszZone) + " " + std::to_string(c.iTime));
    ombrel_test::ScopedTZ tz(c.pszZone);
    std::string strText;
    RoundTrip(c.iTime, strText);
    EXPECT_EQ(strText, c.pszDateTime);
    RoundTripDate(c.iTime, strText);
    EXPECT_EQ(strText, c.pszDate);
  }
}

TEST_F(StatementDatesTest, EveryInstantWhoseLocalTimeOccursOnceComesBack) {
  // Transitions (UTC seconds) of the zones, and a walk over the whole range.
  struct SZone {
    const char* pszZone;
    std::vector<std::int64_t> vecChanges;
  };
  const std::vector<SZone> vecZones = {
      {"UTC", {}},
      {"America/New_York",
       {41410800, 57736800, 1710054000, 1730613600, 2120108400, 2140668000, 4108690800,
        4129250400}},
      {"Australia/Lord_Howe",
       {352216800, 372785400, 1712415600, 1728142200, 2091020400, 2106747000, 4078998000,
        4094724600}},
  };
  for (const SZone& zone : vecZones) {
    SCOPED_TRACE(zone.pszZone);
    ombrel_test::ScopedTZ tz(zone.pszZone);
    std::vector<std::int64_t> vecTimes;
    for (std::int64_t i = 0; i <= kMaxTime; i += 86400 * 7919 + 3607) vecTimes.push_back(i);
    vecTimes.push_back(kMaxTime);
    for (const std::int64_t iChange : zone.vecChanges) {
      for (std::int64_t d = -3 * 3600; d <= 3 * 3600; d += 600) vecTimes.push_back(iChange + d);
      for (std::int64_t d = -2; d <= 2; ++d) vecTimes.push_back(iChange + d);
    }
    int iOnce = 0;
    for (const std::int64_t iTime : vecTimes) {
      SCOPED_TRACE(iTime);
      std::string strText;
      const std::int64_t iBack = RoundTrip(iTime, strText);
      ASSERT_EQ(strText.size(), 19u);
      if (!OccursOnce(iTime, strText)) continue;  // a local time of two instants
      ++iOnce;
      EXPECT_EQ(iBack, iTime) << strText;
      // The date: GetDate gives its local midnight, which gives the same date.
      std::string strDate;
      const std::int64_t iMidnight = RoundTripDate(iTime, strDate);
      EXPECT_EQ(strDate, strText.substr(0, 10));
      if (iMidnight < 0) continue;  // a date that starts before the range
      std::string strMidnight;
      RoundTrip(iMidnight, strMidnight);
      if (strMidnight != strDate + " 00:00:00") continue;  // a midnight skipped by a change
      EXPECT_LE(iMidnight, iTime);
      EXPECT_GT(iMidnight, iTime - 86400 - 3600);
      std::string strAgain;
      RoundTripDate(iMidnight, strAgain);
      EXPECT_EQ(strAgain, strDate);
    }
    EXPECT_GT(iOnce, static_cast<int>(vecTimes.size() * 3 / 4));
  }
}

}  // namespace
