// Shared helpers of the date tests: civil-date arithmetic of their own (not
// the library's), the local zone as localtime_r shows it, the judge of a
// converted local time, and zones built with zic for the tests.
#ifndef OMBREL_TESTS_DATESUPPORT_H
#define OMBREL_TESTS_DATESUPPORT_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ombrel_test {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMaxTime = 32535215999;  // 3000-12-31 23:59:59 UTC

// Seconds from 1970-01-01 00:00:00 of a clock whose minutes all have 60
// seconds to the given civil time (year >= 1; the month may lie outside
// 1..12 and the other fields outside their ranges: they carry over).
// Counted by whole years, then months, then the rest.
std::int64_t CivilSeconds(std::int64_t iYear, std::int64_t iMonth, std::int64_t iDay,
                          std::int64_t iHour = 0, std::int64_t iMin = 0, std::int64_t iSec = 0);

// "YYYY-MM-DD hh:mm:ss" of civil seconds as CivilSeconds counts them.
std::string CivilText(std::int64_t iSeconds);

// The offset east of UTC (local clock seconds minus UTC seconds, leap seconds
// included) that localtime_r shows at `iTime`.
std::int64_t LocalOffset(std::int64_t iTime);

// A result inside the covered range stays, anything else is -1.
std::int64_t InRange(std::int64_t iTime);

// Judges `iLib`, the library's conversion of the local time `tmIn` (the
// fields as they are handed to mktime), against `iRef`, mktime's result with
// tm_isdst -1 after the range check. A local time that occurs once must give
// exactly mktime's result; one that occurs twice or not at all, one of the
// instants mktime may give for it. Empty when the result holds, else why not.
std::string JudgeLocal(const std::tm& tmIn, std::int64_t iLib, std::int64_t iRef);

// True when the local time `tmIn` occurs exactly once in the current zone.
bool OccursOnce(const std::tm& tmIn);

// Zone files built with zic for the tests, under a directory of the process
// that is removed at exit: pairs of (name, path). Each has daylight-saving
// time of one length on 10 March of every year from 1970 on, 05:00 behind
// UTC otherwise. Empty when zic is missing.
struct SBuiltZone {
  std::string strName;  // e.g. "Test/DST23"
  std::string strPath;
  int iDstMinutes;  // how long its daylight-saving time lasts
};
const std::vector<SBuiltZone>& BuiltZones();

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_DATESUPPORT_H
