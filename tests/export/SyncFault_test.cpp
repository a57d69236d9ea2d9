// ExportTo and ConvertFile when the operating system fails to sync a file or
// a directory, to rename the copy into place, or to remove a file. This
// program defines fsync, rename and unlink itself, so the library's calls
// (and the engine's) come here
// first: while a test arms it, the nth call fails with EIO; otherwise each
// passes to the kernel. For every n until a run no longer reaches the nth
// call, the member must throw an I/O error, never report success, and leave
// what its contract promises: no target for ExportTo, and for ConvertFile the
// file whole under the old key, or under the new one when only the last sync
// of the directory failed, with no sibling left.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ExportSupport.h"
#include "TestKeys.h"
#include "TestSupport.h"

namespace {

enum class ECall { kFsync, kRename, kUnlink };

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

}  // namespace

// When set, the bytes the storage hands back for ConvertFile's copy from its
// first sync on: the file is rewritten with them before that sync, as a
// device that lost or garbled the writes would leave it.
std::string g_strCopyAfterSync;

extern "C" int fsync(int fd) {
  if (FailThis(ECall::kFsync)) return -1;
  if (!g_strCopyAfterSync.empty()) {
    char szPath[PATH_MAX] = {};
    const std::string strLink = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(strLink.c_str(), szPath, sizeof szPath - 1);
    const std::string strPath(szPath, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string strSuffix = "-ombrel-convert";
    if (strPath.size() > strSuffix.size() &&
        strPath.compare(strPath.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0) {
      ombrel_test::WriteFileBytes(strPath, g_strCopyAfterSync);
      g_strCopyAfterSync.clear();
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
} kCalls[] = {{"fsync", ECall::kFsync}, {"rename", ECall::kRename}, {"unlink", ECall::kUnlink}};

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
    // ExportTo syncs the copy and its directory, and renames nothing.
    if (call.eCall == ECall::kFsync) {
      EXPECT_GE(nFired, 2);
    } else if (call.eCall == ECall::kRename) {
      EXPECT_EQ(nFired, 0);
    }
  }
}

TEST_F(SyncFaultTest, ConvertFileReportsEveryFailedSyncAndRename) {
  const std::string strPath = Path("db.db");
  MakeRichDb(strPath, true, kRawKeyA);
  const auto vecRows = DumpFile(strPath, true, kRawKeyA);
  const std::string strOriginal = ombrel_test::ReadFileBytes(strPath);
  for (const auto& call : kCalls) {
    long nFired = 0;
    for (long n = 1; n < 50; ++n) {
      SCOPED_TRACE(std::string(call.pszLabel) + " number " + std::to_string(n) + " fails");
      ombrel_test::WriteFileBytes(strPath, strOriginal);
      int iCode = 0;
      bool bIoError = false;
      const bool bFired = RunArmed(call.eCall, n, iCode, bIoError, [&] {
        CSQLite3Conn::ConvertFile(strPath, true, kRawKeyA, true, kRawKeyB);
      });
      EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"db.db"});
      if (!bFired) {
        EXPECT_EQ(iCode, 0);
        EXPECT_EQ(DumpFile(strPath, true, kRawKeyB), vecRows);
        break;
      }
      ++nFired;
      // A leftover sibling that cannot be removed is refused as unopenable.
      EXPECT_TRUE(bIoError || iCode == SQLITE_CANTOPEN)
          << "a failed " << call.pszLabel << " reported as " << iCode;
      // Only the sync of the directory after the rename leaves the file
      // converted; it says so with its own code.
      if (iCode == SQLITE_IOERR_DIR_FSYNC &&
          ombrel_export_test::ReadCode(strPath, true, kRawKeyA) != 0) {
        EXPECT_EQ(DumpFile(strPath, true, kRawKeyB), vecRows);
      } else {
        EXPECT_EQ(DumpFile(strPath, true, kRawKeyA), vecRows);
      }
    }
    // The copy is synced twice (written, then checked) and its directory
    // twice (the copy's creation, then the rename); one rename; the side
    // files of a leftover sibling and of the checked copy are removed.
    EXPECT_GE(nFired, call.eCall == ECall::kFsync ? 4 : 1);
  }
}

// The copy ConvertFile checks after its sync differs from the source while
// it passes integrity_check: another user_version, or a row missing. The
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
    g_strCopyAfterSync = c.strCopy;
    try {
      CSQLite3Conn::ConvertFile(strPath, false, "", false, "");
      ADD_FAILURE() << "a copy that differs from the source was accepted";
    } catch (const CSQlite3Error& e) {
      EXPECT_EQ(e.ErrCode(), SQLITE_CORRUPT);
      EXPECT_NE(std::string(e.ErrMsg()).find(c.pszMsg), std::string::npos) << e.ErrMsg();
    }
    EXPECT_TRUE(g_strCopyAfterSync.empty()) << "the copy was never synced";
    g_strCopyAfterSync.clear();
    EXPECT_EQ(ombrel_test::ReadFileBytes(strPath), strOriginal);
    EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"db.db"});
  }
  EXPECT_EQ(DumpFile(strPath, false, ""), vecRows);
}

}  // namespace
