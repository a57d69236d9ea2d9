#include "LocalTime.h"

#include <climits>
#include <cstring>
#include <ctime>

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

}  // namespace

void CLocalTimeConverter::Reset() noexcept {}

std::int64_t CLocalTimeConverter::FromLocal(int iTmYear, int iTmMon, int iTmMday, int iTmHour,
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
  const std::int64_t iResult = static_cast<std::int64_t>(std::mktime(&tmLocal));
  if (iResult < kMinTime || iResult > kMaxTime) return -1;
  return iResult;
}

std::int64_t ConvertDateTimeText(const char* psz, CLocalTimeConverter& converter) noexcept {
  int aFields[6] = {0, 0, 0, 0, 0, 0};
  const int iCount = ScanFields(psz, "%d-%d-%d %d:%d:%d", aFields);
  if (iCount <= 0) return -1;
  // Years and months that cannot be adjusted within an int lie far outside
  // the range anyway.
  if (aFields[0] < INT_MIN + 1900 || aFields[1] == INT_MIN) return -1;
  return converter.FromLocal(aFields[0] - 1900, aFields[1] - 1, aFields[2], aFields[3], aFields[4],
                             aFields[5]);
}

std::int64_t ConvertTimeText(const char* psz, CLocalTimeConverter& converter) noexcept {
  int aFields[3] = {0, 0, 0};
  const int iCount = ScanFields(psz, "%02d:%02d:%02d", aFields);
  if (iCount <= 0) return -1;
  return converter.FromLocal(70, 0, 4, aFields[0], aFields[1], aFields[2]);
}

}  // namespace detail
}  // namespace Ombrel
