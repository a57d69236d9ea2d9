// The date and time accessors in four time zones: stored local date-times,
// dates and times of day as seconds since the epoch, and the date part as
// text. Expected values come from civil-date arithmetic and each zone's known
// offset on dates away from its transitions; the scanning cases are worked
// out by the rules of sscanf's %d and %2d conversions.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DateSupport.h"
#include "RecordsetTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace std::string_literals;
using Ombrel::CSQLite3Recordset;
using ombrel_test::Blob;
using ombrel_test::Integer;
using ombrel_test::Null;
using ombrel_test::Real;
using ombrel_test::ScopedTZ;
using ombrel_test::SValue;
using ombrel_test::Text;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMaxTime = 32535215999;  // 3000-12-31 23:59:59 UTC

// Seconds since the epoch of a civil date and time read as UTC, and the
// text of such seconds: the test support's own arithmetic, which counts
// whole years and months (not the library's formula); checked against known
// instants below.
std::int64_t Utc(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h = 0,
                 std::int64_t mi = 0, std::int64_t s = 0) {
  return ombrel_test::CivilSeconds(y, m, d, h, mi, s);
}

std::string FormatCivil(std::int64_t iSeconds) { return ombrel_test::CivilText(iSeconds); }

// A zone and its offsets east of UTC, in seconds, on dates far from any
// transition: northern winter (November to February, also of the year 3000),
// northern summer (June, July), and early January 1970.
struct SZone {
  const char* pszName;
  std::int64_t iWinter;
  std::int64_t iSummer;
  std::int64_t i1970;
};

const SZone kZones[] = {
    {"UTC", 0, 0, 0},
    {"America/New_York", -5 * 3600, -4 * 3600, -5 * 3600},
    {"Asia/Kolkata", 19800, 19800, 19800},
    // +11 with its 30-minute daylight saving in the southern summer, +10:30
    // in the southern winter; +10 until 1981.
    {"Australia/Lord_Howe", 11 * 3600, 37800, 10 * 3600},
};

using ombrel_test::InRange;

// Local civil time at a fixed offset east of UTC, as seconds since the epoch.
struct SLocal {
  std::int64_t iOffset;
  std::int64_t operator()(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h = 0,
                          std::int64_t mi = 0, std::int64_t s = 0) const {
    return Utc(y, m, d, h, mi, s) - iOffset;
  }
};

// `strBefore`, a NUL byte, then `strAfter`.
SValue TextWithNul(const std::string& strBefore, const std::string& strAfter) {
  return Text(strBefore + '\0' + strAfter);
}

enum class EAccessor { kDateTime, kDate, kTime, kStrDate };

struct SDateCase {
  std::string strLabel;
  EAccessor eAccessor;
  SValue value;
  std::int64_t iExpected;   // the numeric accessors
  std::string strExpected;  // GetStrDate
};

std::vector<SDateCase> DateCases(const SZone& zone) {
  const SLocal Winter{zone.iWinter};
  const SLocal Summer{zone.iSummer};
  // 00:00:00 local on 1970-01-04.
  const std::int64_t iTimeBase = 3 * kDay - zone.i1970;
  // The local texts of the first and the last covered second.
  const std::string strLocalEpoch = FormatCivil(zone.i1970);
  const std::string strLocalMax = FormatCivil(kMaxTime + zone.iWinter);

  const auto DT = [](const std::string& strLabel, SValue value, std::int64_t iExpected) {
    return SDateCase{strLabel, EAccessor::kDateTime, std::move(value), iExpected, ""};
  };
  const auto D = [](const std::string& strLabel, SValue value, std::int64_t iExpected) {
    return SDateCase{strLabel, EAccessor::kDate, std::move(value), iExpected, ""};
  };
  const auto T = [](const std::string& strLabel, SValue value, std::int64_t iExpected) {
    return SDateCase{strLabel, EAccessor::kTime, std::move(value), iExpected, ""};
  };
  const auto SD = [](const std::string& strLabel, SValue value, const std::string& strExpected) {
    return SDateCase{strLabel, EAccessor::kStrDate, std::move(value), 0, strExpected};
  };

  return {
      // GetDateTime: well-formed texts.
      DT("winter", Text("2021-01-15 10:20:30"), Winter(2021, 1, 15, 10, 20, 30)),
      DT("summer", Text("2021-07-15 10:20:30"), Summer(2021, 7, 15, 10, 20, 30)),
      DT("midnight", Text("2021-07-15 00:00:00"), Summer(2021, 7, 15)),
      DT("leap day", Text("2020-02-29 23:59:59"), Winter(2020, 2, 29, 23, 59, 59)),
      // Lengths other than 19.
      DT("NULL", Null(), 0),
      DT("empty", Text(""), 0),
      DT("a date", Text("2021-01-15"), 0),
      DT("18 bytes", Text("2021-01-15 10:20:3"), 0),
      DT("20 bytes", Text("2021-01-15 10:20:300"), 0),
      DT("one-digit month and day", Text("2021-1-5 10:20:30"), 0),
      DT("13-digit integer", Integer(std::int64_t{1} << 40), 0),
      // Partial matches: scanning stops at the first mismatch, the rest is 0.
      DT("T for the blank", Text("2021-01-15T10:20:30"), Winter(2021, 1, 15)),
      DT("slashes", Text("2021/07/15 10:20:30"), Winter(2020, 11, 30)),
      DT("blank before a dash", Text("2021 -01-15 10:20:3"), Winter(2020, 11, 30)),
      DT("blank before a colon", Text("2021-01-15 10 :20:3"), Winter(2021, 1, 15, 10)),
      DT("trailing letter", Text("2021-01-15 10:20:3x"), Winter(2021, 1, 15, 10, 20, 3)),
      DT("trailing blanks", Text("2021-01-15 1:2:3   "), Winter(2021, 1, 15, 1, 2, 3)),
      DT("NUL inside", TextWithNul("2021-01-15", "10:20:30"), Winter(2021, 1, 15)),
      // Texts that do not begin with a number.
      DT("leading letter", Text("x021-01-15 10:20:30"), -1),
      DT("leading colon", Text(":2021-01-15 10:20:3"), -1),
      DT("only blanks", Text("                   "), -1),
      DT("sign without digits", Text("+ 2021-01-15 10:20:"), -1),
      DT("letters", Text("abcdefghijklmnopqrs"), -1),
      // White space and signs by the rules of %d.
      DT("leading blank", Text(" 2021-01-15 10:20:3"), Winter(2021, 1, 15, 10, 20, 3)),
      DT("leading tab and newline", Text("\t\n2021-01-15 10:20:"), Winter(2021, 1, 15, 10, 20)),
      DT("blanks before numbers", Text("2021- 1- 5 10:20:30"), Winter(2021, 1, 5, 10, 20, 30)),
      DT("plus sign on the year", Text("+2021-01-15 10:20:3"), Winter(2021, 1, 15, 10, 20, 3)),
      DT("plus sign on the month", Text("2021-+1-15 10:20:30"), Winter(2021, 1, 15, 10, 20, 30)),
      DT("negative minute", Text("2021-01-15 10:-20:3"), Winter(2021, 1, 15, 9, 40, 3)),
      DT("leading zeros", Text("0000000000002021-01"), Winter(2020, 12, 31)),
      // The blank of the format matches no white space or a run of it; the
      // day's digits run on into the hour's when nothing separates them.
      DT("no blank, digits run on", Text("2020-01-0203:04:05 "), Summer(2020, 1, 203)),
      DT("no blank, signed hour", Text(" 2020-01-02+3:04:05"), Winter(2020, 1, 2, 3, 4, 5)),
      DT("no blank, negative hour", Text("2020-01-02-3:04:05 "), Winter(2020, 1, 1, 21, 4, 5)),
      DT("a run of white space", Text("2020-1-2  \t 3:04:05"), Winter(2020, 1, 2, 3, 4, 5)),
      DT("newline for the blank", Text("2021-01-15\n10:20:30"), Winter(2021, 1, 15, 10, 20, 30)),
      // Out-of-range fields are normalized.
      DT("29 February 2021", Text("2021-02-29 00:00:00"), Winter(2021, 3, 1)),
      DT("month 13", Text("2021-13-01 00:00:00"), Winter(2022, 1, 1)),
      DT("month and day 0", Text("2021-00-00 00:00:00"), Winter(2020, 11, 30)),
      DT("hour 24", Text("2021-01-15 24:00:00"), Winter(2021, 1, 16)),
      DT("a million seconds", Text("1970-1-1 0:0:999999"),
         Utc(1970, 1, 1, 0, 0, 999999) - zone.i1970),
      // The range: 1970-01-01 00:00:00 UTC to 3000-12-31 23:59:59 UTC.
      DT("local epoch", Text(strLocalEpoch), 0),
      DT("second before the epoch", Text(FormatCivil(zone.i1970 - 1)), -1),
      DT("1970-01-01 00:00:00", Text("1970-01-01 00:00:00"), InRange(-zone.i1970)),
      DT("1969-12-31 23:59:59", Text("1969-12-31 23:59:59"), InRange(-1 - zone.i1970)),
      DT("noon before the epoch", Text("1969-12-31 12:00:00"), -1),
      DT("local last second", Text(strLocalMax), kMaxTime),
      DT("second after the last", Text(FormatCivil(kMaxTime + 1 + zone.iWinter)), -1),
      DT("3000-12-31 23:59:59", Text("3000-12-31 23:59:59"), InRange(kMaxTime - zone.iWinter)),
      DT("3001-01-01 00:00:00", Text("3001-01-01 00:00:00"), InRange(kMaxTime + 1 - zone.iWinter)),
      DT("year 2147483647", Text("2147483647-01-01 0:"), -1),
      DT("month 2147483647", Text("2020-2147483647-1 0"), -1),
      DT("year -2147483647", Text("-2147483647-1-1 0:0"), -1),
      DT("year INT_MIN + 1900", Text("-2147481748-1-1 0:0"), -1),
      DT("minute INT_MIN", Text("1-1-1 0:-2147483648"), -1),
      DT("minute INT_MAX", Text("1-1-1 0:2147483647 "), -1),
      // Fields that do not fit a 32-bit int.
      DT("19 nines", Text("9999999999999999999"), -1),
      DT("year INT_MIN", Text("-2147483648-1-1 0:0"), -1),
      DT("year INT_MAX + 1", Text("2147483648-01-01 0:"), -1),
      DT("year INT_MIN - 1", Text("-2147483649-1-1 0: "), -1),
      DT("month of 11 digits", Text("2020-99999999999-1 "), -1),
      DT("month INT_MIN", Text("2020--2147483648-1 "), -1),
      DT("day INT_MAX + 1", Text("1-1-2147483648 0:0 "), -1),
      DT("hour INT_MAX + 1", Text("1-1-1 2147483648:0 "), -1),
      DT("minute INT_MAX + 1", Text("1-1-1 0:2147483648 "), -1),
      DT("19-digit integer", Integer(1000000000000000000), -1),
      DT("negative 18-digit integer", Integer(-100000000000000000), -1),

      // GetDate.
      D("winter", Text("2021-01-15"), Winter(2021, 1, 15)),
      D("summer", Text("2021-07-15"), Summer(2021, 7, 15)),
      D("NULL", Null(), 0),
      D("empty", Text(""), 0),
      D("a date-time", Text("2021-07-15 00:00:00"), 0),
      D("9 bytes", Text("2021-7-15"), 0),
      D("leading letter", Text("x021-07-15"), -1),
      D("only blanks", Text("          "), -1),
      D("slashes", Text("2021/07/15"), Winter(2020, 11, 30)),
      D("NUL inside", TextWithNul("2021-07", "15"), Summer(2021, 6, 30)),
      D("leading blank", Text(" 2021-1-15"), Winter(2021, 1, 15)),
      D("plus sign", Text("+2021-1-15"), Winter(2021, 1, 15)),
      D("month and day 99", Text("2021-99-99"), Summer(2029, 6, 7)),
      D("a blob", Blob("2021-07-15"), Summer(2021, 7, 15)),
      D("1970-01-01", Text("1970-01-01"), InRange(-zone.i1970)),
      D("1969-12-31", Text("1969-12-31"), -1),
      D("3000-12-31", Text("3000-12-31"), InRange(Utc(3000, 12, 31) - zone.iWinter)),
      D("3001-01-01", Text("3001-01-01"), InRange(Utc(3001, 1, 1) - zone.iWinter)),
      D("10 nines", Text("9999999999"), -1),
      D("10-digit integer beyond an int", Integer(9999999999), -1),
      D("10-digit integer", Integer(2021011512), -1),
      D("10-byte real", Real(2021.01155), Winter(2020, 11, 30)),

      // GetTime: the local time of day on 1970-01-04.
      T("midnight", Text("00:00:00"), iTimeBase),
      T("afternoon", Text("12:34:56"), iTimeBase + 45296),
      T("last second", Text("23:59:59"), iTimeBase + kDay - 1),
      T("hour 24", Text("24:00:00"), iTimeBase + kDay),
      T("NULL", Null(), 0),
      T("empty", Text(""), 0),
      T("7 bytes", Text("12:34:5"), 0),
      T("9 bytes", Text("12:34:567"), 0),
      T("eight letters", Text("abcdefgh"), -1),
      T("blanks then a colon", Text("  :00:00"), -1),
      T("sign without digits", Text("+:00:000"), -1),
      // At most two characters, sign included, per field.
      T("three-digit hour", Text("123:45:6"), iTimeBase + 12 * 3600),
      T("eight zeros", Text("00000000"), iTimeBase),
      T("a minute of one digit", Text("12:3x:00"), iTimeBase + 12 * 3600 + 3 * 60),
      T("blanks before numbers", Text(" 1: 2: 3"), iTimeBase + 3723),
      T("plus signs", Text("+1:+2:+3"), iTimeBase + 3723),
      T("negative hour", Text("-1:00:00"), iTimeBase - 3600),
      T("trailing blanks", Text("1:2:3   "), iTimeBase + 3723),
      T("blank before a colon", Text("1 :2:3  "), iTimeBase + 3600),
      T("fields beyond their range", Text("99:99:99"), iTimeBase + 99 * 3600 + 99 * 60 + 99),
      T("NUL inside", TextWithNul("12:34", "56"), iTimeBase + 12 * 3600 + 34 * 60),
      T("a short date", Text("2021-1-5"), iTimeBase + 20 * 3600),
      T("8-digit integer", Integer(12345678), iTimeBase + 12 * 3600),
      T("negative 7-digit integer", Integer(-1234567), iTimeBase - 3600),
      T("8-byte real", Real(1234.567), iTimeBase + 12 * 3600),

      // GetStrDate: the first 10 bytes of a 10- or 19-byte value, unchecked.
      SD("date-time", Text("2021-07-15 10:20:30"), "2021-07-15"),
      SD("date", Text("2021-07-15"), "2021-07-15"),
      SD("NULL", Null(), "2000-01-01"),
      SD("empty", Text(""), "2000-01-01"),
      SD("9 bytes", Text("2021-7-15"), "2000-01-01"),
      SD("11 bytes", Text("2021-07-15 "), "2000-01-01"),
      SD("one-digit month and day", Text("2021-1-5 10:20:30"), "2000-01-01"),
      SD("ten letters", Text("abcdefghij"), "abcdefghij"),
      SD("19 letters", Text("abcdefghijklmnopqrs"), "abcdefghij"),
      SD("10-digit integer", Integer(2021011512), "2021011512"),
      SD("19-digit integer", Integer(1000000000000000000), "1000000000"),
      SD("8-digit integer", Integer(12345678), "2000-01-01"),
      SD("NUL inside", TextWithNul("2021-", "07-15 10:20:3"), "2021-"),
      SD("NUL last", Text("2021-07-1\0"s), "2021-07-1"),
      SD("a blob", Blob("2021-07-15"), "2021-07-15"),
  };
}

const char* AccessorName(EAccessor eAccessor) {
  switch (eAccessor) {
    case EAccessor::kDateTime:
      return "GetDateTime";
    case EAccessor::kDate:
      return "GetDate";
    case EAccessor::kTime:
      return "GetTime";
    case EAccessor::kStrDate:
      return "GetStrDate";
  }
  return "?";
}

class DateTimeTest : public ombrel_test::RecordsetTest {};

// The expected values rest on the civil arithmetic: known instants, written
// out.
TEST(CivilArithmetic, KnownInstants) {
  EXPECT_EQ(Utc(1970, 1, 1), 0);
  EXPECT_EQ(Utc(1970, 1, 4), 3 * kDay);
  EXPECT_EQ(Utc(2000, 3, 1), 951868800);
  EXPECT_EQ(Utc(2021, 7, 15, 10, 20, 30), 1626344430);
  EXPECT_EQ(Utc(2020, 1, 203), Utc(2020, 7, 21));
  EXPECT_EQ(Utc(2021, 13, 1), Utc(2022, 1, 1));
  EXPECT_EQ(Utc(2021, 0, 0), Utc(2020, 11, 30));
  EXPECT_EQ(Utc(3000, 12, 31, 23, 59, 59), kMaxTime);
  EXPECT_EQ(FormatCivil(1626344430), "2021-07-15 10:20:30");
  EXPECT_EQ(FormatCivil(-1), "1969-12-31 23:59:59");
  EXPECT_EQ(FormatCivil(kMaxTime), "3000-12-31 23:59:59");
}

TEST_F(DateTimeTest, EveryCaseInEveryZone) {
  for (const SZone& zone : kZones) {
    SCOPED_TRACE(zone.pszName);
    ScopedTZ tz(zone.pszName);
    const std::vector<SDateCase> vecCases = DateCases(zone);
    std::vector<SValue> vecValues;
    for (const SDateCase& c : vecCases) vecValues.push_back(c.value);
    CSQLite3Recordset rs;
    Load(vecValues, rs);
    for (const SDateCase& c : vecCases) {
      SCOPED_TRACE(std::string(AccessorName(c.eAccessor)) + " of " + c.strLabel);
      ASSERT_FALSE(rs.IsEOF());
      switch (c.eAccessor) {
        case EAccessor::kDateTime:
          EXPECT_EQ(rs.GetDateTime(0), c.iExpected);
          EXPECT_EQ(rs.GetDateTime("x"), c.iExpected);
          break;
        case EAccessor::kDate:
          EXPECT_EQ(rs.GetDate(0), c.iExpected);
          EXPECT_EQ(rs.GetDate("x"), c.iExpected);
          break;
        case EAccessor::kTime:
          EXPECT_EQ(rs.GetTime(0), c.iExpected);
          EXPECT_EQ(rs.GetTime("x"), c.iExpected);
          break;
        case EAccessor::kStrDate:
          EXPECT_EQ(rs.GetStrDate(0), c.strExpected);
          EXPECT_EQ(rs.GetStrDate("x"), c.strExpected);
          break;
      }
      rs.Next();
    }
    EXPECT_TRUE(rs.IsEOF());
  }
}

TEST_F(DateTimeTest, GetDateEqualsGetDateTimeOfTheDateAtMidnight) {
  const std::vector<std::string> vecDates = {
      "2021-01-15", "2021-07-15", "1970-01-01", "1970-01-02", "3000-12-31", "3001-01-01",
      "2021/07/15", "x021-07-15", " 2021-1-15", "2021-99-99", "2020-02-30", "1969-12-31"};
  for (const SZone& zone : kZones) {
    SCOPED_TRACE(zone.pszName);
    ScopedTZ tz(zone.pszName);
    std::vector<SValue> vecValues;
    for (const std::string& strDate : vecDates) vecValues.push_back(Text(strDate));
    for (const std::string& strDate : vecDates) vecValues.push_back(Text(strDate + " 00:00:00"));
    CSQLite3Recordset rsDates;
    Load(vecValues, rsDates);
    CSQLite3Recordset rsDateTimes;
    Query("select x from v order by id limit -1 offset " + std::to_string(vecDates.size()),
          rsDateTimes);
    for (const std::string& strDate : vecDates) {
      SCOPED_TRACE(strDate);
      ASSERT_FALSE(rsDateTimes.IsEOF());
      EXPECT_EQ(rsDates.GetDate(0), rsDateTimes.GetDateTime(0));
      rsDates.Next();
      rsDateTimes.Next();
    }
  }
}

}  // namespace
