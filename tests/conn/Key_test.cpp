// Keys: the file on disk is really encrypted, the default key and the
// caller's key are applied as the Open rules say, and a missing or wrong key
// shows at the first statement with code 26.
#include <Ombrel/Ombrel.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Ombrel::CSQLite3Conn;
using ombrel_test::DebugCapture;
using ombrel_test::DebugLine;
using ombrel_test::kPlainHeader;
using ombrel_test::kRawKeyA;
using ombrel_test::kRawKeyB;
using ombrel_test::LastErrorIs;
using ombrel_test::LastErrorRefused;
using ombrel_test::RawQueryInt;
using ombrel_test::ReadFileBytes;
using ombrel_test::ThrowsDbError;

const char kMarker[] = "OMBREL-MARKER-c0ffee-4d2a";
const char kNotADb[] = "file is encrypted or is not a database";

class KeyTest : public ombrel_test::ConnTest {
 protected:
  // Creates `strName` through the class under test and writes the marker.
  void CreateWithMarker(const std::string& strName, bool bEncrypt, const std::string& strKey) {
    CSQLite3Conn conn;
    conn.Open(Path(strName), bEncrypt, strKey);
    ASSERT_TRUE(conn.Execute("create table t(id integer primary key, v text)"));
    ASSERT_TRUE(conn.Execute(std::string("insert into t(v) values('") + kMarker + "')"));
    ASSERT_TRUE(conn.Close());
  }
  long long MarkerRows(const std::string& strName, const std::string& strKey) {
    return RawQueryInt(Path(strName), strKey,
                       std::string("select count(*) from t where v = '") + kMarker + "'");
  }
};

TEST_F(KeyTest, KeyedFileHidesHeaderAndContent) {
  CreateWithMarker("plain.db", false, "");
  CreateWithMarker("keyed.db", true, kRawKeyA);

  // The plain file shows both, so the checks below can see them.
  const std::string strPlain = ReadFileBytes(Path("plain.db"));
  ASSERT_GE(strPlain.size(), 16u);
  EXPECT_EQ(std::memcmp(strPlain.data(), kPlainHeader, 16), 0);
  EXPECT_NE(strPlain.find(kMarker), std::string::npos);

  const std::string strKeyed = ReadFileBytes(Path("keyed.db"));
  ASSERT_GE(strKeyed.size(), 1024u);
  EXPECT_NE(std::memcmp(strKeyed.data(), kPlainHeader, 16), 0);
  EXPECT_EQ(strKeyed.find(kMarker), std::string::npos);
  EXPECT_EQ(strKeyed.find("create table"), std::string::npos);
  EXPECT_EQ(strKeyed.find("SQLite format"), std::string::npos);

  EXPECT_EQ(MarkerRows("keyed.db", kRawKeyA), 1);  // and it reads back with the key
  EXPECT_EQ(MarkerRows("keyed.db", ""), -1);
}

// Every way of opening a file with a key that does not fit it: Open accepts
// it, and the first statement that reads the file throws code 26, through
// either Execute overload, leaving the file as it was.
TEST_F(KeyTest, MissingOrWrongKeyFailsAtTheFirstStatement) {
  const std::string strPassphrase("correct horse\0one", 17);
  struct Case {
    const char* pszName;
    std::string strFileKey;  // empty: a plain file
    bool bEncrypt;
    std::string strKey;
    const char* pszDefault;
  };
  const Case cases[] = {
      {"no key", kRawKeyA, false, "", ""},
      {"no key, the default set but bEncrypt false", kRawKeyA, false, kRawKeyA, kRawKeyA},
      {"wrong key", kRawKeyA, true, kRawKeyB, ""},
      {"wrong key beats the right default", kRawKeyA, true, kRawKeyB, kRawKeyA},
      {"wrong default key", kRawKeyA, true, "", kRawKeyB},
      {"a key on a plain file", "", true, kRawKeyA, ""},
      // Passphrases go through the key derivation, and every byte counts, an
      // embedded NUL and what follows it included.
      {"passphrase differing after its NUL", strPassphrase, true,
       std::string("correct horse\0two", 17), ""},
      {"passphrase cut at its NUL", strPassphrase, true, "correct horse", ""},
      {"passphrase that goes on", strPassphrase, true, "correct horse battery staple", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string strName = c.strFileKey.empty()       ? "plain.db"
                                : c.strFileKey == kRawKeyA ? "raw.db"
                                                           : "passphrase.db";
    if (!fs::exists(Path(strName))) CreateWithMarker(strName, !c.strFileKey.empty(), c.strFileKey);
    const std::string strBefore = ReadFileBytes(Path(strName));
    CSQLite3Conn::SetStaticKey(c.pszDefault);
    CSQLite3Conn conn;
    DebugCapture capture;
    conn.Open(Path(strName), c.bEncrypt, c.strKey);  // the key is not checked here
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(
        ThrowsDbError([&] { conn.Execute("select count(*) from t"); }, SQLITE_NOTADB, kNotADb));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{DebugLine(SQLITE_NOTADB, kNotADb)});
    EXPECT_TRUE(ThrowsDbError([&] { conn.Execute("insert into t(v) values('x')"); }, SQLITE_NOTADB,
                              kNotADb));
    Ombrel::CSQLite3Recordset rs;
    EXPECT_TRUE(
        ThrowsDbError([&] { conn.Execute("select v from t", rs); }, SQLITE_NOTADB, kNotADb));
    EXPECT_FALSE(rs.IsAttach());
    EXPECT_TRUE(LastErrorIs(conn, SQLITE_NOTADB, kNotADb));
    EXPECT_FALSE(conn.Begin());
    EXPECT_TRUE(conn.Close());
    EXPECT_EQ(ReadFileBytes(Path(strName)), strBefore);
    EXPECT_EQ(MarkerRows(strName, c.strFileKey), 1);  // and the right key still reads it
  }
}

TEST_F(KeyTest, DefaultKeyAppliesWhenTheCallerGivesNone) {
  CSQLite3Conn::SetStaticKey(kRawKeyA);
  CreateWithMarker("keyed.db", true, "");
  EXPECT_EQ(MarkerRows("keyed.db", kRawKeyA), 1);  // written with the default key
  EXPECT_EQ(MarkerRows("keyed.db", ""), -1);

  CSQLite3Conn conn;
  conn.Open(Path("keyed.db"), true, "");
  EXPECT_TRUE(conn.Execute("insert into t(v) values('second')"));
  EXPECT_TRUE(conn.Close());
  EXPECT_EQ(RawQueryInt(Path("keyed.db"), kRawKeyA, "select count(*) from t"), 2);
}

TEST_F(KeyTest, CallersKeyWinsOverTheDefault) {
  CSQLite3Conn::SetStaticKey(kRawKeyB);
  CreateWithMarker("keyed.db", true, kRawKeyA);
  EXPECT_EQ(MarkerRows("keyed.db", kRawKeyA), 1);
  EXPECT_EQ(MarkerRows("keyed.db", kRawKeyB), -1);

  CSQLite3Conn conn;
  conn.Open(Path("keyed.db"), true, kRawKeyA);
  EXPECT_TRUE(conn.Execute("select count(*) from t"));
}

TEST_F(KeyTest, DefaultKeyIsReadWhenOpenRuns) {
  CSQLite3Conn::SetStaticKey(kRawKeyA);
  CSQLite3Conn conn;
  conn.Open(Path("keyed.db"), true, "");
  CSQLite3Conn::SetStaticKey(kRawKeyB);  // too late for this connection
  ASSERT_TRUE(conn.Execute("create table t(id integer primary key, v text)"));
  ASSERT_TRUE(conn.Close());
  EXPECT_EQ(RawQueryInt(Path("keyed.db"), kRawKeyA, "select count(*) from t"), 0);

  conn.Open(Path("keyed.db"), true, "");  // now the new default applies, and does not fit
  EXPECT_TRUE(
      ThrowsDbError([&] { conn.Execute("select count(*) from t"); }, SQLITE_NOTADB, kNotADb));
}

TEST_F(KeyTest, NoEncryptionIgnoresBothKeys) {
  CSQLite3Conn::SetStaticKey(kRawKeyA);
  CreateWithMarker("plain.db", false, kRawKeyB);
  const std::string strBytes = ReadFileBytes(Path("plain.db"));
  ASSERT_GE(strBytes.size(), 16u);
  EXPECT_EQ(std::memcmp(strBytes.data(), kPlainHeader, 16), 0);
  EXPECT_EQ(MarkerRows("plain.db", ""), 1);
}

// The engine refuses an empty key with SQLITE_ERROR while the connection
// itself still reports "not an error"; the thrown error must carry the
// failure, never code 0.
TEST_F(KeyTest, EmptyKeyWithNoDefaultThrowsCode1) {
  const std::string strErrText = sqlite3_errstr(SQLITE_ERROR);
  for (const bool bWasOpen : {false, true}) {
    SCOPED_TRACE(bWasOpen ? "on an open object" : "on a closed object");
    fs::remove(Path("k.db"));
    CSQLite3Conn conn;
    if (bWasOpen) conn.Open(Path("other.db"), false, "");
    const sqlite3_int64 llBaseMem = bWasOpen ? -1 : sqlite3_memory_used();
    DebugCapture capture;
    EXPECT_TRUE(
        ThrowsDbError([&] { conn.Open(Path("k.db"), true, ""); }, SQLITE_ERROR, strErrText));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{DebugLine(SQLITE_ERROR, strErrText)});
    EXPECT_FALSE(conn.IsOpen());
    EXPECT_TRUE(LastErrorRefused(conn));
    if (!bWasOpen) {
      EXPECT_EQ(sqlite3_memory_used(), llBaseMem);  // the failed handle is gone
    }
  }
}

// Run as a test process of its own (as CTest does), this sees the key as the
// library starts; every other test leaves it empty again.
TEST(StaticKeyTest, EmptyUntilSet) {
  std::string strKey = "something";
  CSQLite3Conn::GetStaticKey(strKey);
  EXPECT_EQ(strKey, "");
}

TEST_F(KeyTest, StaticKeyRoundTrips) {
  std::string strKey;

  const std::string strBinary("a\0b\xff c", 6);
  CSQLite3Conn::SetStaticKey(strBinary);
  CSQLite3Conn::GetStaticKey(strKey);
  EXPECT_EQ(strKey, strBinary);

  CSQLite3Conn::SetStaticKey(strKey);  // the same value again
  std::string strAgain;
  CSQLite3Conn::GetStaticKey(strAgain);
  EXPECT_EQ(strAgain, strBinary);
}

}  // namespace
