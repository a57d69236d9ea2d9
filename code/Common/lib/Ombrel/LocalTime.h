// Conversion of stored local date and time texts to seconds since the epoch.
// Internal to the library: not installed, not exported.
#ifndef OMBREL_LOCALTIME_H
#define OMBREL_LOCALTIME_H

#include <cstddef>
#include <cstdint>

namespace Ombrel {
namespace detail {

// The instants the conversion covers: 1970-01-01 00:00:00 UTC through
// 3000-12-31 23:59:59 UTC. Anything outside converts to -1.
constexpr std::int64_t kMinTime = 0;
constexpr std::int64_t kMaxTime = 32535215999;

// Converts broken-down local times the way mktime does with tm_isdst -1,
// followed by the range check. One converter belongs to one recordset and is
// used by one thread at a time.
class CLocalTimeConverter {
 public:
  // Forgets whatever was learned about the local zone, so that a change of TZ
  // or of the zone file takes effect from the next conversion on.
  void Reset() noexcept;

  // Takes the fields of a struct tm: years since 1900, months from 0, and so
  // on. Fields out of their usual ranges are normalized as mktime normalizes
  // them. Returns the seconds since the epoch, or -1 outside
  // [kMinTime, kMaxTime] or when mktime fails.
  std::int64_t FromLocal(int iTmYear, int iTmMon, int iTmMday, int iTmHour, int iTmMin,
                         int iTmSec) noexcept;
};

// Scans `psz` (NUL-terminated) with the rules of sscanf's "%d-%d-%d %d:%d:%d"
// and converts the result as local time: -1 when no field was converted, when
// a field does not fit a 32-bit int, or outside the range; unconverted fields
// are 0 before the year and month are adjusted.
std::int64_t ConvertDateTimeText(const char* psz, CLocalTimeConverter& converter) noexcept;

// Scans `psz` with the rules of sscanf's "%02d:%02d:%02d" and converts that
// local time of day on 1970-01-04; -1 when no field was converted.
std::int64_t ConvertTimeText(const char* psz, CLocalTimeConverter& converter) noexcept;

}  // namespace detail
}  // namespace Ombrel

#endif  // OMBREL_LOCALTIME_H
