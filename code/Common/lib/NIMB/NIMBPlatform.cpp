#include "NIMBPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace NIMB {
namespace platform {

#ifdef _WIN32

namespace {

// A path as the wide text the W functions take. The library's paths are
// UTF-8, as the engine reads them (it converts them the same way before it
// opens a file), so both name the same file; the A functions would read them
// in the ANSI code page instead. Get() is null when the conversion fails.
class CWidePath {
 public:
  explicit CWidePath(const char* pszPath) noexcept {
    const int n = MultiByteToWideChar(CP_UTF8, 0, pszPath, -1, nullptr, 0);
    if (n <= 0) return;
    m_pszWide = new (std::nothrow) wchar_t[static_cast<std::size_t>(n)];
    if (m_pszWide != nullptr && MultiByteToWideChar(CP_UTF8, 0, pszPath, -1, m_pszWide, n) != n) {
      delete[] m_pszWide;
      m_pszWide = nullptr;
    }
  }
  ~CWidePath() { delete[] m_pszWide; }
  CWidePath(const CWidePath&) = delete;
  CWidePath& operator=(const CWidePath&) = delete;

  const wchar_t* Get() const noexcept { return m_pszWide; }

 private:
  wchar_t* m_pszWide = nullptr;
};

}  // namespace

bool LocalTime(std::int64_t iTime, std::tm& tmOut) noexcept {
  const __time64_t t = iTime;
  return _localtime64_s(&tmOut, &t) == 0;
}

std::int64_t MakeLocalTime(std::tm& tmLocal) noexcept { return _mktime64(&tmLocal); }

void TzSet() noexcept { _tzset(); }

std::size_t TzSetAndDescribe(char* pszOut, std::size_t nOut) noexcept {
  _tzset();
  char szStandard[64];
  char szDaylight[64];
  std::size_t nLen = 0;
  long iTimezone = 0;
  int iDaylight = 0;
  if (_get_tzname(&nLen, szStandard, sizeof szStandard, 0) != 0 ||
      _get_tzname(&nLen, szDaylight, sizeof szDaylight, 1) != 0 || _get_timezone(&iTimezone) != 0 ||
      _get_daylight(&iDaylight) != 0) {
    return 0;
  }
  const int n =
      std::snprintf(pszOut, nOut, "%s\n%s\n%ld\n%d", szStandard, szDaylight, iTimezone, iDaylight);
  return n > 0 && static_cast<std::size_t>(n) < nOut ? static_cast<std::size_t>(n) : 0;
}

std::size_t SystemZoneFileStamp(char* /*pszOut*/, std::size_t /*nOut*/) noexcept {
  // The system zone comes from the registry, not a file: unknown.
  return 0;
}

void WriteStandardError(const char* pData, std::size_t nLen) noexcept {
  // The debugger takes NUL-terminated text: send it in pieces.
  char szChunk[512];
  for (std::size_t nDone = 0; nDone < nLen;) {
    const std::size_t n = nLen - nDone < sizeof szChunk - 1 ? nLen - nDone : sizeof szChunk - 1;
    std::memcpy(szChunk, pData + nDone, n);
    szChunk[n] = '\0';
    OutputDebugStringA(szChunk);
    nDone += n;
  }
  std::fwrite(pData, 1, nLen, stderr);
  std::fflush(stderr);
}

void SecureZero(void* pData, std::size_t nLen) noexcept { SecureZeroMemory(pData, nLen); }

bool PathExists(const char* pszPath) noexcept {
  const CWidePath path(pszPath);
  return path.Get() != nullptr && GetFileAttributesW(path.Get()) != INVALID_FILE_ATTRIBUTES;
}

bool SyncFile(const char* pszPath) noexcept {
  const CWidePath path(pszPath);
  if (path.Get() == nullptr) return false;
  HANDLE h =
      CreateFileW(path.Get(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool bOk = FlushFileBuffers(h) != 0;
  CloseHandle(h);
  return bOk;
}

bool SyncParentDirectory(const char* /*pszPath*/) noexcept {
  // MoveFileEx with MOVEFILE_WRITE_THROUGH already flushed the rename.
  return true;
}

bool RenameReplace(const char* pszFrom, const char* pszTo) noexcept {
  const CWidePath from(pszFrom);
  const CWidePath to(pszTo);
  return from.Get() != nullptr && to.Get() != nullptr &&
         MoveFileExW(from.Get(), to.Get(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool RemoveFile(const char* pszPath) noexcept {
  const CWidePath path(pszPath);
  if (path.Get() == nullptr) return false;
  if (DeleteFileW(path.Get()) != 0) return true;
  const DWORD dwError = GetLastError();
  return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

ECreateResult CreateNewFile(const char* pszPath) noexcept {
  const CWidePath path(pszPath);
  if (path.Get() == nullptr) return ECreateResult::kFailed;
  HANDLE h = CreateFileW(path.Get(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD dwError = GetLastError();
    return dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS ? ECreateResult::kExists
                                                                           : ECreateResult::kFailed;
  }
  CloseHandle(h);
  return ECreateResult::kCreated;
}

int CreateUnnamedFile(const char* /*pszPath*/, char* /*pszName*/, std::size_t /*nName*/) noexcept {
  return -1;  // no file without a name on this platform
}

bool LinkUnnamedFile(const char* /*pszName*/, const char* /*pszPath*/) noexcept { return false; }

void CloseUnnamedFile(int /*fd*/) noexcept {}

#else

namespace {

// `iTime` as a time_t; false where time_t is narrower and cannot hold it.
bool ToTimeT(std::int64_t iTime, std::time_t& t) noexcept {
  t = static_cast<std::time_t>(iTime);
  return static_cast<std::int64_t>(t) == iTime;
}

}  // namespace

bool LocalTime(std::int64_t iTime, std::tm& tmOut) noexcept {
  std::time_t t;
  return ToTimeT(iTime, t) && localtime_r(&t, &tmOut) != nullptr;
}

std::int64_t MakeLocalTime(std::tm& tmLocal) noexcept {
  return static_cast<std::int64_t>(std::mktime(&tmLocal));
}

void TzSet() noexcept { tzset(); }

std::size_t TzSetAndDescribe(char* pszOut, std::size_t nOut) noexcept {
  tzset();
  const int n =
      std::snprintf(pszOut, nOut, "%s\n%s\n%ld\n%d", tzname[0] != nullptr ? tzname[0] : "",
                    tzname[1] != nullptr ? tzname[1] : "", static_cast<long>(timezone), daylight);
  return n > 0 && static_cast<std::size_t>(n) < nOut ? static_cast<std::size_t>(n) : 0;
}

std::size_t SystemZoneFileStamp(char* pszOut, std::size_t nOut) noexcept {
  struct stat st;
  if (::stat("/etc/localtime", &st) != 0) return 0;
  const int n =
      std::snprintf(pszOut, nOut, "%llu:%llu:%lld:%lld", static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                    static_cast<long long>(st.st_mtime));
  return n > 0 && static_cast<std::size_t>(n) < nOut ? static_cast<std::size_t>(n) : 0;
}

void WriteStandardError(const char* pData, std::size_t nLen) noexcept {
  while (nLen > 0) {
    const ssize_t n = ::write(STDERR_FILENO, pData, nLen);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pData += n;
    nLen -= static_cast<std::size_t>(n);
  }
}

void SecureZero(void* pData, std::size_t nLen) noexcept {
  // A volatile store is one the compiler must keep.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(pData);
  while (nLen-- > 0) *p++ = 0;
}

bool PathExists(const char* pszPath) noexcept {
  struct stat st;
  return ::lstat(pszPath, &st) == 0;
}

namespace {

bool SyncPath(const char* pszPath, int iFlags) noexcept {
  int fd;
  do {
    fd = ::open(pszPath, iFlags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
#ifdef __APPLE__
  // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC flushes
  // it, where the file system supports it.
  const bool bOk = ::fcntl(fd, F_FULLFSYNC) == 0 || ::fsync(fd) == 0;
#else
  const bool bOk = ::fsync(fd) == 0;
#endif
  ::close(fd);
  return bOk;
}

// Writes the directory that holds `pszPath` to `pszOut`, NUL-terminated, and
// returns its length; when that is `nOut` or more, nothing is written.
std::size_t ParentDirectory(const char* pszPath, char* pszOut, std::size_t nOut) noexcept {
  const char* pszSlash = std::strrchr(pszPath, '/');
  const char* pszDir = pszSlash == nullptr ? "." : pszPath;
  const std::size_t nLen = pszSlash == nullptr   ? 1
                           : pszSlash == pszPath ? 1
                                                 : static_cast<std::size_t>(pszSlash - pszPath);
  if (nLen >= nOut) return nLen;
  std::memcpy(pszOut, pszDir, nLen);
  pszOut[nLen] = '\0';
  return nLen;
}

}  // namespace

bool SyncFile(const char* pszPath) noexcept { return SyncPath(pszPath, O_RDONLY); }

bool SyncParentDirectory(const char* pszPath) noexcept {
  char szStack[512];
  const std::size_t nLen = ParentDirectory(pszPath, szStack, sizeof szStack);
  if (nLen < sizeof szStack) return SyncPath(szStack, O_RDONLY | O_DIRECTORY);
  // The library syncs only files the engine has opened, and the engine refuses
  // a file whose full path has 504 bytes or more: their directories fit
  // szStack. The heap copy serves longer paths all the same.
  // coverage: unreachable: directory of a path the engine refuses
  char* pHeap = new (std::nothrow) char[nLen + 1];
  // coverage: unreachable: directory of a path the engine refuses
  if (pHeap == nullptr) return false;
  // coverage: unreachable: directory of a path the engine refuses
  ParentDirectory(pszPath, pHeap, nLen + 1);
  // coverage: unreachable: directory of a path the engine refuses
  const bool bOk = SyncPath(pHeap, O_RDONLY | O_DIRECTORY);
  // coverage: unreachable: directory of a path the engine refuses
  delete[] pHeap;
  // coverage: unreachable: directory of a path the engine refuses
  return bOk;
}

bool RenameReplace(const char* pszFrom, const char* pszTo) noexcept {
  return std::rename(pszFrom, pszTo) == 0;
}

bool RemoveFile(const char* pszPath) noexcept { return ::unlink(pszPath) == 0 || errno == ENOENT; }

ECreateResult CreateNewFile(const char* pszPath) noexcept {
  int fd;
  do {
    fd = ::open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? ECreateResult::kExists : ECreateResult::kFailed;
  ::close(fd);
  return ECreateResult::kCreated;
}

int CreateUnnamedFile(const char* pszPath, char* pszName, std::size_t nName) noexcept {
#ifdef O_TMPFILE
  char szDir[512];
  // As for SyncParentDirectory: the engine refuses longer paths.
  if (ParentDirectory(pszPath, szDir, sizeof szDir) >= sizeof szDir) {
    return -1;  // coverage: unreachable: directory of a path the engine refuses
  }
  int fd;
  do {
    fd = ::open(szDir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int nLen = std::snprintf(pszName, nName, "/proc/self/fd/%d", fd);
  struct stat stName;
  struct stat stFd;
  // The name must open this very file: /proc may be missing.
  if (nLen <= 0 || static_cast<std::size_t>(nLen) >= nName || ::stat(pszName, &stName) != 0 ||
      ::fstat(fd, &stFd) != 0 || stName.st_ino != stFd.st_ino || stName.st_dev != stFd.st_dev) {
    ::close(fd);
    return -1;
  }
  return fd;
#else
  (void)pszPath;
  (void)pszName;
  (void)nName;
  return -1;
#endif
}

bool LinkUnnamedFile(const char* pszName, const char* pszPath) noexcept {
  return ::linkat(AT_FDCWD, pszName, AT_FDCWD, pszPath, AT_SYMLINK_FOLLOW) == 0;
}

void CloseUnnamedFile(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

#endif

}  // namespace platform
}  // namespace NIMB
