#include "LocalTime.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "NIMB/NIMBPlatform.h"

namespace Ombrel {
namespace detail {

namespace {

// The white space of the C locale, as isspace() sees it.
inline bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

enum class EScan { kOk, kStop, kOverflow };

// One "%d" (iWidth 0) or "%<iWidth>d" conversion at `p`: white space is
// skipped, then an optional sign and at least one digit are read; the width
// counts the sign and the digits. kStop when no number is there.
EScan ScanInt(const char*& p, int iWidth, int& iOut) noexcept {
  while (IsSpace(*p)) ++p;
  const char* q = p;
  int iLeft = iWidth > 0 ? iWidth : INT_MAX;
  bool bNegative = false;
  if (*q == '+' || *q == '-') {
    bNegative = *q == '-';
    ++q;
    --iLeft;
  }
  if (iLeft <= 0 || !IsDigit(*q)) return EScan::kStop;
  std::int64_t iValue = 0;
  bool bOverflow = false;
  while (iLeft > 0 && IsDigit(*q)) {
    if (!bOverflow) {
      iValue = iValue * 10 + (*q - '0');
      if (iValue > static_cast<std::int64_t>(INT_MAX) + 1) bOverflow = true;
    }
    ++q;
    --iLeft;
  }
  p = q;
  if (bNegative) iValue = -iValue;
  if (bOverflow || iValue > INT_MAX || iValue < INT_MIN) return EScan::kOverflow;
  iOut = static_cast<int>(iValue);
  return EScan::kOk;
}

// Scans `psz` with a format of conversions and literals, following sscanf:
// "%d" / "%2d" convert, a blank matches any run of white space (none
// included), any other character must match itself. Returns the number of
// conversions, or -1 when a converted number does not fit an int.
int ScanFields(const char* psz, const char* pszFormat, int* pFields) noexcept {
  int iCount = 0;
  const char* p = psz;
  for (const char* f = pszFormat; *f != '\0'; ++f) {
    if (*f == '%') {
      int iWidth = 0;
      ++f;
      while (IsDigit(*f)) iWidth = iWidth * 10 + (*f++ - '0');
      // *f is 'd'
      switch (ScanInt(p, iWidth, pFields[iCount])) {
        case EScan::kOk:
          ++iCount;
          break;
        case EScan::kStop:
          return iCount;
        case EScan::kOverflow:
          return -1;
      }
    } else if (*f == ' ') {
      while (IsSpace(*p)) ++p;
    } else {
      if (*p != *f) return iCount;
      ++p;
    }
  }
  return iCount;
}

inline int TwoDigits(const char* p) noexcept { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The usual shape "YYYY-MM-DD hh:mm:ss", not followed by another digit: the
// scan above would convert exactly these six numbers. The checks stop at the
// first mismatch, so a shorter text is never read past its end.
bool ScanPlainDateTime(const char* p, int* pFields) noexcept {
  if (!(IsDigit(p[0]) && IsDigit(p[1]) && IsDigit(p[2]) && IsDigit(p[3]) && p[4] == '-' &&
        IsDigit(p[5]) && IsDigit(p[6]) && p[7] == '-' && IsDigit(p[8]) && IsDigit(p[9]) &&
        p[10] == ' ' && IsDigit(p[11]) && IsDigit(p[12]) && p[13] == ':' && IsDigit(p[14]) &&
        IsDigit(p[15]) && p[16] == ':' && IsDigit(p[17]) && IsDigit(p[18]) && !IsDigit(p[19]))) {
    return false;
  }
  pFields[0] = TwoDigits(p) * 100 + TwoDigits(p + 2);
  pFields[1] = TwoDigits(p + 5);
  pFields[2] = TwoDigits(p + 8);
  pFields[3] = TwoDigits(p + 11);
  pFields[4] = TwoDigits(p + 14);
  pFields[5] = TwoDigits(p + 17);
  return true;
}

// The usual shape "hh:mm:ss"; the widths of 2 end each number, so whatever
// follows does not matter.
bool ScanPlainTime(const char* p, int* pFields) noexcept {
  if (!(IsDigit(p[0]) && IsDigit(p[1]) && p[2] == ':' && IsDigit(p[3]) && IsDigit(p[4]) &&
        p[5] == ':' && IsDigit(p[6]) && IsDigit(p[7]))) {
    return false;
  }
  pFields[0] = TwoDigits(p);
  pFields[1] = TwoDigits(p + 3);
  pFields[2] = TwoDigits(p + 6);
  return true;
}

constexpr std::int64_t kDay = 86400;

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar
// (iMonth 1..12). The year is counted from March so that a leap day ends it.
constexpr std::int64_t DaysFromCivil(std::int64_t iYear, int iMonth, int iDay) noexcept {
  const std::int64_t iMarchYear = iMonth <= 2 ? iYear - 1 : iYear;
  const std::int64_t iEra = (iMarchYear >= 0 ? iMarchYear : iMarchYear - 399) / 400;
  const std::int64_t iYearOfEra = iMarchYear - iEra * 400;
  const int iMonthFromMarch = iMonth > 2 ? iMonth - 3 : iMonth + 9;
  const std::int64_t iDayOfYear = (153 * iMonthFromMarch + 2) / 5 + iDay - 1;
  const std::int64_t iDayOfEra = iYearOfEra * 365 + iYearOfEra / 4 - iYearOfEra / 100 + iDayOfYear;
  return iEra * 146097 + iDayOfEra - 719468;
}

static_assert(DaysFromCivil(1970, 1, 1) == 0, "epoch");
static_assert(DaysFromCivil(2000, 3, 1) == 11017, "leap year");
static_assert(DaysFromCivil(3001, 1, 1) * kDay == kMaxTime + 1, "end of range");

inline bool IsLeapYear(int iYear) noexcept {
  return iYear % 4 == 0 && (iYear % 100 != 0 || iYear % 400 == 0);
}

// True for the fields of an ordinary local time of the years the cache
// covers (tm_year 0..1200: 1900 to 3100); mktime converts everything else.
inline bool IsPlain(int iTmYear, int iTmMon, int iTmMday, int iTmHour, int iTmMin,
                    int iTmSec) noexcept {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (iTmYear < 0 || iTmYear > 1200 || iTmMon < 0 || iTmMon > 11 || iTmMday < 1 || iTmHour < 0 ||
      iTmHour > 23 || iTmMin < 0 || iTmMin > 59 || iTmSec < 0 || iTmSec > 59) {
    return false;
  }
  const int iMonthDays = kMonthDays[iTmMon] + (iTmMon == 1 && IsLeapYear(iTmYear + 1900) ? 1 : 0);
  return iTmMday <= iMonthDays;
}

inline std::int64_t InRange(std::int64_t iTime) noexcept {
  return iTime >= kMinTime && iTime <= kMaxTime ? iTime : -1;
}

std::int64_t CallMktime(int iTmYear, int iTmMon, int iTmMday, int iTmHour, int iTmMin,
                        int iTmSec) noexcept {
  std::tm tmLocal;
  std::memset(&tmLocal, 0, sizeof tmLocal);
  tmLocal.tm_year = iTmYear;
  tmLocal.tm_mon = iTmMon;
  tmLocal.tm_mday = iTmMday;
  tmLocal.tm_hour = iTmHour;
  tmLocal.tm_min = iTmMin;
  tmLocal.tm_sec = iTmSec;
  tmLocal.tm_isdst = -1;
  return InRange(NIMB::platform::MakeLocalTime(tmLocal));
}

// ---- The cache of days --------------------------------------------------

constexpr int kDays = 16384;                   // a power of two: 44 years of consecutive days
constexpr std::int64_t kMaxOffset = 2 * kDay;  // larger offsets are not kept
constexpr std::int64_t kProbeStep = std::int64_t{6} * 3600;  // the assumption of the header
// The conversion of a day that probes it. With TZ set, mktime costs about
// two localtime calls and the five probes more than two mktime calls, so a
// day is probed at its 8th conversion: one converted a few times costs no
// more than mktime alone. With TZ unset, mktime looks at the zone file on
// every call (localtime_r does not), which costs more than the probes: a day
// is probed at its first conversion.
constexpr int kProbeAtTzSet = 8;

// An entry's key: the local date's days from 1900-01-01, plus 1, so that the
// zero-initialized cache holds no day.
constexpr std::int64_t kFirstDay = DaysFromCivil(1900, 1, 1);
inline std::int32_t Key(std::int64_t iDay) noexcept {
  return static_cast<std::int32_t>(iDay - kFirstDay + 1);
}

// What an entry holds besides an offset: the day goes to mktime, or mktime
// has converted it so many times (0 .. kProbeAtTzSet - 1).
constexpr std::int32_t kToMktime = INT32_MIN;
constexpr std::int32_t Seen(int iTimes) noexcept { return INT32_MIN + 1 + iTimes; }

struct SDay {
  std::int32_t iKey;     // Key() of the local date, or 0
  std::int32_t iOffset;  // the day's offset in seconds, kToMktime or Seen(n)
};

enum class EZone : std::uint8_t { kUnchecked, kKnown, kUnknown };

// TZ's text as it was at the last check: 1 byte for set or unset, then the
// text; with TZ unset the system zone file's identity; and after it the
// zone's own description.
constexpr std::size_t kZoneText = 320;

struct SDayCache {
  EZone eZone;   // zero-initialized: kUnchecked
  int iProbeAt;  // the conversion of a day that probes it
  std::size_t nTzLen;
  std::size_t nKeyLen;  // TZ's text and the file's identity: 0 with TZ set
  std::size_t nZoneLen;
  bool bTzsetDue;  // tzset() before the next probe (see CheckZone)
  char szZone[kZoneText];
  std::int32_t iLastOffset;  // the offset of the last day kept: the next guess
  SDay aDays[kDays];
};

// The thread's cache: allocated at the thread's first conversion (calloc: the
// zero state is an empty, unchecked cache) and freed when the thread ends, so
// that threads that never convert a date carry only this pointer. Null until
// then, and for good when the allocation failed: mktime then converts
// everything on the thread.
thread_local SDayCache* t_pCache = nullptr;

SDayCache* NewCache() noexcept {
  struct SFreeAtThreadExit {
    ~SFreeAtThreadExit() {
      std::free(t_pCache);
      t_pCache = nullptr;
    }
  };
  if (t_pCache != nullptr) return t_pCache;
  auto* pCache = static_cast<SDayCache*>(std::calloc(1, sizeof(SDayCache)));
  if (pCache == nullptr) return nullptr;
  thread_local SFreeAtThreadExit freeAtThreadExit;
  static_cast<void>(freeAtThreadExit);
  t_pCache = pCache;
  return pCache;
}

// Writes TZ's text to `pszOut`, 1 byte for set or unset first, and returns
// its length (it is compared by length, not NUL-terminated); 0 when it does
// not fit.
std::size_t TzText(char* pszOut, std::size_t nOut) noexcept {
  const char* pszTz = std::getenv("TZ");
  if (pszTz == nullptr) {
    pszOut[0] = '0';
    return 1;
  }
  const std::size_t nLen = std::strlen(pszTz);
  if (nLen + 2 > nOut) return 0;
  pszOut[0] = '1';
  std::memcpy(pszOut + 1, pszTz, nLen + 1);  // NUL included, though not counted
  return nLen + 1;
}

// True when `tmLocal` shows the local date given at `iSecond` seconds after
// its midnight.
bool Shows(const std::tm& tmLocal, int iTmYear, int iTmMon, int iTmMday,
           std::int64_t iSecond) noexcept {
  return tmLocal.tm_year == iTmYear && tmLocal.tm_mon == iTmMon && tmLocal.tm_mday == iTmMday &&
         tmLocal.tm_hour == iSecond / 3600 && tmLocal.tm_min == iSecond / 60 % 60 &&
         tmLocal.tm_sec == iSecond % 60;
}

bool ShowsAt(std::int64_t iTime, int iTmYear, int iTmMon, int iTmMday,
             std::int64_t iSecond) noexcept {
  std::tm tmLocal;
  return NIMB::platform::LocalTime(iTime, tmLocal) &&
         Shows(tmLocal, iTmYear, iTmMon, iTmMday, iSecond);
}

// The offset the local date keeps from its first second to its last, probed
// as the header says, or kToMktime. `iGuess` is the offset tried first.
std::int32_t ProbeDay(std::int64_t iDay, int iTmYear, int iTmMon, int iTmMday,
                      std::int64_t iGuess) noexcept {
  const std::int64_t iMidnight = iDay * kDay;
  std::int64_t iOffset = iGuess;
  std::tm tmLocal;
  // A leap second (second 60) counts as a change of offset.
  if (!NIMB::platform::LocalTime(iMidnight - iOffset, tmLocal) || tmLocal.tm_sec > 59) {
    return kToMktime;
  }
  if (!Shows(tmLocal, iTmYear, iTmMon, iTmMday, 0)) {
    // The offset at the instant probed, from the fields localtime gave.
    const std::int64_t iShown =
        DaysFromCivil(std::int64_t{tmLocal.tm_year} + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday) *
            kDay +
        std::int64_t{tmLocal.tm_hour} * 3600 + std::int64_t{tmLocal.tm_min} * 60 + tmLocal.tm_sec;
    iOffset = iShown - (iMidnight - iOffset);
    if (!ShowsAt(iMidnight - iOffset, iTmYear, iTmMon, iTmMday, 0)) return kToMktime;
  }
  if (iOffset <= -kMaxOffset || iOffset >= kMaxOffset) return kToMktime;
  for (std::int64_t iSecond = kProbeStep; iSecond < kDay; iSecond += kProbeStep) {
    if (!ShowsAt(iMidnight + iSecond - iOffset, iTmYear, iTmMon, iTmMday, iSecond))
      return kToMktime;
  }
  if (!ShowsAt(iMidnight + kDay - 1 - iOffset, iTmYear, iTmMon, iTmMday, kDay - 1))
    return kToMktime;
  return static_cast<std::int32_t>(iOffset);
}

// The rest of DayOffset(): counts the day's conversions, and probes it at
// the kProbeAt-th, so that a day converted only a few times costs no more
// than mktime.
std::int32_t CountOrProbe(std::int64_t iDay, int iTmYear, int iTmMon, int iTmMday) noexcept {
  SDayCache* pCache = NewCache();
  if (pCache == nullptr) return kToMktime;
  SDayCache& cache = *pCache;
  SDay& day = cache.aDays[iDay & (kDays - 1)];
  if (cache.eZone == EZone::kUnchecked) CheckZone();
  if (cache.eZone != EZone::kKnown) return kToMktime;
  if (day.iKey != Key(iDay)) {
    day.iKey = Key(iDay);
    day.iOffset = Seen(0);
  }
  if (day.iOffset == kToMktime) return kToMktime;
  if (day.iOffset < Seen(cache.iProbeAt - 1)) {
    ++day.iOffset;
    return kToMktime;
  }
  // Only while TZ's text is the one checked do the probes see the zone the
  // cache was filled in.
  char szTz[kZoneText];
  const std::size_t nTzLen = TzText(szTz, sizeof szTz);
  if (nTzLen != cache.nTzLen || std::memcmp(szTz, cache.szZone, nTzLen) != 0) return kToMktime;
  if (cache.bTzsetDue) {
    NIMB::platform::TzSet();
    cache.bTzsetDue = false;
  }
  // A neighbour's offset is the likeliest.
  std::int64_t iGuess = cache.iLastOffset;
  for (std::int64_t iNeighbour = iDay - 1; iNeighbour <= iDay + 1; iNeighbour += 2) {
    const SDay& near = cache.aDays[iNeighbour & (kDays - 1)];
    if (near.iKey == Key(iNeighbour) && near.iOffset > Seen(kProbeAtTzSet)) {
      iGuess = near.iOffset;
    }
  }
  day.iOffset = ProbeDay(iDay, iTmYear, iTmMon, iTmMday, iGuess);
  if (day.iOffset != kToMktime) cache.iLastOffset = day.iOffset;
  return day.iOffset;
}

// The offset that the local date `iDay` (its tm fields given) keeps all day,
// or kToMktime.
inline std::int32_t DayOffset(std::int64_t iDay, int iTmYear, int iTmMon, int iTmMday) noexcept {
  if (const SDayCache* pCache = t_pCache) {
    const SDay& day = pCache->aDays[iDay & (kDays - 1)];
    if (day.iKey == Key(iDay) && day.iOffset > Seen(kProbeAtTzSet)) return day.iOffset;
  }
  return CountOrProbe(iDay, iTmYear, iTmMon, iTmMday);
}

}  // namespace

void CheckZone() noexcept {
  // A thread that has converted nothing has nothing to check; its first
  // conversion checks.
  if (t_pCache == nullptr) return;
  SDayCache& cache = *t_pCache;
  char szZone[kZoneText];
  const std::size_t nTzLen = TzText(szZone, sizeof szZone);
  // With TZ unset tzset() costs a look at the zone file (a stat) and more;
  // the file's identity tells alone whether the zone is still the one the
  // cache was filled in, and tzset() is then left to the next probe, which
  // needs the C library's zone current.
  std::size_t nKeyLen = 0;
  if (nTzLen == 1 && szZone[0] == '0') {
    szZone[1] = '\n';
    const std::size_t nStamp =
        NIMB::platform::SystemZoneFileStamp(szZone + 2, sizeof szZone - 2 - 1);
    if (nStamp > 0) nKeyLen = 2 + nStamp;
    if (nKeyLen > 0 && cache.eZone == EZone::kKnown && cache.nKeyLen == nKeyLen &&
        std::memcmp(szZone, cache.szZone, nKeyLen) == 0) {
      cache.bTzsetDue = true;
      return;
    }
  }
  const std::size_t nDescribeAt = nKeyLen > 0 ? nKeyLen : nTzLen;
  std::size_t nZoneLen = 0;
  if (nTzLen > 0) {
    szZone[nDescribeAt] = '\n';
    const std::size_t nDescribed =
        NIMB::platform::TzSetAndDescribe(szZone + nDescribeAt + 1, sizeof szZone - nDescribeAt - 1);
    if (nDescribed > 0) nZoneLen = nDescribeAt + 1 + nDescribed;
  } else {
    NIMB::platform::TzSet();
  }
  cache.bTzsetDue = false;
  if (nZoneLen == 0) {
    if (cache.eZone != EZone::kUnknown) std::memset(cache.aDays, 0, sizeof cache.aDays);
    cache.eZone = EZone::kUnknown;
    return;
  }
  if (cache.eZone == EZone::kKnown && nZoneLen == cache.nZoneLen &&
      std::memcmp(szZone, cache.szZone, nZoneLen) == 0) {
    return;
  }
  std::memset(cache.aDays, 0, sizeof cache.aDays);
  std::memcpy(cache.szZone, szZone, nZoneLen);
  cache.nTzLen = nTzLen;
  cache.nKeyLen = nKeyLen;
  cache.nZoneLen = nZoneLen;
  cache.iLastOffset = 0;
  cache.iProbeAt = szZone[0] == '0' ? 1 : kProbeAtTzSet;
  cache.eZone = EZone::kKnown;
}

std::int64_t FromLocal(int iTmYear, int iTmMon, int iTmMday, int iTmHour, int iTmMin,
                       int iTmSec) noexcept {
  if (IsPlain(iTmYear, iTmMon, iTmMday, iTmHour, iTmMin, iTmSec)) {
    const std::int64_t iDay = DaysFromCivil(std::int64_t{iTmYear} + 1900, iTmMon + 1, iTmMday);
    const std::int32_t iOffset = DayOffset(iDay, iTmYear, iTmMon, iTmMday);
    if (iOffset != kToMktime) {
      return InRange(iDay * kDay + std::int64_t{iTmHour} * 3600 + std::int64_t{iTmMin} * 60 +
                     iTmSec - iOffset);
    }
  }
  return CallMktime(iTmYear, iTmMon, iTmMday, iTmHour, iTmMin, iTmSec);
}

std::int64_t ConvertDateTimeText(const char* psz) noexcept {
  int aFields[6] = {0, 0, 0, 0, 0, 0};
  if (!ScanPlainDateTime(psz, aFields)) {
    const int iCount = ScanFields(psz, "%d-%d-%d %d:%d:%d", aFields);
    if (iCount <= 0) return -1;
    // Years and months that cannot be adjusted within an int lie far outside
    // the range anyway.
    if (aFields[0] < INT_MIN + 1900 || aFields[1] == INT_MIN) return -1;
  }
  return FromLocal(aFields[0] - 1900, aFields[1] - 1, aFields[2], aFields[3], aFields[4],
                   aFields[5]);
}

std::int64_t ConvertTimeText(const char* psz) noexcept {
  int aFields[3] = {0, 0, 0};
  if (!ScanPlainTime(psz, aFields)) {
    const int iCount = ScanFields(psz, "%02d:%02d:%02d", aFields);
    if (iCount <= 0) return -1;
  }
  return FromLocal(70, 0, 4, aFields[0], aFields[1], aFields[2]);
}

}  // namespace detail
}  // namespace Ombrel
