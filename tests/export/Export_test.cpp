// ExportTo and ConvertFile on real files: round trips between plain files and
// keys, hostile paths, keys and schema names, and the refusals.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ExportSupport.h"
#include "TestSupport.h"

namespace {

using Ombrel::CSQLite3Conn;
using Ombrel::CSQlite3Error;
using Ombrel::CSQLite3Recordset;
using ombrel_export_test::DirectoryEntries;
using ombrel_export_test::DumpFile;
using ombrel_export_test::JournalMode;
using ombrel_export_test::MakeRichDb;
using ombrel_export_test::PathExists;
using ombrel_export_test::ReadCode;
using ombrel_test::kRawKeyA;
using ombrel_test::kRawKeyB;

// A fresh directory, and the default key empty before and after.
using ExportTest = ombrel_test::ConnTest;

// The schemas attached to `conn`, by name.
std::vector<std::string> Schemas(CSQLite3Conn& conn) {
  std::vector<std::string> vec;
  CSQLite3Recordset rs;
  conn.Execute("PRAGMA database_list", rs);
  for (; !rs.IsEOF(); rs.Next()) vec.push_back(rs.GetString(1));
  return vec;
}

// Calls `fn`, which must throw CSQlite3Error; its code and message.
template <class F>
std::pair<int, std::string> Thrown(F&& fn) {
  try {
    fn();
  } catch (const CSQlite3Error& e) {
    return {e.ErrCode(), e.ErrMsg()};
  }
  ADD_FAILURE() << "no CSQlite3Error thrown";
  return {0, ""};
}

struct SKeying {
  bool bEncrypt;
  const char* pszKey;
};

struct SRoundTrip {
  const char* pszName;
  SKeying from;
  SKeying to;
  const char* pszStaticKey;  // the default key while the copy is made and opened
};

const SRoundTrip kRoundTrips[] = {
    {"plain to keyed", {false, ""}, {true, kRawKeyA}, ""},
    {"keyed to plain", {true, kRawKeyA}, {false, ""}, ""},
    {"key A to key B", {true, kRawKeyA}, {true, kRawKeyB}, ""},
    {"passphrase to passphrase", {true, "old secret"}, {true, "new secret"}, ""},
    {"plain to the default key", {false, ""}, {true, ""}, kRawKeyB},
    {"default key to plain", {true, ""}, {false, ""}, kRawKeyA},
    {"plain to plain", {false, ""}, {false, ""}, ""},
};

TEST_F(ExportTest, RoundTripsKeepSchemaRowsAndHeaderFields) {
  for (const SRoundTrip& trip : kRoundTrips) {
    SCOPED_TRACE(trip.pszName);
    CSQLite3Conn::SetStaticKey(trip.pszStaticKey);
    const std::string strSource = Path(std::string(trip.pszName) + ".db");
    const std::string strCopy = Path(std::string(trip.pszName) + " copy.db");
    MakeRichDb(strSource, trip.from.bEncrypt, trip.from.pszKey);
    const std::string strSourceBytes = ombrel_test::ReadFileBytes(strSource);
    const auto vecSource = DumpFile(strSource, trip.from.bEncrypt, trip.from.pszKey);
    {
      CSQLite3Conn conn;
      conn.Open(strSource, trip.from.bEncrypt, trip.from.pszKey);
      conn.ExportTo(strCopy, trip.to.bEncrypt, trip.to.pszKey);
      EXPECT_EQ(Schemas(conn), std::vector<std::string>{"main"});
      // The connection goes on as before.
      conn.Execute("insert into kinds(i) values(5)");
    }
    const auto vecCopy = DumpFile(strCopy, trip.to.bEncrypt, trip.to.pszKey);
    EXPECT_EQ(vecCopy, vecSource);
    EXPECT_NE(std::find(vecCopy.begin(), vecCopy.end(), "user_version 42"), vecCopy.end());
    EXPECT_NE(std::find(vecCopy.begin(), vecCopy.end(), "application_id -559038737"),
              vecCopy.end());
    {
      // The trigger and the view work in the copy.
      CSQLite3Conn copy;
      copy.Open(strCopy, trip.to.bEncrypt, trip.to.pszKey);
      copy.Execute("insert into kinds(i) values(99)");
      CSQLite3Recordset rs;
      copy.Execute("select count(*) from audit", rs);
      EXPECT_EQ(rs.GetInt(0), 1);
      copy.Execute("select count(*) from kinds_view", rs);
      EXPECT_EQ(rs.GetInt(0), 4);
      copy.Execute("PRAGMA integrity_check", rs);
      EXPECT_EQ(rs.GetString(0), "ok");
    }
    // The source's keying no longer opens the copy unless the two are alike.
    const bool bSameKeying =
        trip.from.bEncrypt == trip.to.bEncrypt && std::string(trip.from.pszKey) == trip.to.pszKey;
    if (!bSameKeying) {
      EXPECT_EQ(ReadCode(strCopy, trip.from.bEncrypt, trip.from.pszKey), SQLITE_NOTADB);
    }
    if (trip.to.bEncrypt) {
      EXPECT_EQ(ReadCode(strCopy, false, ""), SQLITE_NOTADB);
    }
  }
}

// Paths with quotes, blanks and non-ASCII bytes, keys with quotes and NUL
// bytes: bound, never spliced into SQL.
TEST_F(ExportTest, HostilePathsAndKeys) {
  const std::string strNulKey("k\0e'y\"", 6);
  const struct {
    const char* pszName;
    std::string strFile;
    std::string strKey;
    std::string strNotKey;  // a key that must not open the copy
  } kCases[] = {
      {"quotes and blanks in the path", "it's a \"copy\" ; -- x.db", kRawKeyA, kRawKeyB},
      {"non-ASCII path", "k\xc3\xb6pie \xe2\x82\xac.db", kRawKeyB, kRawKeyA},
      {"quotes in the key", "q.db", "it's \"quoted\"'); --", "it"},
      {"NUL inside the key", "nul.db", strNulKey, "k"},
  };
  const std::string strSource = Path("source.db");
  MakeRichDb(strSource, false, "");
  const auto vecSource = DumpFile(strSource, false, "");
  CSQLite3Conn conn;
  conn.Open(strSource, false, "");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const std::string strCopy = Path(c.strFile);
    conn.ExportTo(strCopy, true, c.strKey);
    EXPECT_EQ(DumpFile(strCopy, true, c.strKey), vecSource);
    EXPECT_EQ(ReadCode(strCopy, true, c.strNotKey), SQLITE_NOTADB);
  }
}

TEST_F(ExportTest, RefusalsLeaveEverythingAsItWas) {
  const std::string strSource = Path("source.db");
  MakeRichDb(strSource, true, kRawKeyA);
  CSQLite3Conn conn;
  conn.Open(strSource, true, kRawKeyA);

  {
    SCOPED_TRACE("an existing, empty target");
    const std::string strTarget = Path("empty.db");
    ombrel_test::WriteFileBytes(strTarget, "");
    const auto [iCode, strMsg] = Thrown([&] { conn.ExportTo(strTarget, true, kRawKeyB); });
    EXPECT_EQ(iCode, SQLITE_CANTOPEN);
    EXPECT_NE(strMsg.find(strTarget), std::string::npos) << strMsg;
    EXPECT_TRUE(ombrel_test::ReadFileBytes(strTarget).empty());
  }
  {
    SCOPED_TRACE("an existing database as target");
    const std::string strTarget = Path("other.db");
    MakeRichDb(strTarget, false, "");
    const std::string strBytes = ombrel_test::ReadFileBytes(strTarget);
    EXPECT_EQ(Thrown([&] { conn.ExportTo(strTarget, false, ""); }).first, SQLITE_CANTOPEN);
    EXPECT_EQ(ombrel_test::ReadFileBytes(strTarget), strBytes);
  }
  {
    SCOPED_TRACE("a missing directory");
    const std::string strTarget = Path("no such dir/copy.db");
    const auto [iCode, strMsg] = Thrown([&] { conn.ExportTo(strTarget, false, ""); });
    EXPECT_EQ(iCode, SQLITE_CANTOPEN);
    EXPECT_NE(strMsg.find(strTarget), std::string::npos) << strMsg;
  }
  {
    SCOPED_TRACE("an open transaction");
    ASSERT_TRUE(conn.Begin());
    conn.Execute("insert into kinds(i) values(77)");
    EXPECT_EQ(Thrown([&] { conn.ExportTo(Path("tx.db"), false, ""); }).first, SQLITE_ERROR);
    EXPECT_FALSE(PathExists(Path("tx.db")));
    // The transaction is still the caller's.
    EXPECT_TRUE(conn.Rollback());
  }
  {
    SCOPED_TRACE("encrypting with no key at all");
    CSQLite3Conn::SetStaticKey("");
    EXPECT_EQ(Thrown([&] { conn.ExportTo(Path("nokey.db"), true, ""); }).first, SQLITE_ERROR);
    EXPECT_FALSE(PathExists(Path("nokey.db")));
  }
  {
    SCOPED_TRACE("a closed connection");
    CSQLite3Conn closed;
    EXPECT_EQ(Thrown([&] { closed.ExportTo(Path("closed.db"), false, ""); }).first, SQLITE_MISUSE);
    EXPECT_FALSE(PathExists(Path("closed.db")));
  }
  EXPECT_EQ(Schemas(conn), std::vector<std::string>{"main"});
  EXPECT_EQ(DirectoryEntries(Dir()),
            (std::vector<std::string>{"empty.db", "other.db", "source.db"}));
}

// The engine's export leaves out the sqlite_sequence table that a dropped
// AUTOINCREMENT table leaves behind in the source (empty, and created again
// by the next AUTOINCREMENT table): the copy's schema differs, and ExportTo
// and ConvertFile refuse it, leaving no target and the source as it was.
// A source whose only AUTOINCREMENT table was dropped keeps its
// sqlite_sequence (with a row the application wrote there); the engine's
// export alone would leave it out of the copy, whose schema would then differ.
TEST_F(ExportTest, ALeftoverSequenceTableIsCopied) {
  const std::string strSource = Path("source.db");
  {
    CSQLite3Conn conn;
    conn.Open(strSource, true, kRawKeyA);
    ASSERT_TRUE(conn.Execute("create table gone(id integer primary key autoincrement, v)"));
    ASSERT_TRUE(conn.Execute("insert into gone(v) values(1)"));
    ASSERT_TRUE(conn.Execute("create table kept(v)"));
    ASSERT_TRUE(conn.Execute("insert into kept values(2)"));
    // The name the library would first give the table that makes the copy's
    // sqlite_sequence.
    ASSERT_TRUE(conn.Execute("create table ombrel_sequence(v)"));
    ASSERT_TRUE(conn.Execute("insert into ombrel_sequence values(3)"));
    ASSERT_TRUE(conn.Execute("drop table gone"));
    ASSERT_TRUE(conn.Execute("insert into sqlite_sequence values('elsewhere', 41)"));
  }
  const auto vecRows = DumpFile(strSource, true, kRawKeyA);
  {
    CSQLite3Conn conn;
    conn.Open(strSource, true, kRawKeyA);
    conn.ExportTo(Path("copy.db"), true, kRawKeyB);
  }
  EXPECT_EQ(DumpFile(Path("copy.db"), true, kRawKeyB), vecRows);
  {
    CSQLite3Conn copy;
    copy.Open(Path("copy.db"), true, kRawKeyB);
    CSQLite3Recordset rs;
    ASSERT_TRUE(copy.Execute("select name, seq from sqlite_sequence", rs));
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetString(0), "elsewhere");
    EXPECT_EQ(rs.GetInt(1), 41);
  }
  CSQLite3Conn::ConvertFile(strSource, true, kRawKeyA, false, "");
  EXPECT_EQ(DumpFile(strSource, false, ""), vecRows);
}

// A failing copy (a wrong key on the source) removes the partial target and
// its journal, leaves nothing attached, and no debug line or message holds the
// key.
TEST_F(ExportTest, FailedCopyLeavesNoTargetAndNoKeyInText) {
  const std::string strSource = Path("source.db");
  MakeRichDb(strSource, true, kRawKeyA);
  const std::string strBytes = ombrel_test::ReadFileBytes(strSource);
  const std::string strSecret =
      "x'C0FFEE0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D'";
  CSQLite3Conn conn;
  conn.Open(strSource, true, kRawKeyB);  // the wrong key
  ombrel_test::DebugCapture capture;
  const auto [iCode, strMsg] = Thrown([&] { conn.ExportTo(Path("copy.db"), true, strSecret); });
  EXPECT_EQ(iCode, SQLITE_NOTADB);
  EXPECT_EQ(strMsg.find("C0FFEE"), std::string::npos) << strMsg;
  EXPECT_FALSE(capture.Lines().empty());
  for (const auto& strLine : capture.Lines()) {
    EXPECT_EQ(strLine.find("C0FFEE"), std::string::npos) << strLine;
  }
  EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"source.db"});
  // The schema cannot be read with this key: ask the engine for the attached name.
  EXPECT_EQ(sqlite3_db_filename(conn.GetConnectPtr(), "ombrel_export"), nullptr);
  EXPECT_EQ(ombrel_test::ReadFileBytes(strSource), strBytes);
}

// The caller's own schema named as the library's is left alone.
TEST_F(ExportTest, CallersSchemaWithTheLibrarysName) {
  const std::string strSource = Path("source.db");
  MakeRichDb(strSource, false, "");
  const auto vecSource = DumpFile(strSource, false, "");
  CSQLite3Conn conn;
  conn.Open(strSource, false, "");
  conn.Execute("ATTACH DATABASE '" + Path("mine.db") +
               "' AS ombrel_export;"
               "create table ombrel_export.mine(x); insert into ombrel_export.mine values('mine');"
               "ATTACH DATABASE '" +
               Path("mine2.db") + "' AS OMBREL_EXPORT_1;");
  conn.ExportTo(Path("copy.db"), true, kRawKeyA);
  EXPECT_EQ(DumpFile(Path("copy.db"), true, kRawKeyA), vecSource);
  EXPECT_EQ(Schemas(conn), (std::vector<std::string>{"main", "ombrel_export", "OMBREL_EXPORT_1"}));
  CSQLite3Recordset rs;
  conn.Execute("select x from ombrel_export.mine", rs);
  EXPECT_EQ(rs.GetString(0), "mine");
}

// ConvertFile: in place, keeping the journal mode and the header fields.
TEST_F(ExportTest, ConvertFileInPlace) {
  const struct {
    const char* pszName;
    SKeying from;
    SKeying to;
    bool bWal;
  } kCases[] = {
      {"plain to keyed", {false, ""}, {true, kRawKeyA}, false},
      {"keyed to plain", {true, kRawKeyA}, {false, ""}, false},
      {"key A to key B, WAL", {true, kRawKeyA}, {true, kRawKeyB}, true},
      {"plain to keyed, WAL", {false, ""}, {true, kRawKeyB}, true},
      {"passphrase to the default key", {true, "secret"}, {true, ""}, false},
  };
  CSQLite3Conn::SetStaticKey(kRawKeyB);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const std::string strPath = Path(std::string(c.pszName) + ".db");
    MakeRichDb(strPath, c.from.bEncrypt, c.from.pszKey, c.bWal, 50);
    const auto vecBefore = DumpFile(strPath, c.from.bEncrypt, c.from.pszKey);
    CSQLite3Conn::ConvertFile(strPath, c.from.bEncrypt, c.from.pszKey, c.to.bEncrypt, c.to.pszKey);
    EXPECT_EQ(DumpFile(strPath, c.to.bEncrypt, c.to.pszKey), vecBefore);
    EXPECT_EQ(ReadCode(strPath, c.from.bEncrypt, c.from.pszKey), SQLITE_NOTADB);
    EXPECT_EQ(JournalMode(strPath, c.to.bEncrypt, c.to.pszKey), c.bWal ? "wal" : "delete");
  }
  // Nothing but the converted files is left.
  EXPECT_EQ(DirectoryEntries(Dir()).size(), sizeof kCases / sizeof kCases[0]);
}

TEST_F(ExportTest, ConvertFileRefusals) {
  const std::string strPath = Path("db.db");
  MakeRichDb(strPath, true, kRawKeyA, true);
  const std::string strBytes = ombrel_test::ReadFileBytes(strPath);
  const auto vecRows = DumpFile(strPath, true, kRawKeyA);
  {
    SCOPED_TRACE("a wrong key");
    EXPECT_EQ(Thrown([&] { CSQLite3Conn::ConvertFile(strPath, true, kRawKeyB, false, ""); }).first,
              SQLITE_NOTADB);
    EXPECT_EQ(Thrown([&] { CSQLite3Conn::ConvertFile(strPath, false, "", true, kRawKeyB); }).first,
              SQLITE_NOTADB);
    EXPECT_EQ(ombrel_test::ReadFileBytes(strPath), strBytes);
  }
  {
    SCOPED_TRACE("encrypted, with no key given and the default key empty");
    const auto [iCode, strMsg] =
        Thrown([&] { CSQLite3Conn::ConvertFile(strPath, true, kRawKeyA, true, ""); });
    EXPECT_EQ(iCode, SQLITE_ERROR);
    EXPECT_NE(strMsg.find("no key"), std::string::npos) << strMsg;
    // Refused before the file is opened: not a byte changes.
    EXPECT_EQ(ombrel_test::ReadFileBytes(strPath), strBytes);
    EXPECT_EQ(DumpFile(strPath, true, kRawKeyA), vecRows);
  }
  {
    SCOPED_TRACE("a leftover sibling that cannot be removed (a directory)");
    const std::string strSibling = strPath + "-ombrel-convert";
    ASSERT_EQ(::mkdir(strSibling.c_str(), 0700), 0);
    ombrel_test::WriteFileBytes(strSibling + "/kept", "x");
    const auto [iCode, strMsg] =
        Thrown([&] { CSQLite3Conn::ConvertFile(strPath, true, kRawKeyA, false, ""); });
    EXPECT_EQ(iCode, SQLITE_CANTOPEN);
    EXPECT_NE(strMsg.find(strSibling), std::string::npos) << strMsg;
    EXPECT_EQ(DumpFile(strPath, true, kRawKeyA), vecRows);
    EXPECT_EQ(ombrel_test::ReadFileBytes(strSibling + "/kept"), "x");
    ASSERT_EQ(std::remove((strSibling + "/kept").c_str()), 0);
    ASSERT_EQ(::rmdir(strSibling.c_str()), 0);
  }
  {
    SCOPED_TRACE("no file");
    const auto [iCode, strMsg] =
        Thrown([&] { CSQLite3Conn::ConvertFile(Path("none.db"), false, "", true, kRawKeyA); });
    EXPECT_EQ(iCode, SQLITE_CANTOPEN);
    EXPECT_NE(strMsg.find(Path("none.db")), std::string::npos);
  }
  {
    SCOPED_TRACE("another connection on the WAL database");
    CSQLite3Conn other;
    other.Open(strPath, true, kRawKeyA);
    other.Execute("select count(*) from kinds");
    EXPECT_EQ(Thrown([&] { CSQLite3Conn::ConvertFile(strPath, true, kRawKeyA, false, ""); }).first,
              SQLITE_BUSY);
    other.Execute("insert into kinds(i) values(8)");
  }
  EXPECT_EQ(JournalMode(strPath, true, kRawKeyA), "wal");
  EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"db.db"});
}

// What a killed conversion leaves, a partial sibling with a journal, blocks
// neither Open nor the next ConvertFile.
TEST_F(ExportTest, LeftoverSiblingBlocksNothing) {
  const std::string strPath = Path("db.db");
  MakeRichDb(strPath, false, "");
  const auto vecBefore = DumpFile(strPath, false, "");
  ombrel_test::WriteFileBytes(strPath + "-ombrel-convert", "SQLite format 3 and half a page");
  ombrel_test::WriteFileBytes(strPath + "-ombrel-convert-journal", "garbage");
  EXPECT_EQ(DumpFile(strPath, false, ""), vecBefore);
  CSQLite3Conn::ConvertFile(strPath, false, "", true, kRawKeyA);
  EXPECT_EQ(DumpFile(strPath, true, kRawKeyA), vecBefore);
  EXPECT_EQ(DirectoryEntries(Dir()), std::vector<std::string>{"db.db"});
}

}  // namespace
