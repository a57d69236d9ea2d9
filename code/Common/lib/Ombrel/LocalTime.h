// Conversion of stored local date and time texts to seconds since the epoch.
// Internal to the library: not installed, not exported.
//
// The contract: a local time converts as mktime with tm_isdst -1 converts
// it, followed by the range check (kMinTime .. kMaxTime, else -1). Where a
// local time occurs once, the result is exactly mktime's. Where it occurs
// twice or not at all, the result is one that mktime gives for it (which of
// them mktime gives depends on its own earlier calls); no promise is made to
// reproduce a plain sequence of mktime calls. Nothing on this path reads a
// clock, and nothing allocates but the thread's cache, once (below).
//
// mktime is slow (with TZ unset it looks at the zone file on every call), so
// most conversions are answered from a cache of local calendar days:
//   - The cache belongs to the thread (thread_local: no lock, nothing shared
//     between threads) and serves every recordset the thread reads, so that
//     a small query pays nothing to learn.
//   - An entry holds one local day and the offset (local clock seconds minus
//     UTC seconds, leap seconds included) that the zone keeps over the whole
//     of that day, or says that the day goes to mktime. There are 16384
//     entries, one place per day counted from 1900: any 44 consecutive years
//     fit. The 128 KiB are allocated once per thread, at its first
//     conversion, and freed when the thread ends; a thread that converts
//     no date carries one pointer.
//   - A day is probed with localtime at five instants, all at one offset:
//     those that offset gives for the day's local 00:00:00, 06:00:00,
//     12:00:00, 18:00:00 and 23:59:59. Only when localtime gives back exactly
//     those fields at all five does the entry keep the offset; otherwise the
//     day goes to mktime. With TZ set a day is probed at its 8th conversion
//     (mktime then costs about two localtime calls, so a day converted a few
//     times costs no more than mktime alone); with TZ unset at its first
//     (mktime then looks at the zone file on every call, localtime_r does
//     not). Until then mktime converts it, and the entry counts.
//   - A local time of a kept day converts as its clock seconds minus the
//     offset. mktime decides everything else: days that hold a change of
//     offset (a leap second included), fields outside their usual ranges
//     (month 13, day 0, hour 24, second 60, negative values...), years before
//     1900 or after 3100, and every day while the zone cannot be told apart.
//   - CheckZone(), called by a recordset before its first date conversion
//     after every Attach, First and Query (a pass that converts no date does
//     not pay for it), calls tzset() and empties the cache when the zone
//     then in use (TZ's text, the zone's names and standard offset, and
//     with TZ unset the system zone file's identity) is not the one the
//     cache was filled in. A day is filled only while TZ's text is still
//     that one.
//
// Why a kept day's answer is exact: every instant of the day at its offset
// (the UTC interval from its local 00:00:00 to 23:59:59) has that offset, so
// each local time L of the day occurs at L minus the offset. When L occurs
// only there, that is the instant mktime finds; when it also occurs
// elsewhere, it is one of mktime's answers (the one it gives when its last
// call left it at this offset).
//
// The assumption: every offset a zone takes holds for at least 6 hours, so
// that none can fall between two probes. In the tz database the shortest
// holds about a week. A zone that breaks it (say, a rule or a zone file of
// one's own with daylight-saving time of two hours inside one day) can have
// local times of that day answered at the day's other offset; the tests show
// where. Daylight-saving time of 6 hours or more, however short otherwise,
// and any change at or across midnight, is seen, and its days go to mktime.
//
// A change of TZ takes effect at the thread's next CheckZone(), and so does a
// replaced system zone file with TZ unset (tzset() reads it again then, and
// its identity is compared). With TZ set and unchanged the C library keeps
// the zone it read, and so does the cache.
#ifndef OMBREL_LOCALTIME_H
#define OMBREL_LOCALTIME_H

#include <cstdint>

namespace Ombrel {
namespace detail {

// The instants the conversion covers: 1970-01-01 00:00:00 UTC through
// 3000-12-31 23:59:59 UTC. Anything outside converts to -1.
constexpr std::int64_t kMinTime = 0;
constexpr std::int64_t kMaxTime = 32535215999;

// Calls tzset() and empties this thread's cache of days when the zone is not
// the one it was filled in. Called before the first date conversion of every
// pass of a recordset (after Attach, First or a statement's Query).
void CheckZone() noexcept;

// The fields of a struct tm (years since 1900, months from 0, ...) read as
// local time: seconds since the epoch, or -1 outside [kMinTime, kMaxTime] or
// when mktime fails. Out-of-range fields are normalized as mktime normalizes
// them (mktime converts them).
std::int64_t FromLocal(int iTmYear, int iTmMon, int iTmMday, int iTmHour, int iTmMin,
                       int iTmSec) noexcept;

// Scans `psz` (NUL-terminated) with the rules of sscanf's "%d-%d-%d %d:%d:%d"
// and converts the result as local time: -1 when no field was converted, when
// a field does not fit a 32-bit int, or outside the range; unconverted fields
// are 0 before the year and month are adjusted.
std::int64_t ConvertDateTimeText(const char* psz) noexcept;

// Scans `psz` with the rules of sscanf's "%02d:%02d:%02d" and converts that
// local time of day on 1970-01-04; -1 when no field was converted.
std::int64_t ConvertTimeText(const char* psz) noexcept;

}  // namespace detail
}  // namespace Ombrel

#endif  // OMBREL_LOCALTIME_H
