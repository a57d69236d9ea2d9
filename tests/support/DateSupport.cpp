/*
 * Counts civil dates by plain calendar arithmetic and uses those counts to judge converted local
 * times. CivilSeconds and CivilText undo each other, and LocalOffset sets such a count against
 * what localtime_r shows. JudgeLocal and OccursOnce both rest on Occurrences, which gathers
 * candidate offsets and tests each by a round trip through localtime_r. Their answers follow the
 * process's current zone, so TZ must stay as it was for the conversion being judged. BuiltZones
 * stands apart: it compiles its zones on the first call and keeps the files until the process
 * exits.
 */
#include "DateSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace ombrel_test {

namespace {

bool IsLeap(std::int64_t iYear) { return iYear % 4 == 0 && (iYear % 100 != 0 || iYear % 400 == 0); }

// Days from 0001-01-01 to the first day of `iYear` (>= 1).
std::int64_t DaysBeforeYear(std::int64_t iYear) {
  // Only finished years count, so the leap days are those of years 1 to iYear - 1. For 1970, y is
  // 1969: 718685 + 492 - 19 + 4 = 719162 days.
  const std::int64_t y = iYear - 1;
  return 365 * y + y / 4 - y / 100 + y / 400;
}

const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

std::int64_t DaysBeforeMonth(std::int64_t iYear, int iMonth) {  // iMonth 1..12
  std::int64_t n = 0;
  // The leap day comes in when the loop passes over February, so from March on: month 3 of 2024
  // gives 31 + 29 = 60.
  for (int m = 1; m < iMonth; ++m) n += kMonthDays[m - 1] + (m == 2 && IsLeap(iYear) ? 1 : 0);
  return n;
}

std::int64_t TmCivil(const std::tm& tm) {
  return CivilSeconds(std::int64_t{tm.tm_year} + 1900, std::int64_t{tm.tm_mon} + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::int64_t CivilSeconds(std::int64_t iYear, std::int64_t iMonth, std::int64_t iDay,
                          std::int64_t iHour, std::int64_t iMin, std::int64_t iSec) {
  // Whole years out of the month, rounding down.
  const std::int64_t iMonth0 = iMonth - 1;
  // Division truncates toward zero, so months below 1 need their own branch. Month 0 has iMonth0
  // -1, which gives iYears -1 and month 12 of the year before; month 13 becomes month 1 of the
  // next year.
  const std::int64_t iYears = iMonth0 >= 0 ? iMonth0 / 12 : -((11 - iMonth0) / 12);
  iYear += iYears;
  iMonth = iMonth0 - iYears * 12 + 1;
  const std::int64_t iDays = DaysBeforeYear(iYear) - DaysBeforeYear(1970) +
                             DaysBeforeMonth(iYear, static_cast<int>(iMonth)) + iDay - 1;
  return iDays * kDay + iHour * 3600 + iMin * 60 + iSec;
}

std::string CivilText(std::int64_t iSeconds) {
  // Rounds down so that iRest stays within 0..86399 before 1970 too: -1 gives day -1 and rest
  // 86399, which is 1969-12-31 23:59:59.
  std::int64_t iDays = iSeconds >= 0 ? iSeconds / kDay : -((kDay - 1 - iSeconds) / kDay);
  const std::int64_t iRest = iSeconds - iDays * kDay;
  // Dividing by the longest year puts the guess at or before the right year from 1970 on, and at
  // or after it for earlier days. The first loop corrects the one case, the second the other.
  std::int64_t iYear = 1970 + iDays / 366;
  while (DaysBeforeYear(iYear + 1) - DaysBeforeYear(1970) <= iDays) ++iYear;
  while (DaysBeforeYear(iYear) - DaysBeforeYear(1970) > iDays) --iYear;
  iDays -= DaysBeforeYear(iYear) - DaysBeforeYear(1970);
  int iMonth = 1;
  while (iMonth < 12 && DaysBeforeMonth(iYear, iMonth + 1) <= iDays) ++iMonth;
  iDays -= DaysBeforeMonth(iYear, iMonth);
  char sz[160];
  std::snprintf(sz, sizeof sz, "%04lld-%02d-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(iYear), iMonth, static_cast<long long>(iDays + 1),
                static_cast<long long>(iRest / 3600), static_cast<long long>(iRest / 60 % 60),
                static_cast<long long>(iRest % 60));
  return sz;
}

std::int64_t LocalOffset(std::int64_t iTime) {
  const auto t = static_cast<std::time_t>(iTime);
  std::tm tm;
  // No real offset has this value, so Occurrences can tell the failure apart and skip it.
  if (localtime_r(&t, &tm) == nullptr) return INT64_MIN;
  return TmCivil(tm) - iTime;
}

std::int64_t InRange(std::int64_t iTime) { return iTime < 0 || iTime > kMaxTime ? -1 : iTime; }

namespace {

// The instants whose local time is `tmIn` (seconds clamped to 0..59, as
// mktime clamps them before it adds the rest), and the offsets seen nearby.
struct SOccurrences {
  std::vector<std::int64_t> vecAt;      // the instants of the local time
  std::vector<std::int64_t> vecNearby;  // the local time at every offset seen nearby
};

SOccurrences Occurrences(const std::tm& tmIn, std::int64_t iLib, std::int64_t iRef) {
  SOccurrences occ;
  std::tm tmClamped = tmIn;
  // A tm_sec of 75 is looked up as 59 with iExtra 16, and -5 as 0 with iExtra -5; iExtra is added
  // back to each instant found.
  tmClamped.tm_sec = std::min(59, std::max(0, tmIn.tm_sec));
  const std::int64_t iExtra = std::int64_t{tmIn.tm_sec} - tmClamped.tm_sec;
  const std::int64_t iCivil = TmCivil(tmClamped);
  std::set<std::int64_t> setOffsets;
  for (std::int64_t t : {iLib, iRef}) {
    if (t != -1) setOffsets.insert(LocalOffset(t - iExtra));
  }
  // iCivil is read here as if it were UTC, so the true instant lies one offset away. Half-hour
  // steps over 30 hours on either side reach past that, and the set keeps each offset once, so
  // each gives one candidate.
  for (std::int64_t k = -60; k <= 60; ++k) setOffsets.insert(LocalOffset(iCivil + k * 1800));
  for (std::int64_t iOffset : setOffsets) {
    if (iOffset == INT64_MIN) continue;
    const std::int64_t t = iCivil - iOffset;
    occ.vecNearby.push_back(InRange(t + iExtra));
    const auto tt = static_cast<std::time_t>(t);
    std::tm tmBack;
    // A candidate counts only if localtime_r leads back to the same local time. Second 60 has the
    // same civil count as second 0 of the next minute, so it has to be ruled out separately.
    if (localtime_r(&tt, &tmBack) != nullptr && tmBack.tm_sec <= 59 && TmCivil(tmBack) == iCivil) {
      occ.vecAt.push_back(InRange(t + iExtra));
    }
  }
  return occ;
}

bool Contains(const std::vector<std::int64_t>& vec, std::int64_t i) {
  return std::find(vec.begin(), vec.end(), i) != vec.end();
}

}  // namespace

bool OccursOnce(const std::tm& tmIn) { return Occurrences(tmIn, -1, -1).vecAt.size() == 1; }

std::string JudgeLocal(const std::tm& tmIn, std::int64_t iLib, std::int64_t iRef) {
  if (iLib == iRef) return std::string();
  const SOccurrences occ = Occurrences(tmIn, iLib, iRef);
  if (occ.vecAt.size() == 1) return "the local time occurs once";
  // In Test/DST2 the clock jumps from 08:00 to 09:00 on 10 March, so 08:30 has no instant and
  // either nearby offset will do: 12:30 or 13:30 UTC. 10:30 occurs twice, so only 14:30 and 15:30
  // UTC hold.
  const std::vector<std::int64_t>& vecValid = occ.vecAt.empty() ? occ.vecNearby : occ.vecAt;
  if (!Contains(vecValid, iLib)) {
    return occ.vecAt.empty() ? "a skipped local time, not at an offset of its neighbourhood"
                             : "a repeated local time, not one of its instants";
  }
  if (!Contains(vecValid, iRef)) return "(mktime's own result is not among the valid ones)";
  return std::string();
}

namespace {

struct SBuiltDir {
  std::string strDir;
  std::vector<SBuiltZone> vecZones;
  ~SBuiltDir() {
    std::error_code ec;
    if (!strDir.empty()) std::filesystem::remove_all(strDir, ec);
  }
};

}  // namespace

const std::vector<SBuiltZone>& BuiltZones() {
  static SBuiltDir s_built = [] {
    SBuiltDir built;
    const char* pszZic = access("/usr/sbin/zic", X_OK) == 0 ? "/usr/sbin/zic" : nullptr;
    if (pszZic == nullptr) return built;
    const char* pszTmp = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/ombrel-zic-XXXXXX";
    if (mkdtemp(strTemplate.data()) == nullptr) return built;
    // Set only once the directory exists, because the destructor removes whatever strDir names.
    built.strDir = strTemplate;
    // Daylight-saving time on 10 March, from and to the UTC times given
    // (the day's local midnight is 05:00 UTC).
    struct SRule {
      const char* pszName;
      const char* pszFrom;  // on 10 March, UTC
      const char* pszTo;    // on 10 or 11 March, UTC
      bool bNextDay;
      int iMinutes;
    };
    const SRule aRules[] = {
        {"DST23", "7:00u", "6:00u", true, 23 * 60},   // across local midnight
        {"DST20", "5:30u", "1:30u", true, 20 * 60},   // inside one local day
        {"DST6", "12:00u", "18:00u", false, 6 * 60},  // inside one local day
        {"DST2", "13:00u", "15:00u", false, 2 * 60},  // between two probes
    };
    std::string strSource;
    for (const SRule& r : aRules) {
      // The u suffix makes the switch times UTC, so the length does not depend on the zone's
      // offset: DST23 runs from 07:00 on the 10th to 06:00 on the 11th, 23 hours.
      strSource += std::string("Rule ") + r.pszName + " 1970 max - Mar 10 " + r.pszFrom +
                   " 1:00 D\n" + "Rule " + r.pszName + " 1970 max - Mar " +
                   (r.bNextDay ? "11 " : "10 ") + r.pszTo + " 0 S\n" + "Zone Test/" + r.pszName +
                   " -5:00 " + r.pszName + " T%sT\n";
    }
    const std::string strSourcePath = built.strDir + "/short.zi";
    // The temporary stream is closed at the end of this statement, so the source is complete
    // before zic reads it.
    std::ofstream(strSourcePath) << strSource;
    const std::string strCommand =
        std::string(pszZic) + " -d '" + built.strDir + "' '" + strSourcePath + "' 2>/dev/null";
    if (std::system(strCommand.c_str()) != 0) return built;
    for (const SRule& r : aRules) {
      const std::string strName = std::string("Test/") + r.pszName;
      built.vecZones.push_back({strName, built.strDir + "/" + strName, r.iMinutes});
    }
    return built;
  }();
  return s_built.vecZones;
}

}  // namespace ombrel_test
