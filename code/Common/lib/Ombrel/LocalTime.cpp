#include "LocalTime.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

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

// Within this distance of an end of a span whose neighbour is not known to
// hold still, no local time is answered without mktime. It exceeds both the
// greatest difference between two offsets (kMaxOffset apart from UTC each)
// and the distance of mktime's first guess (the offset it found last time,
// perhaps in another zone) from the answer.
constexpr std::int64_t kWindow = 3 * kDay;
constexpr std::int64_t kMaxOffset = std::int64_t{36} * 3600;

// Days sampled in one direction each time a span is learned or extended.
constexpr int kScanDays = 400;
// Spans are not followed this far beyond the covered range.
constexpr std::int64_t kScanFloor = kMinTime - 8 * kDay;
constexpr std::int64_t kScanCeil = kMaxTime + 8 * kDay;

// Learning is paid for out of what the learned spans save: the time spent
// learning may not exceed what mktime would have cost for the conversions
// answered from regions plus what it did cost for those that fell outside
// every span learned (near a change of offset there is nothing to learn),
// counted over the converter's life. The cost of mktime (a few hundred
// nanoseconds with TZ set, microseconds when it stats the zone file) is
// measured on the first kTimedMisses calls and on every kTimedMisses-th one
// after them.
constexpr std::uint64_t kTimedMisses = 16;
constexpr std::uint64_t kMissesBeforeLearning = 2;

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

// The fields of a struct tm as seconds of a clock that counts every minute as
// 60 seconds, from 1970-01-01 00:00:00 of that clock; out-of-range fields
// carry over as mktime carries them. Exact in 64 bits for any int fields.
inline std::int64_t CivilSeconds(int iTmYear, int iTmMon, int iTmMday, int iTmHour, int iTmMin,
                                 int iTmSec) noexcept {
  std::int64_t iYear = std::int64_t{iTmYear} + 1900;
  std::int64_t iMonth = iTmMon;
  if (iMonth < 0 || iMonth > 11) {
    std::int64_t iYears = iMonth / 12;
    iMonth %= 12;
    if (iMonth < 0) {
      iMonth += 12;
      --iYears;
    }
    iYear += iYears;
  }
  const std::int64_t iDays = DaysFromCivil(iYear, static_cast<int>(iMonth) + 1, 1) + iTmMday - 1;
  return iDays * kDay + std::int64_t{iTmHour} * 3600 + std::int64_t{iTmMin} * 60 + iTmSec;
}

std::int64_t NowNanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t InRange(std::int64_t iTime) noexcept {
  return iTime >= kMinTime && iTime <= kMaxTime ? iTime : -1;
}

inline bool IsPlausibleOffset(std::int64_t iOffset) noexcept {
  return iOffset >= -kMaxOffset && iOffset <= kMaxOffset;
}

}  // namespace

// Why an answer from a region is mktime's answer. mktime (tm_isdst -1)
// guesses an instant, asks localtime for it, moves the guess by the civil
// difference between what it asked for and what it got, and stops when that
// difference is 0; it gives up after six guesses or when it swings between
// two guesses. Let the local time L lie in the region of a span S (offset o)
// so that t = L - o lies in S. Every instant within kWindow of t lies in S or
// in a neighbour that holds its offset for kWindow (a kFirm edge), so the
// offsets there are o, the offset b before S and the offset a after it.
// Whatever mktime's first guess, its offset o' lies within kWindow of o, so
// the next guess L - o' lies within kWindow of t; the margins keep L - b and
// L - a inside S; so at the latest the third guess is t, with difference 0,
// and no guess repeated before. No other instant has the local time L: it
// would lie within kWindow of t, with offset b or a, which the margins
// exclude. The same margins keep the regions of different spans apart.

void CLocalTimeConverter::Reset() noexcept {
  m_iPassMisses = 0;
  m_bPassLearns = true;
  m_bZoneChecked = false;
  if (m_iSpanCount > 0 && m_zone.bUsable) {
    SZone zone;
    IdentifyZone(zone);
    m_bZoneChecked = SameZone(zone, m_zone);
    if (m_bZoneChecked) return;
  }
  m_iSpanCount = 0;
  m_bPrimePending = false;
  Rebuild();
}

// localtime_r and mktime read the zone afresh only when TZ changes, or, with
// TZ unset, when the file /etc/localtime changes; a zone named in TZ is the
// file of that name under /usr/share/zoneinfo (the C library's usual
// defaults), or, when there is none, TZ read as rules, with the missing
// parts from the file posixrules there. So the same TZ and the same state of
// those files mean the same zone. Anything less plain (TZDIR set, a TZ with a
// colon or "..", a TZ that is too long) is never taken for the same zone.
void CLocalTimeConverter::IdentifyZone(SZone& zone) noexcept {
  std::memset(&zone, 0, sizeof zone);
  if (std::getenv("TZDIR") != nullptr) return;
  static const char kZoneDir[] = "/usr/share/zoneinfo/";
  char szPath[sizeof kZoneDir + sizeof zone.szTz];
  const char* pszTz = std::getenv("TZ");
  if (pszTz == nullptr) {
    std::strcpy(szPath, "/etc/localtime");
  } else {
    const std::size_t nLength = std::strlen(pszTz);
    if (nLength == 0 || nLength >= sizeof zone.szTz || pszTz[0] == ':' ||
        std::strstr(pszTz, "..") != nullptr) {
      return;
    }
    zone.bTzSet = true;
    std::memcpy(zone.szTz, pszTz, nLength + 1);
    if (pszTz[0] == '/') {
      std::memcpy(szPath, pszTz, nLength + 1);
    } else {
      std::memcpy(szPath, kZoneDir, sizeof kZoneDir - 1);
      std::memcpy(szPath + sizeof kZoneDir - 1, pszTz, nLength + 1);
    }
  }
  StatZoneFile(szPath, zone.aFiles[0]);
  if (!zone.bTzSet && !zone.aFiles[0].bExists) return;
  StatZoneFile("/usr/share/zoneinfo/posixrules", zone.aFiles[1]);
  zone.bUsable = true;
}

bool CLocalTimeConverter::SameZone(const SZone& zoneA, const SZone& zoneB) noexcept {
  if (!zoneA.bUsable || !zoneB.bUsable || zoneA.bTzSet != zoneB.bTzSet ||
      std::strcmp(zoneA.szTz, zoneB.szTz) != 0) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    const SZoneFile& a = zoneA.aFiles[i];
    const SZoneFile& b = zoneB.aFiles[i];
    if (a.bExists != b.bExists || a.iDevice != b.iDevice || a.iInode != b.iInode ||
        a.iSize != b.iSize || a.iModified != b.iModified || a.iChanged != b.iChanged) {
      return false;
    }
  }
  return true;
}

void CLocalTimeConverter::StatZoneFile(const char* pszPath, SZoneFile& file) noexcept {
  struct stat st;
  if (::stat(pszPath, &st) != 0) return;
  file.bExists = true;
  file.iDevice = static_cast<std::uint64_t>(st.st_dev);
  file.iInode = static_cast<std::uint64_t>(st.st_ino);
  file.iSize = static_cast<std::int64_t>(st.st_size);
  file.iModified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  file.iChanged = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

inline int CLocalTimeConverter::FindRegion(std::int64_t iLocal) noexcept {
  // Wraps around below m_iIndexBase, and then lies beyond the index too.
  const std::uint64_t iStep =
      (static_cast<std::uint64_t>(iLocal) - static_cast<std::uint64_t>(m_iIndexBase)) >>
      m_iIndexShift;
  if (iStep >= static_cast<std::uint64_t>(kIndexSize)) return -1;
  int iRegion = m_aIndex[iStep];
  // The empty region after the last one ends the walk.
  while (m_aLocalHi[iRegion] < iLocal) ++iRegion;
  return iLocal >= m_aLocalLo[iRegion] ? iRegion : -1;
}

std::int64_t CLocalTimeConverter::FromLocal(int iTmYear, int iTmMon, int iTmMday, int iTmHour,
                                            int iTmMin, int iTmSec) noexcept {
  const std::int64_t iLocal = CivilSeconds(iTmYear, iTmMon, iTmMday, iTmHour, iTmMin, iTmSec);
  // mktime treats seconds outside 0..59 apart (it converts with them clamped
  // and adds the rest afterwards), so those always go to it.
  if (iTmSec >= 0 && iTmSec <= 59) {
    const int iRegion = FindRegion(iLocal);
    if (iRegion >= 0) {
      ++m_iHits;
      m_iPrimeLocal = m_aLocalLo[iRegion];
      m_bPrimePending = true;
      return InRange(iLocal - m_aRegionOffset[iRegion]);
    }
  }
  return Miss(iLocal, iTmYear, iTmMon, iTmMday, iTmHour, iTmMin, iTmSec);
}

std::int64_t CLocalTimeConverter::Miss(std::int64_t iLocal, int iTmYear, int iTmMon, int iTmMday,
                                       int iTmHour, int iTmMin, int iTmSec) noexcept {
  ++m_iMisses;
  ++m_iPassMisses;
  // mktime starts from the offset it found last time, and where a local time
  // has two instants or none, its answer depends on that. Had mktime itself
  // converted the values answered from regions, it would start from the
  // offset of the last of them; a local time of that region puts it there,
  // as the region's answers do not depend on where mktime starts. When the
  // span of this local time is about to be learned, mktime goes first, and
  // only if the local time then lies outside every region is it converted
  // again from that offset.
  const bool bPlainSeconds = iTmSec >= 0 && iTmSec <= 59;
  const bool bMayLearn =
      bPlainSeconds && m_bPassLearns && m_iPassMisses > kMissesBeforeLearning && MayLearn();
  if (m_bPrimePending && !bMayLearn) Prime();
  std::int64_t iTime;
  if (m_iMisses <= kTimedMisses || m_iMisses % kTimedMisses == 0) {
    const std::int64_t iStart = NowNanos();
    iTime = CallMktime(iTmYear, iTmMon, iTmMday, iTmHour, iTmMin, iTmSec);
    m_iMktimeNanos += NowNanos() - iStart;
    ++m_iMktimeSamples;
  } else {
    iTime = CallMktime(iTmYear, iTmMon, iTmMday, iTmHour, iTmMin, iTmSec);
  }
  if (bPlainSeconds && iTime >= kMinTime && iTime <= kMaxTime &&
      m_iPassMisses > kMissesBeforeLearning) {
    Learn(iTime);
  }
  if (m_bPrimePending && !(bPlainSeconds && FindRegion(iLocal) >= 0)) {
    Prime();
    iTime = CallMktime(iTmYear, iTmMon, iTmMday, iTmHour, iTmMin, iTmSec);
  }
  m_bPrimePending = false;
  return InRange(iTime);
}

// Sets mktime's remembered offset to that of the region of m_iPrimeLocal.
void CLocalTimeConverter::Prime() noexcept {
  m_bPrimePending = false;
  const std::time_t tPrime = static_cast<std::time_t>(m_iPrimeLocal);
  std::tm tmPrime;
  if (gmtime_r(&tPrime, &tmPrime) != nullptr) {
    CallMktime(tmPrime.tm_year, tmPrime.tm_mon, tmPrime.tm_mday, tmPrime.tm_hour, tmPrime.tm_min,
               tmPrime.tm_sec);
  }
}

std::int64_t CLocalTimeConverter::CallMktime(int iTmYear, int iTmMon, int iTmMday, int iTmHour,
                                             int iTmMin, int iTmSec) noexcept {
  std::tm tmLocal;
  std::memset(&tmLocal, 0, sizeof tmLocal);
  tmLocal.tm_year = iTmYear;
  tmLocal.tm_mon = iTmMon;
  tmLocal.tm_mday = iTmMday;
  tmLocal.tm_hour = iTmHour;
  tmLocal.tm_min = iTmMin;
  tmLocal.tm_sec = iTmSec;
  tmLocal.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tmLocal));
}

bool CLocalTimeConverter::MayLearn() const noexcept {
  if (m_iMktimeSamples == 0) return false;
  const double dMktimeNanos =
      static_cast<double>(m_iMktimeNanos) / static_cast<double>(m_iMktimeSamples);
  const double dEarned = dMktimeNanos * static_cast<double>(m_iHits + m_iUnknownMisses);
  return static_cast<double>(m_iLearnNanos) <= dEarned;
}

std::int64_t CLocalTimeConverter::Offset(std::int64_t iTime) noexcept {
  const std::time_t tTime = static_cast<std::time_t>(iTime);
  std::tm tmLocal;
  if (localtime_r(&tTime, &tmLocal) == nullptr) return INT64_MIN;
  return CivilSeconds(tmLocal.tm_year, tmLocal.tm_mon, tmLocal.tm_mday, tmLocal.tm_hour,
                      tmLocal.tm_min, tmLocal.tm_sec) -
         iTime;
}

// Learns the span that holds iTime, or extends the one that does when iTime
// lies near an end where the scan stopped.
void CLocalTimeConverter::Learn(std::int64_t iTime) noexcept {
  if (!m_bPassLearns) return;
  int iSpan = FindSpan(iTime);
  bool bDown = true;
  bool bUp = true;
  if (iSpan >= 0) {
    // Near a change of offset there is nothing more to learn.
    const SSpan& span = m_aSpans[iSpan];
    bDown = span.eLo == EEdge::kOpen && iTime - span.iLo <= kWindow;
    bUp = span.eHi == EEdge::kOpen && span.iHi - iTime <= kWindow;
    if (!bDown && !bUp) return;
  }
  ++m_iUnknownMisses;
  if (!MayLearn()) return;
  const std::int64_t iStart = NowNanos();
  LearnAround(iTime, iSpan, bDown, bUp);
  m_iLearnNanos += NowNanos() - iStart;
}

void CLocalTimeConverter::LearnAround(std::int64_t iTime, int iSpan, bool bDown,
                                      bool bUp) noexcept {
  // Nothing is learned in a zone that cannot be told apart, in one of rules
  // alone (TZ naming no file: its daylight-saving time may last less than a
  // day, and slip between the daily samples), or after TZ or the zone file
  // changed within the pass; mktime answers everything there.
  // The files are looked at once a pass (a change there shows at Reset());
  // TZ at every learning.
  if (m_iSpanCount == 0 || !m_bZoneChecked) {
    SZone zone;
    IdentifyZone(zone);
    const bool bRulesOnly = zone.bTzSet && !zone.aFiles[0].bExists;
    if (!zone.bUsable || bRulesOnly || (m_iSpanCount > 0 && !SameZone(zone, m_zone))) {
      m_bPassLearns = false;
      m_zone.bUsable = false;
      return;
    }
    if (m_iSpanCount == 0) m_zone = zone;
    m_bZoneChecked = true;
  } else {
    const char* pszTz = std::getenv("TZ");
    if (pszTz == nullptr ? m_zone.bTzSet : !m_zone.bTzSet || std::strcmp(pszTz, m_zone.szTz) != 0) {
      m_bPassLearns = false;
      m_zone.bUsable = false;
      return;
    }
  }
  if (iSpan >= 0) {
    if (bDown) ExtendDown(iSpan);
    if (bUp) ExtendUp(FindSpan(iTime));
  } else {
    const std::int64_t iOffset = Offset(iTime);
    if (iOffset == INT64_MIN) return;
    iSpan = InsertSpan(iTime);
    SSpan& span = m_aSpans[iSpan];
    span.iLo = iTime;
    span.iHi = iTime;
    span.iOffset = iOffset;
    span.iBefore = 0;
    span.iAfter = 0;
    span.eLo = EEdge::kOpen;
    span.eHi = EEdge::kOpen;
    ExtendDown(iSpan);
    ExtendUp(FindSpan(iTime));
  }
  Rebuild();
}

int CLocalTimeConverter::FindSpan(std::int64_t iTime) const noexcept {
  int iBegin = 0;
  int iEnd = m_iSpanCount;
  while (iBegin < iEnd) {
    const int iMid = iBegin + (iEnd - iBegin) / 2;
    if (m_aSpans[iMid].iLo <= iTime) {
      iBegin = iMid + 1;
    } else {
      iEnd = iMid;
    }
  }
  if (iBegin == 0 || iTime > m_aSpans[iBegin - 1].iHi) return -1;
  return iBegin - 1;
}

// Makes room for a span starting at iTime (which no span holds) and returns
// its index; when full, the span farthest from iTime goes.
int CLocalTimeConverter::InsertSpan(std::int64_t iTime) noexcept {
  if (m_iSpanCount == kCapacity) {
    int iFarthest = 0;
    std::int64_t iFarthestDistance = -1;
    for (int i = 0; i < m_iSpanCount; ++i) {
      const SSpan& span = m_aSpans[i];
      const std::int64_t iDistance = iTime < span.iLo ? span.iLo - iTime : iTime - span.iHi;
      if (iDistance > iFarthestDistance) {
        iFarthest = i;
        iFarthestDistance = iDistance;
      }
    }
    RemoveSpan(iFarthest);
  }
  int iSpan = 0;
  while (iSpan < m_iSpanCount && m_aSpans[iSpan].iLo < iTime) ++iSpan;
  for (int i = m_iSpanCount; i > iSpan; --i) m_aSpans[i] = m_aSpans[i - 1];
  ++m_iSpanCount;
  return iSpan;
}

void CLocalTimeConverter::RemoveSpan(int iSpan) noexcept {
  for (int i = iSpan + 1; i < m_iSpanCount; ++i) m_aSpans[i - 1] = m_aSpans[i];
  --m_iSpanCount;
}

// From iSame (offset iOffset) towards iOther (offset iOtherOffset, another
// one), the first instant with another offset, found by bisection; its
// offset is left in iOtherOffset. The offset changes at most once between
// the two, which lie at most a day apart.
std::int64_t CLocalTimeConverter::FindChange(std::int64_t iSame, std::int64_t iOther,
                                             std::int64_t iOffset,
                                             std::int64_t& iOtherOffset) noexcept {
  while (iOther - iSame > 1 || iSame - iOther > 1) {
    const std::int64_t iMid = iSame + (iOther - iSame) / 2;
    const std::int64_t iMidOffset = Offset(iMid);
    if (iMidOffset == iOffset) {
      iSame = iMid;
    } else {
      iOther = iMid;
      iOtherOffset = iMidOffset;
    }
  }
  return iOther;
}

// How well the neighbour beyond an edge is known, iOutside being its instant
// next to the edge (offset iOffset) and iStep a day away from the span: kFirm
// when its offset holds for kWindow, sampled daily.
CLocalTimeConverter::EEdge CLocalTimeConverter::Neighbour(std::int64_t iOutside, std::int64_t iStep,
                                                          std::int64_t iOffset) noexcept {
  for (std::int64_t i = 1; i * kDay <= kWindow; ++i) {
    if (Offset(iOutside + i * iStep) != iOffset) return EEdge::kExact;
  }
  return EEdge::kFirm;
}

// Follows the span's lower end down, a day at a time, for at most kScanDays
// days, to the exact instant where the offset changes or to the span below.
void CLocalTimeConverter::ExtendDown(int iSpan) noexcept {
  for (int iStep = 0; iStep < kScanDays; ++iStep) {
    SSpan& span = m_aSpans[iSpan];
    const std::int64_t iProbe = span.iLo - kDay;
    if (iProbe < kScanFloor) return;
    if (iSpan > 0 && iProbe <= m_aSpans[iSpan - 1].iHi) {
      SSpan& below = m_aSpans[iSpan - 1];
      if (below.iOffset == span.iOffset) {
        below.iHi = span.iHi;
        below.iAfter = span.iAfter;
        below.eHi = span.eHi;
        RemoveSpan(iSpan);
        return;
      }
      std::int64_t iOther = below.iOffset;
      const std::int64_t iEdge = below.eHi != EEdge::kOpen && below.iAfter == span.iOffset
                                     ? below.iHi
                                     : FindChange(span.iLo, below.iHi, span.iOffset, iOther);
      span.iLo = iEdge + 1;
      span.iBefore = iOther;
      if (iOther != below.iOffset) {
        span.eLo = Neighbour(iEdge, -kDay, iOther);
        return;
      }
      span.eLo = iEdge - below.iLo >= kWindow ? EEdge::kFirm : Neighbour(iEdge, -kDay, iOther);
      below.iHi = iEdge;
      below.iAfter = span.iOffset;
      below.eHi =
          span.iHi - span.iLo >= kWindow ? EEdge::kFirm : Neighbour(span.iLo, kDay, span.iOffset);
      return;
    }
    std::int64_t iOther = Offset(iProbe);
    if (iOther == span.iOffset) {
      span.iLo = iProbe;
      continue;
    }
    const std::int64_t iEdge = FindChange(span.iLo, iProbe, span.iOffset, iOther);
    span.iLo = iEdge + 1;
    span.iBefore = iOther;
    span.eLo = Neighbour(iEdge, -kDay, iOther);
    return;
  }
}

// The same upwards.
void CLocalTimeConverter::ExtendUp(int iSpan) noexcept {
  for (int iStep = 0; iStep < kScanDays; ++iStep) {
    SSpan& span = m_aSpans[iSpan];
    const std::int64_t iProbe = span.iHi + kDay;
    if (iProbe > kScanCeil) return;
    if (iSpan + 1 < m_iSpanCount && iProbe >= m_aSpans[iSpan + 1].iLo) {
      SSpan& above = m_aSpans[iSpan + 1];
      if (above.iOffset == span.iOffset) {
        span.iHi = above.iHi;
        span.iAfter = above.iAfter;
        span.eHi = above.eHi;
        RemoveSpan(iSpan + 1);
        return;
      }
      std::int64_t iOther = above.iOffset;
      const std::int64_t iEdge = above.eLo != EEdge::kOpen && above.iBefore == span.iOffset
                                     ? above.iLo
                                     : FindChange(span.iHi, above.iLo, span.iOffset, iOther);
      span.iHi = iEdge - 1;
      span.iAfter = iOther;
      if (iOther != above.iOffset) {
        span.eHi = Neighbour(iEdge, kDay, iOther);
        return;
      }
      span.eHi = above.iHi - iEdge >= kWindow ? EEdge::kFirm : Neighbour(iEdge, kDay, iOther);
      above.iLo = iEdge;
      above.iBefore = span.iOffset;
      above.eLo =
          span.iHi - span.iLo >= kWindow ? EEdge::kFirm : Neighbour(span.iHi, -kDay, span.iOffset);
      return;
    }
    std::int64_t iOther = Offset(iProbe);
    if (iOther == span.iOffset) {
      span.iHi = iProbe;
      continue;
    }
    const std::int64_t iEdge = FindChange(span.iHi, iProbe, span.iOffset, iOther);
    span.iHi = iEdge - 1;
    span.iAfter = iOther;
    span.eHi = Neighbour(iEdge, kDay, iOther);
    return;
  }
}

// Derives the regions from the spans. A span's region leaves out, at a kFirm
// end, the local times that are ambiguous or skipped there and those whose
// neighbour's offset would lead outside the span (the margins below), and at
// any other end kWindow.
void CLocalTimeConverter::Rebuild() noexcept {
  m_iRegionCount = 0;
  for (int i = 0; i < m_iSpanCount; ++i) {
    const SSpan& span = m_aSpans[i];
    const bool bFirmLo = span.eLo == EEdge::kFirm;
    const bool bFirmHi = span.eHi == EEdge::kFirm;
    if (!IsPlausibleOffset(span.iOffset) || (bFirmLo && !IsPlausibleOffset(span.iBefore)) ||
        (bFirmHi && !IsPlausibleOffset(span.iAfter))) {
      continue;
    }
    std::int64_t iMarginLo = kWindow;
    std::int64_t iMarginHi = kWindow;
    if (bFirmLo) {
      iMarginLo = std::max<std::int64_t>(0, span.iBefore - span.iOffset);
      if (bFirmHi) iMarginLo = std::max(iMarginLo, span.iAfter - span.iOffset);
    }
    if (bFirmHi) {
      iMarginHi = std::max<std::int64_t>(0, span.iOffset - span.iAfter);
      if (bFirmLo) iMarginHi = std::max(iMarginHi, span.iOffset - span.iBefore);
    }
    const std::int64_t iLocalLo = span.iLo + iMarginLo + span.iOffset;
    const std::int64_t iLocalHi = span.iHi - iMarginHi + span.iOffset;
    if (iLocalLo > iLocalHi) continue;
    if (m_iRegionCount > 0 && iLocalLo <= m_aLocalHi[m_iRegionCount - 1]) continue;
    m_aLocalLo[m_iRegionCount] = iLocalLo;
    m_aLocalHi[m_iRegionCount] = iLocalHi;
    m_aRegionOffset[m_iRegionCount] = span.iOffset;
    ++m_iRegionCount;
  }
  m_aLocalLo[m_iRegionCount] = INT64_MAX;
  m_aLocalHi[m_iRegionCount] = INT64_MAX;
  m_aRegionOffset[m_iRegionCount] = 0;
  if (m_iRegionCount == 0) {
    // Every step leads to the empty region.
    m_iIndexBase = 0;
    m_iIndexShift = 0;
    std::memset(m_aIndex, 0, sizeof m_aIndex);
    return;
  }
  m_iIndexBase = m_aLocalLo[0];
  const std::int64_t iExtent = m_aLocalHi[m_iRegionCount - 1] - m_iIndexBase;
  m_iIndexShift = 0;
  while ((iExtent >> m_iIndexShift) >= kIndexSize) ++m_iIndexShift;
  int iRegion = 0;
  for (int iStep = 0; iStep < kIndexSize; ++iStep) {
    const std::int64_t iStart = m_iIndexBase + (std::int64_t{iStep} << m_iIndexShift);
    while (iRegion < m_iRegionCount && m_aLocalHi[iRegion] < iStart) ++iRegion;
    m_aIndex[iStep] = static_cast<std::uint8_t>(iRegion);
  }
}

std::int64_t ConvertDateTimeText(const char* psz, CLocalTimeConverter& converter) noexcept {
  int aFields[6] = {0, 0, 0, 0, 0, 0};
  if (!ScanPlainDateTime(psz, aFields)) {
    const int iCount = ScanFields(psz, "%d-%d-%d %d:%d:%d", aFields);
    if (iCount <= 0) return -1;
    // Years and months that cannot be adjusted within an int lie far outside
    // the range anyway.
    if (aFields[0] < INT_MIN + 1900 || aFields[1] == INT_MIN) return -1;
  }
  return converter.FromLocal(aFields[0] - 1900, aFields[1] - 1, aFields[2], aFields[3], aFields[4],
                             aFields[5]);
}

std::int64_t ConvertTimeText(const char* psz, CLocalTimeConverter& converter) noexcept {
  int aFields[3] = {0, 0, 0};
  if (!ScanPlainTime(psz, aFields)) {
    const int iCount = ScanFields(psz, "%02d:%02d:%02d", aFields);
    if (iCount <= 0) return -1;
  }
  return converter.FromLocal(70, 0, 4, aFields[0], aFields[1], aFields[2]);
}

}  // namespace detail
}  // namespace Ombrel
