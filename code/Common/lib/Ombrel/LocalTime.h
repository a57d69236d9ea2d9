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
//
// Every result is the one mktime would give if it were called instead at
// that moment, and had been called for every earlier conversion too (where a
// local time has two instants or none, mktime's answer depends on the
// offset it found in its last call). mktime costs a system call per call
// when TZ is unset, so the converter learns from localtime_r the spans of
// UTC time over which the zone's offset stays the same, and answers from them
// for local times that lie well inside such a span: there the local time has a single instant and
// mktime finds it whatever its starting guess. Everything else (times near a
// change of offset, ambiguous or skipped times, seconds outside 0..59) goes
// to mktime itself. What was learned is kept by Reset() only while TZ and the
// state of the zone files (as stat sees them) stay as they were when it was
// learned, so a change of TZ or of a zone file is seen from the first
// conversion after Reset().
// Learning assumes that the zone's offset, once changed, stays put for at
// least a day (true of every zone in the tz database) and that offsets lie
// within a day and a half of UTC; it does not take place in a zone given by
// TZ as rules alone, which may say anything. It is paid for out of measured
// savings, so that values scattered too widely to be cached cost at most
// about twice as much as mktime alone. Nothing on the conversion path
// allocates.
class CLocalTimeConverter {
 public:
  // Only the first m_iSpanCount spans (and their regions) are ever read, so
  // the arrays are left uninitialized rather than cleared for every recordset.
  // cppcheck-suppress uninitMemberVar
  CLocalTimeConverter() noexcept { Rebuild(); }

  // Starts a pass: forgets what was learned about the local zone unless TZ
  // and the zone files are unchanged, so that a change of either takes
  // effect from the next conversion on.
  void Reset() noexcept;

  // Takes the fields of a struct tm: years since 1900, months from 0, and so
  // on. Fields out of their usual ranges are normalized as mktime normalizes
  // them. Returns the seconds since the epoch, or -1 outside
  // [kMinTime, kMaxTime] or when mktime fails.
  std::int64_t FromLocal(int iTmYear, int iTmMon, int iTmMday, int iTmHour, int iTmMin,
                         int iTmSec) noexcept;

 private:
  // How well an end of a span is known.
  enum class EEdge : std::uint8_t {
    kOpen,   // the scan stopped there; the span may go on
    kExact,  // the offset changes just outside, but the neighbour is short
    kFirm    // the offset changes just outside and then holds for days
  };

  // UTC seconds [iLo, iHi] over which localtime_r gives the offset iOffset
  // (its civil seconds minus the UTC seconds). iBefore and iAfter are the
  // offsets just outside, known at an edge that is not kOpen.
  struct SSpan {
    std::int64_t iLo;
    std::int64_t iHi;
    std::int64_t iOffset;
    std::int64_t iBefore;
    std::int64_t iAfter;
    EEdge eLo;
    EEdge eHi;
  };

  // What identifies the zone data that localtime_r and mktime work from:
  // TZ and the state of the zone files they read.
  struct SZoneFile {
    bool bExists;
    std::uint64_t iDevice;
    std::uint64_t iInode;
    std::int64_t iSize;
    std::int64_t iModified;  // nanoseconds
    std::int64_t iChanged;   // nanoseconds
  };
  struct SZone {
    bool bUsable;  // false when the zone cannot be told apart reliably
    bool bTzSet;
    char szTz[256];
    SZoneFile aFiles[2];  // the zone's file and the default rules
  };

  static constexpr int kCapacity = 128;
  static constexpr int kIndexSize = 512;

  int FindRegion(std::int64_t iLocal) noexcept;
  std::int64_t Miss(std::int64_t iLocal, int iTmYear, int iTmMon, int iTmMday, int iTmHour,
                    int iTmMin, int iTmSec) noexcept;
  void Prime() noexcept;
  std::int64_t CallMktime(int iTmYear, int iTmMon, int iTmMday, int iTmHour, int iTmMin,
                          int iTmSec) noexcept;
  bool MayLearn() const noexcept;
  void Learn(std::int64_t iTime) noexcept;
  void LearnAround(std::int64_t iTime, int iSpan, bool bDown, bool bUp) noexcept;
  int FindSpan(std::int64_t iTime) const noexcept;
  int InsertSpan(std::int64_t iTime) noexcept;
  void RemoveSpan(int iSpan) noexcept;
  void ExtendDown(int iSpan) noexcept;
  void ExtendUp(int iSpan) noexcept;
  std::int64_t Offset(std::int64_t iTime) noexcept;
  std::int64_t FindChange(std::int64_t iSame, std::int64_t iOther, std::int64_t iOffset,
                          std::int64_t& iOtherOffset) noexcept;
  EEdge Neighbour(std::int64_t iOutside, std::int64_t iStep, std::int64_t iOffset) noexcept;
  void Rebuild() noexcept;
  static void IdentifyZone(SZone& zone) noexcept;
  static bool SameZone(const SZone& zoneA, const SZone& zoneB) noexcept;
  static void StatZoneFile(const char* pszPath, SZoneFile& file) noexcept;

  SSpan m_aSpans[kCapacity];  // sorted by iLo, disjoint
  // The regions, sorted and disjoint, and after them one that holds nothing:
  // local civil seconds from m_aLocalLo[i] to m_aLocalHi[i] are answered
  // without mktime, the instant being the local time minus
  // m_aRegionOffset[i].
  std::int64_t m_aLocalLo[kCapacity + 1];
  std::int64_t m_aLocalHi[kCapacity + 1];
  std::int64_t m_aRegionOffset[kCapacity + 1];
  // For local times from m_iIndexBase on, in steps of 2^m_iIndexShift
  // seconds: the first region that does not end before the step begins.
  std::uint8_t m_aIndex[kIndexSize];
  std::int64_t m_iIndexBase = 0;
  int m_iIndexShift = 63;
  int m_iSpanCount = 0;
  int m_iRegionCount = 0;
  std::uint64_t m_iHits = 0;           // conversions answered from a region
  std::uint64_t m_iMisses = 0;         // conversions that called mktime
  std::uint64_t m_iPassMisses = 0;     // the same since Reset()
  bool m_bPassLearns = true;           // false once learning was refused
  bool m_bZoneChecked = false;         // m_zone checked against the files
  std::uint64_t m_iUnknownMisses = 0;  // those outside the learned spans
  std::uint64_t m_iMktimeSamples = 0;  // mktime calls timed
  std::int64_t m_iMktimeNanos = 0;     // their time
  std::int64_t m_iLearnNanos = 0;      // time spent learning
  SZone m_zone = {};                   // the zone the spans were learned in
  // A local time of the region that gave the last answer, when mktime has
  // not been called since.
  std::int64_t m_iPrimeLocal = 0;
  bool m_bPrimePending = false;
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
