// ExportTo and ConvertFile when the operating system fails to sync a file or
// a directory, to rename the copy into place, to give an unnamed copy its
// name, or to remove a file; and ConvertFile where the system offers no
// unnamed files. This program defines fsync, rename, unlink, linkat, open and
// stat itself, so the library's calls (and the engine's) come here first:
// while a test arms one, its nth call fails with EIO; otherwise each passes
// to the kernel. For every n until a run no longer reaches the nth call, the
// member must throw an I/O error, never report success, and leave what its
// contract promises: no target for ExportTo, and for ConvertFile the file
// whole under the old key, or under the new one when only the last sync of
// the directory failed, with no sibling left.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ExportSupport.h"
#include "TestKeys.h"
#include "TestSupport.h"

namespace {

enum class ECall { kFsync, kRename, kUnlink, kLink };

struct SArmed {
  bool bOn = false;
  ECall eCall = ECall::kFsync;
  long nFailAt = 0;
  long nCount = 0;
  bool bFired = false;
};
SArmed g_armed;

// True when this call of `eCall` is the one to fail.
bool FailThis(ECall eCall) {
  if (!g_armed.bOn || g_armed.eCall != eCall) return false;
  if (++g_armed.nCount != g_armed.nFailAt) return false;
  g_armed.bFired = true;
  errno = EIO;
  return true;
}

// What the file behind descriptor `fd` is called: its path, with
// " (deleted)" after it for a file without a name.
std::string FileOf(int fd) {
  char szPath[PATH_MAX] = {};
  const std::string strLink = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(strLink.c_str(), szPath, sizeof szPath - 1);
  return std::string(szPath, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool EndsWith(const std::string& str, const std::string& strSuffix) {
  return str.size() > strSuffix.size() &&
         str.compare(str.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0;
}

}  // namespace

// When set, the bytes the storage hands back for ConvertFile's copy once the
// export has written it: the copy is rewritten with them when it is next
// opened (the export's own read-back), before the check reads it.
std::string g_strCopyOnReopen;
// Set by every sync of ConvertFile's copy: whether the copy had a name then,
// and whether a file with the sibling's name was in its directory.
struct SCopySync {
  bool bSeen = false;
  bool bNamed = false;
  bool bSiblingListed = false;
};
SCopySync g_copySync;
// When set, the system offers no unnamed files (open with O_TMPFILE fails),
// or (g_bNoProc) no path under /proc/self/fd opens a descriptor's file.
bool g_bNoTmpFile = false;
bool g_bNoProc = false;

extern "C" int fsync(int fd) {
  if (FailThis(ECall::kFsync)) return -1;
  const std::string strFile = FileOf(fd);
  const bool bNamedCopy = EndsWith(strFile, "-ombrel-convert");
  if (bNamedCopy || EndsWith(strFile, " (deleted)")) {
    g_copySync.bSeen = true;
    g_copySync.bNamed = bNamedCopy;
    const std::string strDir = strFile.substr(0, strFile.rfind('/'));
    g_copySync.bSiblingListed = false;
    for (const std::string& strEntry : ombrel_export_test::DirectoryEntries(strDir)) {
      g_copySync.bSiblingListed =
          g_copySync.bSiblingListed || EndsWith(strEntry, "-ombrel-convert");
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* pszFrom, const char* pszTo) {
  if (FailThis(ECall::kRename)) return -1;
  return ::renameat(AT_FDCWD, pszFrom, AT_FDCWD, pszTo);
}

extern "C" int unlink(const char* pszPath) {
  if (FailThis(ECall::kUnlink)) return -1;
  return ::unlinkat(AT_FDCWD, pszPath, 0);
}

extern "C" int linkat(int fdFrom, const char* pszFrom, int fdTo, const char* pszTo, int iFlags) {
  if (FailThis(ECall::kLink)) return -1;
  return static_cast<int>(::syscall(SYS_linkat, fdFrom, pszFrom, fdTo, pszTo, iFlags));
}

extern "C" int stat(const char* pszPath, struct stat* pStat) {
  if (g_bNoProc && std::strncmp(pszPath, "/proc/", 6) == 0) {
    errno = ENOENT;
    return -1;
  }
  return ::fstatat(AT_FDCWD, pszPath, pStat, 0);
}

extern "C" int open(const char* pszPath, int iFlags, ...) {
  mode_t mode = 0;
  if ((iFlags & O_CREAT) != 0 || (iFlags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, iFlags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (g_bNoTmpFile && (iFlags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, pszPath, iFlags, mode));
  if (fd >= 0 && !g_strCopyOnReopen.empty()) {
    const std::string strFile = FileOf(fd);
    struct stat st {};
    if ((EndsWith(strFile, "-ombrel-convert") || EndsWith(strFile, " (deleted)")) &&
        ::fstat(fd, &st) == 0 && st.st_size > 0) {
      const std::string strBytes = g_strCopyOnReopen;
      g_strCopyOnReopen.clear();
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, strBytes.data(), strBytes.size(), 0) !=
                                         static_cast<ssize_t>(strBytes.size())) {
        ::close(fd);
        errno = EIO;
        return -1;
      }
    }
  }
  return fd;
}

// The same function under its large-file name, which the engine may call.
extern "C" int open64(const char* pszPath, int iFlags, ...) __attribute__((alias("open")));

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQlite3Error;
using ombrel_export_test::DirectoryEntries;
using ombrel_export_test::DumpFile;
using ombrel_export_test::MakeRichDb;
using ombrel_test::kRawKeyA;
using ombrel_test::kRawKeyB;

// Runs `fn` with the nth call of `eCall` failing; false once the run no
// longer reaches the nth call. `iCode` gets the code thrown, 0 for none, and
// `bIoError` whether it reports an I/O error: an I/O code, or SQLITE_ERROR
// with the engine's text for one (its export function reports every failure
// of the statements it runs as SQLITE_ERROR, with the failure's message).
template <class F>
bool RunArmed(ECall eCall, long n, int& iCode, bool& bIoError, F&& fn) {
  g_armed = SArmed{true, eCall, n, 0, false};
  iCode = 0;
  bIoError = false;
  try {
    fn();
  } catch (const CSQlite3Error& e) {
    iCode = e.ErrCode();
    bIoError = (iCode & 0xff) == SQLITE_IOERR ||
               (iCode == SQLITE_ERROR &&
                std::string(e.ErrMsg()).find("disk I/O error") != std::string::npos);
  }
  const bool bFired = g_armed.bFired;
  g_armed = SArmed{};
  return bFired;
}

const struct {
  const char* pszLabel;
  ECall eCall;
} kCalls[] = {{"fsync", ECall::kFsync},
              {"rename", ECall::kRename},
              {"unlink", ECall::kUnlink},
              {"linkat", ECall::kLink}};

using SyncFaultTest = ombrel_test::TempDirTest;

TEST_F(SyncFaultTest, ExportToReportsEveryFailedSync) {
  const std::string strSource = Path("source.db");
  MakeRichDb(strSource, true, kRawKeyA);
  const auto vecRows = DumpFile(strSource, true, kRawKeyA);
  CSQLite3Conn conn;
  conn.Open(strSource, true, kRawKeyA);
  for (const auto& call : kCalls) {
    long nFired = 0;
    for (long n = 1; n < 50; ++n) {
      SCOPED_TRACE(std::string(call.pszLabel) + " number " + std::to_string(n) + " fails");
      const std::string strTarget = Path("copy.db");
      int iCode = 0;
      bool bIoError = false;
      if (!RunArmed(call.eCall, n, iCode, bIoError,
                    [&] { conn.ExportTo(strTarget, true, kRawKeyB); })) {
        EXPECT_EQ(iCode, 0);
        EXPECT_EQ(DumpFile(strTarget, true, kRawKeyB), vecRows);
        ASSERT_EQ(std::remove(strTarget.c_str()), 0);
        break;
      }
      ++nFired;
      EXPECT_TRUE(bIoError) << "a failed " << call.pszLabel << " reported as " << iCode;
      EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"source.db"});
      EXPECT_EQ(DumpFile(strSource, true, kRawKeyA), vecRows);
    }
    // ExportTo syncs the copy and its directory, and renames and links
    // nothing.
    if (call.eCall == ECall::kFsync) {
      EXPECT_GE(nFired, 2);
    } else if (call.eCall == ECall::kRename || call.eCall == ECall::kLink) {
      EXPECT_EQ(nFired, 0);
    }
  }
}

TEST_F(SyncFaultTest, ConvertFileReportsEveryFailedSyncAndRename) {
  for (bool bWal : {false, true}) {
    const std::string strPath = Path("db.db");
    MakeRichDb(strPath, true, kRawKeyA, bWal);
    const auto vecRows = DumpFile(strPath, true, kRawKeyA);
    const std::string strOriginal = ombrel_test::ReadFileBytes(strPath);
    const std::string strMode = bWal ? "wal" : "delete";
    for (const auto& call : kCalls) {
      long nFired = 0;
      for (long n = 1; n < 50; ++n) {
        SCOPED_TRACE(std::string(call.pszLabel) + " number " + std::to_string(n) + " fails, " +
                     strMode);
        ombrel_test::WriteFileBytes(strPath, strOriginal);
        int iCode = 0;
        bool bIoError = false;
        const bool bFired = RunArmed(call.eCall, n, iCode, bIoError, [&] {
          CSQLite3Conn::ConvertFile(strPath, true, kRawKeyA, true, kRawKeyB);
        });
        EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"db.db"});
        // A failed deletion of the WAL file by the engine, which goes on
        // without it, is made good: the library removes the file itself.
        // Every other failure must be reported.
        if (!bFired || (call.eCall == ECall::kUnlink && iCode == 0)) {
          EXPECT_EQ(iCode, 0);
          EXPECT_EQ(DumpFile(strPath, true, kRawKeyB), vecRows);
          EXPECT_EQ(ombrel_export_test::JournalMode(strPath, true, kRawKeyB), strMode);
          if (!bFired) break;
          EXPECT_TRUE(bWal) << "a failed unlink went unreported";
          continue;
        }
        ++nFired;
        // A leftover sibling that cannot be removed is refused as unopenable.
        EXPECT_TRUE(bIoError || iCode == SQLITE_CANTOPEN)
            << "a failed " << call.pszLabel << " reported as " << iCode;
        // Only the sync of the directory after the rename leaves the file
        // converted; it says so with its own code. A failure before leaves
        // the database as it was, in its journal mode.
        const bool bConverted = iCode == SQLITE_IOERR_DIR_FSYNC &&
                                ombrel_export_test::ReadCode(strPath, true, kRawKeyA) != 0;
        const char* pszKey = bConverted ? kRawKeyB : kRawKeyA;
        EXPECT_EQ(DumpFile(strPath, true, pszKey), vecRows);
        if (!bConverted) {
          EXPECT_EQ(ombrel_export_test::JournalMode(strPath, true, pszKey), strMode);
        }
      }
      // The checked copy is synced, and after the rename its directory; one
      // link gives the unnamed copy its name, one rename moves it; the files
      // of a leftover sibling are removed first.
      EXPECT_GE(nFired, call.eCall == ECall::kFsync ? 2 : 1);
    }
    ASSERT_EQ(std::remove(strPath.c_str()), 0);
  }
}

// The copy ConvertFile checks differs from the source while it passes
// integrity_check: another user_version, or a row missing. The
// check refuses it, and the file stays as it was.
TEST_F(SyncFaultTest, ConvertFileRefusesACopyThatChangedUnderIt) {
  const std::string strPath = Path("db.db");
  MakeRichDb(strPath, false, "");
  const auto vecRows = DumpFile(strPath, false, "");
  const std::string strOriginal = ombrel_test::ReadFileBytes(strPath);
  std::string strOtherVersion = strOriginal;
  strOtherVersion[63] = static_cast<char>(strOtherVersion[63] + 1);  // user_version, big-endian
  const std::string strFewer = Path("fewer.db");
  MakeRichDb(strFewer, false, "");
  {
    CSQLite3Conn conn;
    conn.Open(strFewer, false, "");
    ASSERT_TRUE(conn.Execute("delete from kinds where id = (select max(id) from kinds)"));
  }
  const struct {
    const char* pszLabel;
    std::string strCopy;
    const char* pszMsg;
  } kCases[] = {{"another user_version", strOtherVersion, "user_version differs"},
                {"a row fewer", ombrel_test::ReadFileBytes(strFewer), "row count differs"}};
  ASSERT_EQ(std::remove(strFewer.c_str()), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszLabel);
    g_strCopyOnReopen = c.strCopy;
    try {
      CSQLite3Conn::ConvertFile(strPath, false, "", false, "");
      ADD_FAILURE() << "a copy that differs from the source was accepted";
    } catch (const CSQlite3Error& e) {
      EXPECT_EQ(e.ErrCode(), SQLITE_CORRUPT);
      EXPECT_NE(std::string(e.ErrMsg()).find(c.pszMsg), std::string::npos) << e.ErrMsg();
    }
    EXPECT_TRUE(g_strCopyOnReopen.empty()) << "the copy was never opened again";
    g_strCopyOnReopen.clear();
    EXPECT_EQ(ombrel_test::ReadFileBytes(strPath), strOriginal);
    EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"db.db"});
  }
  EXPECT_EQ(DumpFile(strPath, false, ""), vecRows);
}

const struct SDirection {
  const char* pszLabel;
  bool bFromKey;
  const char* pszFrom;
  bool bToKey;
  const char* pszTo;
} kDirections[] = {{"plain to key A", false, "", true, kRawKeyA},
                   {"key A to key B", true, kRawKeyA, true, kRawKeyB},
                   {"key A to plain", true, kRawKeyA, false, ""}};

// Up to its sync the copy has no name, so a kill leaves no copy behind (the
// system frees it), and a plain copy of encrypted data is never found. Where
// the system offers no unnamed file, the copy is written under the sibling's
// name, and the conversion is the same.
TEST_F(SyncFaultTest, TheCopyHasNoNameUntilItIsComplete) {
  const struct {
    const char* pszLabel;
    bool* pbNoUnnamedFile;
  } kSystems[] = {
      {"unnamed files", nullptr}, {"no O_TMPFILE", &g_bNoTmpFile}, {"no /proc", &g_bNoProc}};
  const bool bUnnamed = ombrel_export_test::HasUnnamedFiles(Dir());
  if (!bUnnamed) std::printf("[sync-fault] this file system has no unnamed files\n");
  for (const auto& system : kSystems) {
    const bool bNamed = system.pbNoUnnamedFile != nullptr || !bUnnamed;
    for (bool bWal : {false, true}) {
      for (const SDirection& d : kDirections) {
        SCOPED_TRACE(std::string(system.pszLabel) + ", " + d.pszLabel +
                     (bWal ? ", WAL" : ", rollback journal"));
        const std::string strPath = Path("db.db");
        MakeRichDb(strPath, d.bFromKey, d.pszFrom, bWal);
        const auto vecRows = DumpFile(strPath, d.bFromKey, d.pszFrom);
        g_copySync = SCopySync{};
        if (system.pbNoUnnamedFile != nullptr) *system.pbNoUnnamedFile = true;
        CSQLite3Conn::ConvertFile(strPath, d.bFromKey, d.pszFrom, d.bToKey, d.pszTo);
        if (system.pbNoUnnamedFile != nullptr) *system.pbNoUnnamedFile = false;
        EXPECT_TRUE(g_copySync.bSeen) << "the copy was never synced";
        EXPECT_EQ(g_copySync.bNamed, bNamed);
        EXPECT_EQ(g_copySync.bSiblingListed, bNamed);
        EXPECT_EQ(DumpFile(strPath, d.bToKey, d.pszTo), vecRows);
        EXPECT_EQ(ombrel_export_test::JournalMode(strPath, d.bToKey, d.pszTo),
                  bWal ? "wal" : "delete");
        EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"db.db"});
        ASSERT_EQ(std::remove(strPath.c_str()), 0);
      }
    }
  }
}

}  // namespace
