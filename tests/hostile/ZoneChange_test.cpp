// The date accessors after a change of TZ: from the next First() on, every
// conversion must be what mktime gives in the new zone, whatever the
// recordset learned about the old one. Found by the date fuzzer.
#include <Ombrel/Ombrel.h>

#include <cstring>
#include <ctime>
#include <string>

#include "TestSupport.h"

namespace {

struct SValue {
  const char* pszText;
  int iYear, iMon, iDay, iHour;
};

// Far apart, so that what is learned about them covers centuries; the first
// is read first after each change of zone, before anything new is learned.
const SValue kValues[] = {
    {"2020-11-30 00:00:00", 2020, 11, 30, 0},
    {"1970-06-01 12:00:00", 1970, 6, 1, 12},
    {"2900-06-01 12:00:00", 2900, 6, 1, 12},
};

std::int64_t Mktime(const SValue& v) {
  std::tm tmLocal;
  std::memset(&tmLocal, 0, sizeof tmLocal);
  tmLocal.tm_year = v.iYear - 1900;
  tmLocal.tm_mon = v.iMon - 1;
  tmLocal.tm_mday = v.iDay;
  tmLocal.tm_hour = v.iHour;
  tmLocal.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tmLocal));
}

class ZoneChangeTest : public ombrel_test::TempDirTest {};

TEST_F(ZoneChangeTest, FirstAfterTzChangeForgetsTheOldZone) {
  Ombrel::CSQLite3Conn conn;
  conn.Open(Path("zones.db"), false, "");
  ASSERT_TRUE(conn.Execute("create table t(v text)"));
  for (const auto& v : kValues) {
    ASSERT_TRUE(conn.Execute(std::string("insert into t values('") + v.pszText + "')"));
  }
  Ombrel::CSQLite3Recordset rs;
  ASSERT_TRUE(conn.Execute("select v from t order by rowid", rs));
  for (const char* pszZone : {"America/New_York", "Pacific/Chatham", "Asia/Kolkata", "UTC"}) {
    SCOPED_TRACE(pszZone);
    ombrel_test::ScopedTZ tz(pszZone);
    ASSERT_TRUE(rs.First());
    for (const auto& v : kValues) {
      ASSERT_FALSE(rs.IsEOF());
      const std::int64_t iExpected = Mktime(v);
      // Read many times, so that the recordset learns from them and what it
      // learns pays for itself.
      int nWrong = 0;
      std::int64_t iLast = 0;
      for (int iRead = 0; iRead < 3000; ++iRead) {
        iLast = rs.GetDateTime(0);
        if (iLast != iExpected) ++nWrong;
      }
      EXPECT_EQ(nWrong, 0) << v.pszText << ": " << iLast << ", mktime " << iExpected;
      rs.Next();
    }
  }
}

}  // namespace
