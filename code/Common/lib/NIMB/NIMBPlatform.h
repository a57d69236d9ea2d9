// The one place that knows the platform: every call of the operating system
// or of a C library extension that Ombrel and NIMB make goes through here.
// Internal to the library: not installed, not exported.
//
// Each function does what its POSIX namesake does (localtime_r, mktime,
// tzset, write to standard error, explicit_bzero, fsync, ...);
// on Windows the nearest equivalent stands in. None throws.
#ifndef NIMB_NIMBPLATFORM_H
#define NIMB_NIMBPLATFORM_H

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace NIMB {
namespace platform {

// Broken-down local time of `iTime` (seconds since the epoch) by the current
// zone rules. False when the platform cannot represent it.
bool LocalTime(std::int64_t iTime, std::tm& tmOut) noexcept;

// mktime: `tmLocal` normalized in place; -1 when it fails.
std::int64_t MakeLocalTime(std::tm& tmLocal) noexcept;

// tzset: rereads TZ and the zone rules.
void TzSet() noexcept;

// tzset, then writes to `pszOut` a NUL-terminated text that tells the zone
// now in use apart from other zones: its names for standard and for
// daylight-saving time, its standard offset and whether it has
// daylight-saving time. Returns the text's length; 0 when it does not fit in
// `nOut` bytes.
std::size_t TzSetAndDescribe(char* pszOut, std::size_t nOut) noexcept;

// Writes to `pszOut` a NUL-terminated text that changes whenever the system
// zone file (the zone in use with TZ unset) is replaced or changed: its
// device, inode, size and modification time. Returns the text's length; 0
// when it is not known (no such file, or it does not fit in `nOut` bytes).
std::size_t SystemZoneFileStamp(char* pszOut, std::size_t nOut) noexcept;

// Writes `nLen` bytes to standard error, retrying short and interrupted
// writes; on Windows also to the debugger. Gives up silently on an error.
void WriteStandardError(const char* pData, std::size_t nLen) noexcept;

// Overwrites `nLen` bytes at `pData` with zeros in a way the compiler may not
// remove.
void SecureZero(void* pData, std::size_t nLen) noexcept;

// True when something (a file, a directory, a dangling link) exists at `pszPath`.
bool PathExists(const char* pszPath) noexcept;

// Flushes the file at `pszPath` to stable storage. False on failure.
bool SyncFile(const char* pszPath) noexcept;

// Flushes the directory that holds `pszPath` (its entries: a rename or a new
// file) to stable storage. False on failure; true where the platform has no
// such operation.
bool SyncParentDirectory(const char* pszPath) noexcept;

// Renames `pszFrom` to `pszTo`, atomically replacing an existing `pszTo`.
// False on failure.
bool RenameReplace(const char* pszFrom, const char* pszTo) noexcept;

// Removes the file at `pszPath`. True when it is gone afterwards (also when
// it never existed).
bool RemoveFile(const char* pszPath) noexcept;

// What CreateNewFile did.
enum class ECreateResult { kCreated, kExists, kFailed };

// Creates an empty file at `pszPath` only if nothing is there (O_CREAT |
// O_EXCL: no race with another creator), readable and writable by the owner
// and, as the umask allows, by others. kExists when something is in the way;
// kFailed for any other failure (a missing directory, no permission).
ECreateResult CreateNewFile(const char* pszPath) noexcept;

// Creates a file without a name in the directory that holds `pszPath`
// (O_TMPFILE), readable and writable by the owner and, as the umask allows,
// by others. Writes to `pszName` a NUL-terminated path that opens it (a
// descriptor's entry under /proc/self/fd) and returns the descriptor, which
// keeps the file alive: the system frees the file when the descriptor is
// closed, or the process ends, before LinkUnnamedFile gives it a name.
// Returns -1 where the system or the file system offers no such file, or no
// path opens it, or the path does not fit in `nName` bytes.
int CreateUnnamedFile(const char* pszPath, char* pszName, std::size_t nName) noexcept;

// Gives the file that `pszName` (from CreateUnnamedFile) opens the name
// `pszPath`, which must not exist. False on failure.
bool LinkUnnamedFile(const char* pszName, const char* pszPath) noexcept;

// Closes a descriptor from CreateUnnamedFile.
void CloseUnnamedFile(int fd) noexcept;

}  // namespace platform
}  // namespace NIMB

#endif  // NIMB_NIMBPLATFORM_H
