// Migrate on real files written by older versions of the cipher, copied from
// the shared interoperability data (see SOURCES.txt there for where each
// comes from and which settings it needs).
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define OMBREL_LSAN_DISABLE() __lsan_disable()
#define OMBREL_LSAN_ENABLE() __lsan_enable()
#else
#define OMBREL_LSAN_DISABLE()
#define OMBREL_LSAN_ENABLE()
#endif

#include "ExportSupport.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using ombrel_export_test::Dump;
using ombrel_export_test::DumpFile;

const char kKey[] = "testkey";

// While it lives, the leak checker (when the build has one) ignores what is
// allocated: for the engine's own leaks, which the library cannot free.
class ScopedEngineLeaks {
 public:
  ScopedEngineLeaks() { OMBREL_LSAN_DISABLE(); }
  ~ScopedEngineLeaks() { OMBREL_LSAN_ENABLE(); }
  ScopedEngineLeaks(const ScopedEngineLeaks&) = delete;
  ScopedEngineLeaks& operator=(const ScopedEngineLeaks&) = delete;
};

class MigrateTest : public ombrel_test::TempDirTest {
 protected:
  // Copies the data file `pszName` into the test's directory as `strAs`.
  // The data folder sits beside the source tree; without it the test fails
  // rather than skips, since then nothing about old files is tested.
  std::string Copy(const char* pszName, const std::string& strAs) {
    const std::string strFrom = std::string(OMBREL_INTEROP_DATA_DIR) + "/" + pszName;
    const std::string strBytes = ombrel_test::ReadFileBytes(strFrom);
    EXPECT_FALSE(strBytes.empty()) << "missing interoperability data: " << strFrom;
    const std::string strPath = Path(strAs);
    ombrel_test::WriteFileBytes(strPath, strBytes);
    return strPath;
  }
};

// The 1.1.8 file, read with the settings it was written with.
std::vector<std::string> DumpLegacy(const std::string& strPath) {
  CSQLite3Conn conn;
  conn.Open(strPath, true, kKey);
  conn.Execute("PRAGMA kdf_iter = 4000; PRAGMA cipher_use_hmac = OFF;");
  return Dump(conn);
}

TEST_F(MigrateTest, VersionOneFileMigratesAndReadsTheSameRows) {
  const std::string strPath = Copy("sqlcipher-1.1.8-testkey.db", "old.db");
  const std::vector<std::string> vecBefore = DumpLegacy(strPath);
  ASSERT_GT(vecBefore.size(), 3u);
  EXPECT_EQ(ombrel_export_test::ReadCode(strPath, true, kKey), SQLITE_NOTADB);
  {
    CSQLite3Conn conn;
    conn.Open(strPath, true, kKey);
    EXPECT_TRUE(conn.Migrate());
  }
  // The plain three-argument Open reads it now, without pragmas.
  EXPECT_EQ(DumpFile(strPath, true, kKey), vecBefore);
  EXPECT_EQ(ombrel_export_test::DirectoryEntries(Dir()), std::vector<std::string>{"old.db"});
}

// Files Migrate must leave byte for byte as they are: a current one (true),
// one the engine cannot migrate (false, with its code), and an old one under a
// path with a quote, where the engine's pragma says success without
// migrating (false: the result comes from reading the file afresh).
TEST_F(MigrateTest, FilesLeftUnchanged) {
  const struct {
    const char* pszName;
    const char* pszFile;
    const char* pszAs;
    bool bResult;
  } kCases[] = {
      {"current format", "sqlcipher-3.0-testkey.db", "current.db", true},
      {"big-endian 2.0", "sqlcipher-2.0-be-testkey.db", "be.db", false},
      {"1.1.8 under a quote", "sqlcipher-1.1.8-testkey.db", "it's old.db", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const std::string strPath = Copy(c.pszFile, c.pszAs);
    const std::string strBytes = ombrel_test::ReadFileBytes(strPath);
    CSQLite3Conn conn;
    conn.Open(strPath, true, kKey);
    {
      // The engine's pragma leaks a few hundred bytes when it cannot migrate.
      ScopedEngineLeaks leaks;
      EXPECT_EQ(conn.Migrate(), c.bResult);
    }
    const int iCode = ombrel_test::LastCode(conn);
    ASSERT_NE(iCode, -1) << "closed";
    if (!c.bResult) {
      EXPECT_EQ(iCode, SQLITE_NOTADB);
    }
    conn.Close();
    EXPECT_EQ(ombrel_test::ReadFileBytes(strPath), strBytes);
    EXPECT_EQ(ombrel_export_test::ReadCode(strPath, true, kKey), c.bResult ? 0 : SQLITE_NOTADB);
  }
}

TEST_F(MigrateTest, ClosedConnectionAndPlainFile) {
  CSQLite3Conn closed;
  EXPECT_FALSE(closed.Migrate());
  const std::string strPath = Path("plain.db");
  ombrel_export_test::MakeRichDb(strPath, false, "");
  const std::string strBytes = ombrel_test::ReadFileBytes(strPath);
  CSQLite3Conn conn;
  conn.Open(strPath, false, "");
  EXPECT_TRUE(conn.Migrate());
  conn.Close();
  EXPECT_EQ(ombrel_test::ReadFileBytes(strPath), strBytes);
}

}  // namespace
